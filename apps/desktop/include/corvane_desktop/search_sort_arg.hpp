// The sort request as a command argument: {"key": string, "desc": boolean} (other members
// ignored), or the array [key, desc].
#pragma once

#include "corvane_desktop/command_args.hpp"
#include "quarn_core/repository.hpp"

namespace corvane_desktop {

template <>
struct ArgTraits<quarn_core::SearchSort> {
    static std::expected<quarn_core::SearchSort, std::string> from_json(const Json& value);
};

}  // namespace corvane_desktop
