/*
 * Parses JSON text into nlohmann::json or ordered_json by driving sax_parse with a builder that
 * assembles the tree from the parser's events. Each value event goes through place(), which picks
 * the spot: the member a key just made, a new last element of the open array, or the root.
 * Containers are put there and then pushed on a stack, so later values land inside them until the
 * matching end event pops them. The builder keeps the first error it is given, and parse turns
 * either a false parser result or a recorded error into that message.
 */
#include "quarn_core/bounded_json.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarn_core::bounded_json {

namespace {

// Builds the tree as the parser reports it. `open_` holds the containers being filled,
// innermost last; a container's address is stable while it is open because its parent
// gains no element until it closes.
template <typename BasicJson>
class TreeBuilder {
public:
    using string_t = typename BasicJson::string_t;

    BasicJson root;
    std::string error;

    bool null() { return put(BasicJson(nullptr)); }
    bool boolean(bool v) { return put(BasicJson(v)); }
    bool number_integer(typename BasicJson::number_integer_t v) { return put(BasicJson(v)); }
    bool number_unsigned(typename BasicJson::number_unsigned_t v) { return put(BasicJson(v)); }
    bool number_float(typename BasicJson::number_float_t v, const string_t&) { return put(BasicJson(v)); }
    bool string(string_t& v) { return put(BasicJson(std::move(v))); }
    bool binary(typename BasicJson::binary_t& v) { return put(BasicJson::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(BasicJson::object()); }
    // For ordered_json a repeated key yields two members. For json, operator[] returns the
    // existing member, so the later value overwrites the earlier one.
    bool key(string_t& k) {
        auto& object = *open_.back()->template get_ptr<typename BasicJson::object_t*>();
        if constexpr (std::is_same_v<BasicJson, nlohmann::ordered_json>) {
            // Appended without looking for an earlier member of the same name.
            auto& members = static_cast<typename BasicJson::object_t::Container&>(object);
            members.emplace_back(std::move(k), BasicJson());
            slot_ = &members.back().second;
        } else {
            slot_ = &object[std::move(k)];
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(BasicJson::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }
    void too_deep() { fail(too_deep_text()); }

private:
    // Only the first reason is kept; later failures still return false but leave it unchanged.
    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    // Where the next value goes: the pending member, the open array, or the root.
    BasicJson* place() {
        if (open_.empty()) return &root;
        if (open_.back()->is_array()) {
            auto& items = *open_.back()->template get_ptr<typename BasicJson::array_t*>();
            items.emplace_back();
            return &items.back();
        }
        // Inside an object the value goes to the member that key() just made, and the slot is
        // cleared so it serves one value only.
        return std::exchange(slot_, nullptr);
    }

    bool put(BasicJson&& value) {
        *place() = std::move(value);
        return true;
    }

    bool open(BasicJson&& container) {
        BasicJson* at = place();
        *at = std::move(container);
        open_.push_back(at);
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<BasicJson*> open_;
    BasicJson* slot_ = nullptr;
};

}  // namespace

std::string too_deep_text() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }

template <typename BasicJson>
std::expected<BasicJson, std::string> parse(std::string_view text) {
    TreeBuilder<BasicJson> builder;
    const bool ok = sax_parse<BasicJson>(text.begin(), text.end(), builder);
    // A parser that stops without calling parse_error or too_deep leaves error empty, hence the
    // generic message.
    if (!ok || !builder.error.empty())
        return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : std::move(builder.error));
    return std::move(builder.root);
}

template std::expected<nlohmann::json, std::string> parse<nlohmann::json>(std::string_view);
template std::expected<nlohmann::ordered_json, std::string> parse<nlohmann::ordered_json>(std::string_view);

}  // namespace quarn_core::bounded_json
