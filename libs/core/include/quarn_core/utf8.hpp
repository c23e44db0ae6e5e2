// Small UTF-8 helpers shared by the text modules.
#pragma once

#include <string>
#include <string_view>

namespace quarn_core::utf8 {

// Decodes the code point at `pos` and advances `pos`; invalid bytes decode as U+FFFD
// and advance by one byte.
char32_t next(std::string_view s, std::size_t& pos);
void append(std::string& out, char32_t c);
// The text with every invalid byte sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);
bool is_valid(std::string_view s);

}  // namespace quarn_core::utf8
