/*
 * Parses request text with the depth-bounded JSON parser and finds object members so that a key
 * given twice resolves to its last occurrence.
 */
#include "corvane_desktop/request_json.hpp"

#include <fmt/format.h>

#include "quarn_core/bounded_json.hpp"

namespace corvane_desktop::request {

namespace {
using Members = Json::object_t::Container;
}  // namespace

std::expected<Json, std::string> parse(std::string_view text) { return quarn_core::bounded_json::parse<Json>(text); }

std::string too_long_text(std::size_t limit) { return fmt::format("longer than {} bytes", limit); }

// The member list is searched from its end. For {"a":1,"a":2}, key "a" gives 2. A non-object or a
// missing key gives nullptr.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = static_cast<const Members&>(*object.get_ptr<const Json::object_t*>());
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

Json* member(Json& object, std::string_view key) {
    return const_cast<Json*>(member(static_cast<const Json&>(object), key));
}

}  // namespace corvane_desktop::request
