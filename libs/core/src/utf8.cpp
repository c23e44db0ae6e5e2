/*
 * Validates, decodes and repairs UTF-8, and converts native byte strings to and from a reversible
 * UTF-8 form. seq_len is the strict decoder the other functions rely on: it rejects overlong
 * forms, surrogates, and values above U+10FFFF. from_native escapes each invalid byte as U+FFFD
 * followed by two uppercase hex digits, and to_native reverses that, so names that are not valid
 * UTF-8 survive the round trip. to_lower lowercases pure ASCII directly and sends any other text
 * through ICU's root locale.
 */
#include "quarn_core/utf8.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quarn_core::utf8 {

namespace {
// Length of a well-formed sequence at pos, or 0.
std::size_t seq_len(std::string_view s, std::size_t pos, char32_t& cp) {
    // pos must be below s.size(): b(0) is read unchecked, while later bytes are bounds-checked by
    // cont.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    unsigned char c0 = b(0);
    std::size_t left = s.size() - pos;
    if (c0 < 0x80) { cp = c0; return 1; }
    auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
    // Leads C0 and C1 could only encode overlong two-byte forms, so valid leads start at C2.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (!cont(1)) return 0;
        cp = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // An E0 lead with a second byte below A0 would be overlong, and an ED lead above 9F would
        // encode a surrogate in D800–DFFF.
        if (c0 == 0xE0 && b(1) < 0xA0) return 0;
        if (c0 == 0xED && b(1) > 0x9F) return 0;
        cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // An F0 lead below 90 would be overlong, and an F4 lead above 8F would exceed U+10FFFF;
        // leads F5 and above fall through to 0.
        if (c0 == 0xF0 && b(1) < 0x90) return 0;
        if (c0 == 0xF4 && b(1) > 0x8F) return 0;
        cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        return 4;
    }
    return 0;
}
}  // namespace

char32_t next(std::string_view s, std::size_t& pos) {
    char32_t cp = 0;
    std::size_t n = seq_len(s, pos, cp);
    if (n == 0) {
        // Exactly one byte is skipped, so each bad byte yields one U+FFFD and decoding resumes at
        // the next byte.
        ++pos;
        return 0xFFFD;
    }
    pos += n;
    return cp;
}

// Encodes by code-point range alone; the values passed in here come from next, which yields only
// decoded scalar values or U+FFFD.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string sanitize(std::string_view s) {
    // Each invalid byte becomes the 3-byte U+FFFD, so the repaired string can be longer than the
    // input.
    if (is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) append(out, next(s, pos));
    return out;
}

bool is_valid(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp;
        std::size_t n = seq_len(s, pos, cp);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789ABCDEF";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte escaped at `pos`, or -1. Only bytes from 0x80 up are ever escaped (every byte
// below is valid UTF-8 on its own), so U+FFFD followed by "41" is no escape: it is what
// older builds stored for a name holding those very characters.
int escaped_byte(std::string_view s, std::size_t pos) {
    if (pos + 5 > s.size() || s.substr(pos, 3) != kReplacement) return -1;
    const int hi = hex_digit(s[pos + 3]), lo = hex_digit(s[pos + 4]);
    // hi < 8 rejects bytes below 0x80. Lowercase hex digits are not accepted, since put_escape
    // writes uppercase only.
    if (hi < 8 || lo < 0) return -1;
    return (hi << 4) | lo;
}

void put_escape(std::string& out, unsigned char b) {
    out += kReplacement;
    // For example, the byte 0xE9 becomes EF BF BD 'E' '9', five bytes in all.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
}
}  // namespace

std::string from_native(std::string_view s) {
    // Valid text with no U+FFFD in it cannot contain anything that reads as an escape, so it is
    // copied unchanged.
    if (s.find(kReplacement) == std::string_view::npos && is_valid(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp;
        const std::size_t n = seq_len(s, pos, cp);
        if (n == 0) {
            put_escape(out, static_cast<unsigned char>(s[pos++]));
        } else if (cp == 0xFFFD && escaped_byte(s, pos) >= 0) {
            // A literal U+FFFD that would read as an escape is escaped itself, byte by byte.
            for (char b : kReplacement) put_escape(out, static_cast<unsigned char>(b));
            pos += n;
        } else {
            out.append(s.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::string to_native(std::string_view s) {
    // Without U+FFFD bytes the text holds no escapes, so it is returned unchanged.
    if (s.find(kReplacement) == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        if (const int b = escaped_byte(s, pos); b >= 0) {
            out.push_back(static_cast<char>(b));
            // The 5 skipped bytes are the three U+FFFD bytes plus the two hex digits.
            pos += 5;
        } else {
            out.push_back(s[pos++]);
        }
    }
    return out;
}

std::string to_lower(std::string_view text) {
    // Pure ASCII is lowercased byte by byte without calling ICU.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The root locale makes lowering independent of the process locale, so no language-specific
    // case rules apply.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace quarn_core::utf8
