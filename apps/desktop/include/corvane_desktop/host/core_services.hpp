// The framework's own services that the front end may call besides the commands: which
// operations exist, and the answers of those that need no window system (application
// information, path helpers). The window front door answers the window queries, the events
// and the dialogs itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop::host::core {

// The answer to an operation outside the grant.
std::string not_allowed_text(std::string_view op);
// The answer to a granted operation that means nothing on Linux (tray, images, menus from
// the page, mobile-only queries).
std::string unavailable_text(std::string_view op);
std::string invalid_args_text(std::string_view op, std::string_view why);

// Event names: letters, digits, '-', '/', ':' and '_', at least one.
bool valid_event_name(std::string_view name);

// The answer of a granted operation that needs no window; nothing for any other operation.
std::optional<Answer> call(std::string_view op, const Json& args);

}  // namespace corvane_desktop::host::core
