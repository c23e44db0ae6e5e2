// Character classes and small text operations shared by the translation sources.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::translate::text {

// Unicode White_Space.
bool is_white(char32_t c);
// A letter or digit in the Unicode sense: the Alphabetic property or a numeric category.
bool is_alnum(char32_t c);
// Full Unicode lower-casing.
std::string lower(std::string_view s);
// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view s);
bool is_ascii_digits(std::string_view s);
// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
// The pieces between runs of Unicode White_Space, none empty.
std::vector<std::string_view> split_white(std::string_view s);
// For the three words "<ASCII digits> <day|week|month|year, one trailing s allowed> old"
// (ASCII case ignored) the Chinese suffix that replaces the last two, else nullptr.
const char* age_suffix(std::string_view number, std::string_view unit, std::string_view old);

}  // namespace quarn_core::translate::text
