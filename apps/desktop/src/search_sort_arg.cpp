#include "corvane_desktop/search_sort_arg.hpp"

#include <fmt/format.h>

namespace corvane_desktop {

namespace {

constexpr std::string_view kExpected = "struct SearchSort";

}  // namespace

std::expected<quarn_core::SearchSort, std::string> ArgTraits<quarn_core::SearchSort>::from_json(const Json& v) {
    quarn_core::SearchSort sort;
    if (v.is_array()) {
        if (v.size() != 2) return std::unexpected(args::invalid_length(v.size(), "struct SearchSort with 2 elements"));
        auto key = ArgTraits<std::string>::from_json(v[0]);
        if (!key) return std::unexpected(key.error());
        auto desc = ArgTraits<bool>::from_json(v[1]);
        if (!desc) return std::unexpected(desc.error());
        return quarn_core::SearchSort{std::move(*key), *desc};
    }
    if (!v.is_object()) return std::unexpected(args::invalid_type(v, kExpected));
    bool has_key = false, has_desc = false;
    // Members in their order, the first bad value deciding, as a reader of the text would.
    // The request parser keeps a member given twice as two members, so a repeat is seen
    // here and refused.
    for (const auto& [name, value] : v.items()) {
        if ((name == "key" && has_key) || (name == "desc" && has_desc))
            return std::unexpected(fmt::format("duplicate field `{}`", name));
        if (name == "key") {
            auto key = ArgTraits<std::string>::from_json(value);
            if (!key) return std::unexpected(key.error());
            sort.key = std::move(*key);
            has_key = true;
        } else if (name == "desc") {
            auto desc = ArgTraits<bool>::from_json(value);
            if (!desc) return std::unexpected(desc.error());
            sort.desc = *desc;
            has_desc = true;
        }
    }
    if (!has_key) return std::unexpected(std::string("missing field `key`"));
    if (!has_desc) return std::unexpected(std::string("missing field `desc`"));
    return sort;
}

}  // namespace corvane_desktop
