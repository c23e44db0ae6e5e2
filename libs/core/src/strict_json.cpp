/*
 * Parses JSON text into a tree of Values that keep the byte offsets where each node starts and
 * ends, then offers typed readers that turn a wrong type, an out-of-range number, a bad length, or
 * a duplicate or missing field into a Fault naming a line and column. Document::parse drives
 * bounded_json::sax_parse over a CountingIterator and hands each event to TreeBuilder. Both share
 * one counter of bytes consumed, which the builder reads as each event's position. Document keeps
 * newline offsets so fault() can turn any offset into a line and column.
 */
#include "quarn_core/strict_json.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarn_core/bounded_json.hpp"

namespace quarn_core::strict_json {

namespace {

// Walks the text for the parser and records how many bytes it has taken so far, which is
// where each SAX event stands: the parser calls the handler right after the token's last
// byte (numbers only after one byte more, which the handler gives back).
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // taken is shared with TreeBuilder; each step writes the offset of p_ from base into it.
    CountingIterator(const char* p, const char* base, std::size_t* taken) : p_(p), base_(base), taken_(taken) {}
    reference operator*() const { return *p_; }
    // After reading "true" from the start of the text, taken holds 4.
    CountingIterator& operator++() {
        ++p_;
        *taken_ = static_cast<std::size_t>(p_ - base_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only the position is compared, so the begin and end iterators over one text meet once every
    // byte is read.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

private:
    const char* p_;
    const char* base_;
    std::size_t* taken_;
};

using Json = nlohmann::json;

// Builds the tree from the parser's events.
class TreeBuilder {
public:
    // The text and counter are borrowed and must outlive the parse; root receives the first value
    // placed when the stack is empty.
    TreeBuilder(std::string_view text, const std::size_t* taken, Value& root) : text_(text), taken_(taken), root_(root) {}

    bool null() { return scalar(nullptr, *taken_); }
    bool boolean(bool v) { return scalar(v, *taken_); }
    // Numbers take their offset from number_end, because the parser reads one byte past them
    // before reporting.
    bool number_integer(Json::number_integer_t v) { return scalar(std::int64_t{v}, number_end()); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(std::uint64_t{v}, number_end()); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(double{v}, number_end()); }
    bool string(Json::string_t& v) { return scalar(std::move(v), *taken_); }
    // Returning false stops the parse.
    bool binary(Json::binary_t&) { return false; }  // never produced by the JSON parser

    bool start_object(std::size_t) { return open(Value::Object{}); }
    bool key(Json::string_t& k) {
        // The member is pushed with its key's end offset and an empty value, which place fills
        // from the next event.
        std::get<Value::Object>(stack_.back()->data).push_back(Member{std::move(k), *taken_, {}});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Array{}); }
    bool end_array() { return close(); }

    // The parser's own position becomes the fault offset; only the description is kept from the
    // message.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ...":
        // keep the description; the place is added in our own form.
        std::string_view what = ex.what();
        // If either "column " or ": " is missing, the whole message is kept.
        if (auto col = what.find("column "); col != std::string_view::npos) {
            if (auto colon = what.find(": ", col); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        fault_what = std::string(what);
        fault_at = position;
        return false;
    }

    // Records the fault at the byte reached so far.
    void too_deep() {
        fault_what = "recursion limit exceeded";
        fault_at = *taken_;
    }

    // Empty until parse_error or too_deep sets it.
    std::string fault_what;
    std::size_t fault_at = 0;

private:
    // The parser has read one byte past a number unless the text ended there.
    std::size_t number_end() const {
        std::size_t end = *taken_;
        // For "[12]" the parser has read the ']' when it reports 12, so taken is 4; text_[3] is
        // not a digit, so end becomes 3, just past the '2'. For "12" alone taken stays 2.
        if (end > 0 && end <= text_.size() && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
        return end;
    }

    // Puts a value at the root, at the end of the open array, or into the last member of the open
    // object, and returns where it now lives.
    Value& place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return root_;
        }
        Value& top = *stack_.back();
        if (auto* items = std::get_if<Value::Array>(&top.data)) return items->emplace_back(std::move(v));
        // The key event has already pushed this member, so the value goes into its slot.
        Value& slot = std::get<Value::Object>(top.data).back().value;
        slot = std::move(v);
        return slot;
    }

    template <typename T>
    bool scalar(T v, std::size_t at) {
        // A scalar's start and end offsets are the same.
        place(Value{std::move(v), at, at});
        return true;
    }

    template <typename C>
    bool open(C container) {
        // The parent is not touched again until this container closes, so the pointer holds.
        stack_.push_back(&place(Value{std::move(container), *taken_, *taken_}));
        return true;
    }

    bool close() {
        // For "[1]" the end is 3, the count after the ']'.
        stack_.back()->end = *taken_;
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const std::size_t* taken_;
    Value& root_;
    std::vector<Value*> stack_;
};

}  // namespace

Read<Document> Document::parse(std::string_view text) {
    Document doc;
    // Offsets are pushed in ascending order, which the binary search in fault() relies on.
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1))
        doc.newlines_.push_back(i);
    // The parser would skip a byte-order mark; the form allows none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(doc.fault("expected value", 1));

    std::size_t taken = 0;
    TreeBuilder builder(text, &taken, doc.root_);
    // Both iterators write to the same counter, but only the begin iterator advances.
    CountingIterator first(text.data(), text.data(), &taken), last(text.data() + text.size(), text.data(), &taken);
    // On failure the builder holds the description and offset that parse_error or too_deep
    // recorded.
    if (!bounded_json::sax_parse<Json>(first, last, builder))
        return std::unexpected(doc.fault(builder.fault_what, builder.fault_at));
    return doc;
}

Fault Document::fault(std::string_view what, std::size_t offset) const {
    auto before = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(before - newlines_.begin()) + 1;
    const std::size_t column = before == newlines_.begin() ? offset : offset - (*std::prev(before) + 1);
    return fmt::format("{} at line {} column {}", what, line, column);
}

std::string describe(const Value& v) {
    struct Words {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
        std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
        std::string operator()(double f) const { return fmt::format("floating point `{}`", f); }
        std::string operator()(const std::string& s) const {
            // Strings are shown quoted with JSON escapes; invalid UTF-8 is replaced rather than
            // thrown on.
            return fmt::format("string {}", Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        std::string operator()(const Value::Array&) const { return "sequence"; }
        std::string operator()(const Value::Object&) const { return "map"; }
    };
    return std::visit(Words{}, v.data);
}

Fault invalid_type(const Document& doc, const Value& v, std::string_view expected) {
    // The fault points at the value's start offset.
    return doc.fault(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.at);
}

Fault invalid_value(const Document& doc, const Value& v, std::string_view expected) {
    return doc.fault(fmt::format("invalid value: {}, expected {}", describe(v), expected), v.at);
}

Read<std::string> text(const Document& doc, const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v.data)) return *s;
    return std::unexpected(invalid_type(doc, v, "a string"));
}

Read<bool> boolean(const Document& doc, const Value& v) {
    if (const auto* b = std::get_if<bool>(&v.data)) return *b;
    return std::unexpected(invalid_type(doc, v, "a boolean"));
}

namespace {

// A whole number in [lo, hi]; other numbers are out-of-range values, anything else a type fault.
template <typename T>
Read<T> ranged(const Document& doc, const Value& v, std::string_view expected) {
    // The std::cmp_* functions compare signed and unsigned correctly. For u32, -1 fails the lower
    // bound and 5000000000 the upper, both as invalid values; 1.0 is a double and therefore a type
    // fault.
    constexpr auto lo = std::numeric_limits<T>::min();
    constexpr auto hi = std::numeric_limits<T>::max();
    if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
        if (std::cmp_greater_equal(*i, lo) && std::cmp_less_equal(*i, hi)) return static_cast<T>(*i);
        return std::unexpected(invalid_value(doc, v, expected));
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
        // An unsigned value can only overflow the upper bound.
        if (std::cmp_less_equal(*u, hi)) return static_cast<T>(*u);
        return std::unexpected(invalid_value(doc, v, expected));
    }
    return std::unexpected(invalid_type(doc, v, expected));
}

}  // namespace

// The strings passed here appear as the expected type in fault messages.
Read<std::int64_t> i64(const Document& doc, const Value& v) { return ranged<std::int64_t>(doc, v, "i64"); }
Read<std::uint32_t> u32(const Document& doc, const Value& v) { return ranged<std::uint32_t>(doc, v, "u32"); }
Read<std::uint64_t> usize(const Document& doc, const Value& v) { return ranged<std::uint64_t>(doc, v, "usize"); }

Read<double> f64(const Document& doc, const Value& v) {
    if (const auto* f = std::get_if<double>(&v.data)) return *f;
    // Integers are accepted and converted to double.
    if (const auto* i = std::get_if<std::int64_t>(&v.data)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v.data)) return static_cast<double>(*u);
    return std::unexpected(invalid_type(doc, v, "f64"));
}

Read<std::pair<std::string, std::string>> text_pair(const Document& doc, const Value& v) {
    constexpr std::string_view kExpected = "a tuple of size 2";
    const auto* items = std::get_if<Value::Array>(&v.data);
    if (!items) return std::unexpected(invalid_type(doc, v, kExpected));
    // A wrong length is reported at the array's end offset; a non-string element at that element's
    // own offset.
    if (items->size() != 2)
        return std::unexpected(doc.fault(fmt::format("invalid length {}, expected {}", items->size(), kExpected), v.end));
    auto first = text(doc, (*items)[0]);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = text(doc, (*items)[1]);
    if (!second) return std::unexpected(std::move(second.error()));
    return std::pair{std::move(*first), std::move(*second)};
}

// Reads a record given either as an object keyed by field names or as an array in field order,
// calling each field's reader and returning the first fault.
Done record(const Document& doc, const Value& v, std::string_view name, std::initializer_list<Field> fields,
            std::size_t array_min) {
    const std::size_t count = fields.size();
    auto read = [](const Field& f, const Value& value) -> Done {
        // A null for an optional field marked null_is_absent is skipped without calling its
        // reader.
        if (value.is_null() && !f.required && f.null_is_absent) return {};
        return f.read(value);
    };

    if (const auto* members = std::get_if<Value::Object>(&v.data)) {
        std::vector<bool> seen(count, false);
        for (const Member& m : *members) {
            auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.key == m.key; });
            // Keys that match no field are ignored.
            if (f == fields.end()) continue;
            const auto i = static_cast<std::size_t>(f - fields.begin());
            // A second occurrence of a known key is a fault at that key's end, even when the first
            // occurrence read successfully.
            if (seen[i]) return std::unexpected(doc.fault(fmt::format("duplicate field `{}`", m.key), m.key_end));
            seen[i] = true;
            if (auto r = read(*f, m.value); !r) return r;
        }
        // Missing required fields are checked only after every member has been read, and are
        // reported at the object's end.
        for (std::size_t i = 0; i < count; ++i) {
            const Field& f = fields.begin()[i];
            if (f.required && !seen[i])
                return std::unexpected(doc.fault(fmt::format("missing field `{}`", f.key), v.end));
        }
        return {};
    }

    if (const auto* items = std::get_if<Value::Array>(&v.data)) {
        // With 3 fields and array_min 2, arrays of 2 or 3 items are accepted; 4 items give
        // "invalid length 4, expected <name> with 2 to 3 elements".
        const std::size_t least = std::min(array_min, count);
        for (std::size_t i = 0; i < std::min(items->size(), count); ++i)
            if (auto r = read(fields.begin()[i], (*items)[i]); !r) return r;
        if (items->size() < least || items->size() > count) {
            std::string span = least == count ? fmt::format("{}", count) : fmt::format("{} to {}", least, count);
            return std::unexpected(doc.fault(
                fmt::format("invalid length {}, expected {} with {} elements", items->size(), name, span), v.end));
        }
        return {};
    }

    // Anything other than an object or array is a type fault that names the record.
    return std::unexpected(invalid_type(doc, v, name));
}

}  // namespace quarn_core::strict_json
