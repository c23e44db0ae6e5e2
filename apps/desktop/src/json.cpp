/*
 * Serializes JSON compactly, replacing invalid UTF-8 in strings instead of throwing.
 */
#include "corvane_desktop/json.hpp"

namespace corvane_desktop {

std::string to_wire(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace corvane_desktop
