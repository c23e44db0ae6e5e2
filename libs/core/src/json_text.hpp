// An optional text as a record field: the text, or null when there is none.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quarn_core {

inline nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace quarn_core
