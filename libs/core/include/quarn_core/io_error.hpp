// Operating-system errors in the form the user sees them.
#pragma once

#include <string>
#include <system_error>

namespace quarn_core {

// "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec);

}  // namespace quarn_core
