/*
 * Character classes taken from ICU properties, plus the small text helpers the translators share:
 * trimming and splitting at Unicode white space, lower-casing, a digit test, and the age-suffix
 * match. The Unicode-aware helpers step through UTF-8 with utf8::next, one code point at a time.
 * lower() takes an ASCII-only fast path and otherwise uses an ICU case map that is opened once and
 * then reused.
 */
#include "translate_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "quarn_core/utf8.hpp"

namespace quarn_core::translate::text {

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Besides alphabetic characters, accepts decimal digits, letter numbers such as Roman numerals,
// and other numbers such as superscripts.
bool is_alnum(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_isUAlphabetic(cp)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {
// Opened once with the root locale and kept for the whole process; if the open fails the result is
// nullptr, and lower() then only sanitizes.
const UCaseMap* case_map() {
    static const UCaseMap* map = [] {
        UErrorCode err = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &err);
        return U_SUCCESS(err) ? m : nullptr;
    }();
    return map;
}

bool all_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Pure ASCII skips ICU altogether. Other input is sanitized first, then mapped into a buffer 16
// bytes larger than the source, since lower-casing can lengthen text. On overflow ICU reports the
// length it needs, and the second attempt uses exactly that size. Any other failure, or a second
// overflow, returns the sanitized source unchanged.
std::string lower(std::string_view s) {
    if (all_ascii(s)) return ascii_lower(s);
    const UCaseMap* map = case_map();
    std::string src = utf8::sanitize(s);
    if (map == nullptr) return src;
    std::string out(src.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), src.data(),
                                         static_cast<int32_t>(src.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) return src;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return src;
}

bool is_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// begin stops at the first non-white character; end keeps the byte after the last non-white one,
// so all-white input gives an empty view.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t pos = begin;
        if (!is_white(utf8::next(s, pos))) break;
        begin = pos;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();)
        if (!is_white(utf8::next(s, pos))) end = pos;
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// start is npos between pieces; a piece opens at a non-white character and closes at the next
// white one, so "  a  b " gives "a" and "b".
std::vector<std::string_view> split_white(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        bool white = is_white(utf8::next(s, pos));
        if (white && start != std::string_view::npos) {
            out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!white && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// Only one trailing s is removed: "Years" becomes "year" and matches, while "yearss" becomes
// "years" and does not.
const char* age_suffix(std::string_view number, std::string_view unit, std::string_view old) {
    if (!is_ascii_digits(number) || ascii_lower(old) != "old") return nullptr;
    std::string u = ascii_lower(unit);
    if (u.ends_with('s')) u.pop_back();
    if (u == "day") return "天大";
    if (u == "week") return "周大";
    if (u == "month") return "个月大";
    if (u == "year") return "岁";
    return nullptr;
}

}  // namespace quarn_core::translate::text
