// Every JSON text from outside (requests, files, answers of other programs) is parsed here,
// with one bound on nesting. nlohmann's parser walks the text without recursion, but the
// tree it yields is copied, compared and written by recursive code, so a text of a few
// hundred kilobytes nested a hundred thousand levels deep would overflow the stack of
// whatever touches it later, and a pretty-printed copy of it grows with the square of its
// depth. A container that would open deeper than kMaxDepth ends the parse as a fault.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn_core::bounded_json {

// Nesting depth of arrays and objects, the outermost value counting as one level.
inline constexpr std::size_t kMaxDepth = 256;

// Passes nlohmann's SAX events on to `Handler` (the same member functions, no virtual base)
// and calls its `too_deep()` instead of opening a container past the bound, which ends the
// parse.
template <typename BasicJson, typename Handler>
class DepthBound {
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    explicit DepthBound(Handler& inner) : inner_(inner) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& text) { return inner_.number_float(v, text); }
    bool string(string_t& v) { return inner_.string(v); }
    bool binary(binary_t& v) { return inner_.binary(v); }
    bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
    bool key(string_t& k) { return inner_.key(k); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
        return inner_.parse_error(at, token, e);
    }

private:
    bool enter() {
        if (depth_ >= kMaxDepth) {
            inner_.too_deep();
            return false;
        }
        ++depth_;
        return true;
    }

    Handler& inner_;
    std::size_t depth_ = 0;
};

// Parses [first, last) as exactly one JSON value into `handler`; false when the text is
// refused or the handler stopped the parse.
template <typename BasicJson, typename Handler, typename It>
bool sax_parse(It first, It last, Handler& handler) {
    DepthBound<BasicJson, Handler> bound(handler);
    return BasicJson::sax_parse(first, last, &bound);
}

// The fault of a text nested past the bound.
std::string too_deep_text();

// The text as one JSON value (white space around it allowed), or the reason it is refused:
// the parser's own message, or too_deep_text(). An ordered_json object gets its members
// appended as they come, without a lookup, so parsing takes time linear in the text and a
// member given twice stays twice, in text order; in a json object the last one stands.
template <typename BasicJson>
std::expected<BasicJson, std::string> parse(std::string_view text);

extern template std::expected<nlohmann::json, std::string> parse<nlohmann::json>(std::string_view);
extern template std::expected<nlohmann::ordered_json, std::string> parse<nlohmann::ordered_json>(std::string_view);

}  // namespace quarn_core::bounded_json
