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

// A file-system name (or path) as catalogue text: valid UTF-8 stays as it is; every byte
// that is not part of a well-formed sequence becomes U+FFFD followed by its value in two
// upper-case hex digits ("\xFF" -> "\uFFFDFF"). A literal U+FFFD that such an escape could
// be taken for (followed by two upper-case hex digits from "80" up) is escaped too, as its
// three bytes ("\uFFFDEF\uFFFDBF\uFFFDBD"); any other U+FFFD stays as it is. Distinct names
// keep distinct texts, the same name always gives the same text, and to_native gives the
// bytes back. to_native reads only escapes of bytes from 0x80 up: a U+FFFD before "41" or
// "2F" is the character itself, never "A" or "/".
std::string from_native(std::string_view bytes);
std::string to_native(std::string_view text);

// Full Unicode lower case (root locale).
std::string to_lower(std::string_view text);

}  // namespace quarn_core::utf8
