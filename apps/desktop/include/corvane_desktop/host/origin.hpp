// Web origins of page addresses, as a page's `location.origin` gives them: the bridge talks
// only to the main frame of the application's own origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane_desktop::host {

// "scheme://host" with ":port" unless it is the scheme's default, scheme and host in lower
// case; nothing for any address but an http or https one with a host (about:, data: and
// file: pages have no origin of their own to trust).
std::optional<std::string> origin_of(std::string_view url);

// Both addresses have an origin and it is the same.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace corvane_desktop::host
