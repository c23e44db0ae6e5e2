// Reading the workstation's JSON answers with the strict record reader: a key may appear
// once, a missing key takes its default, null stands only for an absent optional record,
// and an empty text is no answer at all.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/strict_json.hpp"

namespace quarn_ptsl::answer {

namespace sj = quarn_core::strict_json;
using Doc = sj::Document;
using Value = sj::Value;
using Field = sj::Field;

// A text key; empty when missing.
inline Field text(const Doc& doc, std::string_view key, std::string& out) {
    return Field{key, false, [&doc, &out](const Value& v) -> sj::Done {
                     auto t = sj::text(doc, v);
                     if (!t) return std::unexpected(std::move(t.error()));
                     out = std::move(*t);
                     return {};
                 },
                 false};
}

// A required text key.
inline Field required_text(const Doc& doc, std::string_view key, std::string& out) {
    Field f = text(doc, key, out);
    f.required = true;
    return f;
}

// A boolean key; false when missing.
inline Field boolean(const Doc& doc, std::string_view key, bool& out) {
    return Field{key, false, [&doc, &out](const Value& v) -> sj::Done {
                     auto b = sj::boolean(doc, v);
                     if (!b) return std::unexpected(std::move(b.error()));
                     out = *b;
                     return {};
                 },
                 false};
}

// An optional record; absent when missing or null. `read(doc, value)` gives the record.
template <typename T, typename Read>
Field optional_record(const Doc& doc, std::string_view key, std::optional<T>& out, Read read) {
    return Field{key, false, [&doc, &out, read](const Value& v) -> sj::Done {
                     auto r = read(doc, v);
                     if (!r) return std::unexpected(std::move(r.error()));
                     out = std::move(*r);
                     return {};
                 }};
}

// An array key; empty when missing. `elem(doc, value)` reads one element.
template <typename T, typename Elem>
Field array(const Doc& doc, std::string_view key, std::vector<T>& out, Elem elem) {
    return Field{key, false, [&doc, &out, elem](const Value& v) -> sj::Done {
                     auto items = sj::sequence<T>(doc, v, [&](const Value& item) { return elem(doc, item); });
                     if (!items) return std::unexpected(std::move(items.error()));
                     out = std::move(*items);
                     return {};
                 },
                 false};
}

// An array of texts.
inline sj::Read<std::string> text_elem(const Doc& doc, const Value& v) { return sj::text(doc, v); }

// Parses one answer text and reads its root with `read(doc, root)`.
template <typename Read>
auto parse(std::string_view text, Read read) -> decltype(read(std::declval<const Doc&>(), std::declval<const Value&>())) {
    auto doc = Doc::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read(*doc, doc->root());
}

}  // namespace quarn_ptsl::answer
