// Requests that reach the front doors are outside input. They are parsed with the cap on
// nesting that every outside JSON gets (a deep tree would overflow the stack of any
// recursive walk of it later: a copy, a dump, an argument conversion) and in linear time:
// members are appended as they come and never looked up while parsing, so a request with
// many thousands of members costs no more than its length. A member given twice stays twice
// in its object; `member` reads the last one, and argument records that must refuse repeats
// (the sort request) see both.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "corvane_desktop/json.hpp"
#include "quarn_core/bounded_json.hpp"

namespace corvane_desktop::request {

// Nesting depth of arrays and objects, the request itself counting as one level.
inline constexpr std::size_t MAX_DEPTH = quarn_core::bounded_json::kMaxDepth;
// One request line (or bridge message), line feed excluded.
inline constexpr std::size_t MAX_BYTES = std::size_t{256} << 20;

// The text as JSON, or the reason it is not a request one can take.
std::expected<Json, std::string> parse(std::string_view text);

// The reason for a request longer than `limit` bytes.
std::string too_long_text(std::size_t limit = MAX_BYTES);

// The value of the object's member `key` (the last one when repeated); nothing when absent
// or when `object` is not an object.
const Json* member(const Json& object, std::string_view key);
Json* member(Json& object, std::string_view key);

}  // namespace corvane_desktop::request
