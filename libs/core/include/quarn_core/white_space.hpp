// Trimming by the Unicode White_Space property, shared by the text modules and the hand-off.
#pragma once

#include <string_view>

#include <unicode/uchar.h>

#include "quarn_core/utf8.hpp"

namespace quarn_core::white_space {

inline bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace detail {
inline bool ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
}  // namespace detail

inline std::string_view trim_end(std::string_view s) {
    // Most texts end in ASCII; only a non-ASCII last byte needs the UTF-8 walk.
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
        if (!detail::ascii_space(static_cast<unsigned char>(s.back()))) return s;
        s.remove_suffix(1);
    }
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();)
        if (!is_white_space(utf8::next(s, pos))) end = pos;
    return s.substr(0, end);
}

inline std::string_view trim_start(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        if (!is_white_space(utf8::next(s, pos))) return s.substr(start);
    }
    return {};
}

inline std::string_view trim(std::string_view s) { return trim_start(trim_end(s)); }

}  // namespace quarn_core::white_space
