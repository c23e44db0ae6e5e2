#include "quarn_core/cjk.hpp"

#include <unicode/uchar.h>

#include "quarn_core/utf8.hpp"

namespace quarn_core::cjk {

bool contains_cjk(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (is_cjk(utf8::next(text, pos))) return true;
    return false;
}

std::string split_cjk_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    bool pending_space = false;
    auto put = [&](char32_t c) {
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        utf8::append(out, c);
    };
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = utf8::next(text, pos);
        if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
            pending_space = true;
        } else if (is_cjk(c)) {
            pending_space = true;
            put(c);
            pending_space = true;
        } else if (c == 0xFFFD && pos - start == 1) {
            put(c);
        } else {
            if (pending_space && !out.empty()) out.push_back(' ');
            pending_space = false;
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace quarn_core::cjk
