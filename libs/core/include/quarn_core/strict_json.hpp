// A strict reader of JSON records from outside: backup documents, answers of other programs.
// nlohmann's own parser keeps only the last of two equal keys and forgets where each value
// stood, so the text is read through its SAX interface into a tree that keeps every member
// (duplicates included) and the place of every value. Records are then read against a
// table of their fields, with faults worded the way a reader of the text expects them:
//
//   invalid type: string "x", expected u32 at line 1 column 14
//   missing field `name` at line 3 column 2
//   duplicate field `folder` at line 1 column 52
//
// A record may be an object (keys in any order, unknown keys skipped whatever their value,
// a key given twice a fault) or an array of its values in field order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_core::strict_json {

// A fault, already worded with its line and column.
using Fault = std::string;
template <typename T>
using Read = std::expected<T, Fault>;
using Done = std::expected<void, Fault>;

struct Member;

struct Value {
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;
    // Integers that fit take the signed or unsigned form; others are read as floating point.
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data;
    std::size_t at = 0;   // offset just after the value's first token
    std::size_t end = 0;  // offset just after its last token

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
};

struct Member {
    std::string key;
    std::size_t key_end = 0;  // offset just after the key's closing quote
    Value value;
};

class Document {
public:
    // Exactly one JSON value in UTF-8, followed by nothing but spaces, tabs, carriage returns
    // and line feeds (no byte-order mark, no comments), nested no deeper than
    // bounded_json::kMaxDepth ("recursion limit exceeded" at the first container past it).
    static Read<Document> parse(std::string_view text);

    const Value& root() const { return root_; }
    // "{what} at line L column C": L counts from 1, C is the number of bytes of that line
    // up to `offset`.
    Fault fault(std::string_view what, std::size_t offset) const;

private:
    Value root_;
    std::vector<std::size_t> newlines_;  // offsets of every line feed
};

// Words for a value in a fault: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// "invalid type: {value}, expected {expected}" / "invalid value: ..." at the value.
Fault invalid_type(const Document& doc, const Value& v, std::string_view expected);
Fault invalid_value(const Document& doc, const Value& v, std::string_view expected);

Read<std::string> text(const Document& doc, const Value& v);  // "a string"
Read<bool> boolean(const Document& doc, const Value& v);      // "a boolean"
Read<std::int64_t> i64(const Document& doc, const Value& v);
Read<std::uint32_t> u32(const Document& doc, const Value& v);
Read<std::uint64_t> usize(const Document& doc, const Value& v);  // a position or count
Read<double> f64(const Document& doc, const Value& v);           // any JSON number
// An array of exactly two strings ("a tuple of size 2").
Read<std::pair<std::string, std::string>> text_pair(const Document& doc, const Value& v);

// An array read element by element ("a sequence"); the first bad element decides.
template <typename T, typename Elem>
Read<std::vector<T>> sequence(const Document& doc, const Value& v, Elem&& elem) {
    const auto* items = std::get_if<Value::Array>(&v.data);
    if (!items) return std::unexpected(invalid_type(doc, v, "a sequence"));
    std::vector<T> out;
    out.reserve(items->size());
    for (const Value& item : *items) {
        auto e = elem(item);
        if (!e) return std::unexpected(std::move(e.error()));
        out.push_back(std::move(*e));
    }
    return out;
}

// One key of a record. `read` stores the value into the caller's record; it is not called
// for an optional key whose value is null (no value), while a required key given null is
// passed on and fails as a type fault of its reader.
struct Field {
    std::string_view key;
    bool required = true;
    std::function<Done(const Value&)> read;
    // An optional key given null counts as absent; false passes null to `read`, so that
    // only a missing key takes the caller's default.
    bool null_is_absent = true;
};

// Reads a record named `name` ("struct X") from an object or an array. In the array form the
// values follow the fields' order; fields from `array_min` on were added later and may be
// left off its end. Members are read in the order they stand, the first fault deciding;
// missing required keys are reported after that, in field order, at the record's end.
Done record(const Document& doc, const Value& v, std::string_view name, std::initializer_list<Field> fields,
            std::size_t array_min = std::numeric_limits<std::size_t>::max());

}  // namespace quarn_core::strict_json
