/*
 * Formats an error code as readable text.
 */
#include "quarn_core/io_error.hpp"

#include <fmt/format.h>

namespace quarn_core {

// The code's message followed by its number, as in "<message> (os error 2)".
std::string io_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace quarn_core
