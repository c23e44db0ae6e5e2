// The JSON value every command answers with, and its text form on the wire.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane_desktop {

// Records for the front end keep their keys in contract order.
using Json = nlohmann::ordered_json;

// Compact text of a value for the front end; invalid UTF-8 becomes U+FFFD instead of failing.
std::string to_wire(const Json& value);

}  // namespace corvane_desktop

// Absent optional values travel as null.
namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
    template <typename BasicJson>
    static void to_json(BasicJson& j, const std::optional<T>& v) {
        if (v) j = *v;
        else j = nullptr;
    }
    template <typename BasicJson>
    static void from_json(const BasicJson& j, std::optional<T>& v) {
        if (j.is_null()) v.reset();
        else v = j.template get<T>();
    }
};
}  // namespace nlohmann
