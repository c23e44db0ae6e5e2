// Chinese text handling for the full-text tables: which characters count as CJK and how
// Chinese text is tokenised for the Chinese table (one token per character).
#pragma once

#include <string>
#include <string_view>

namespace quarn_core::cjk {

// U+3400–U+4DBF, U+4E00–U+9FFF, U+F900–U+FAFF, U+20000–U+2A6DF. Kana, Hangul, CJK
// punctuation, the ideographic space and full-width forms are not CJK.
constexpr bool is_cjk(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2A6DF);
}

bool contains_cjk(std::string_view text);

// Surrounds every CJK character with spaces, collapses runs of Unicode White_Space to one
// space and trims both ends.
std::string split_cjk_chars(std::string_view text);

}  // namespace quarn_core::cjk
