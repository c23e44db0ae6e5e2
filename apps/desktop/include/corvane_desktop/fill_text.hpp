// User-facing texts are named pattern constants of a subsystem's texts header; this fills
// one in. The pattern is checked when it is used, so a constant can serve several callers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane_desktop {

template <typename... A>
std::string fill_text(std::string_view pattern, A&&... args) {
    return fmt::format(fmt::runtime(pattern), std::forward<A>(args)...);
}

}  // namespace corvane_desktop
