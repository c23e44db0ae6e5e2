#include "quarn_core/vendor_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "quarn_core/utf8.hpp"

namespace quarn_core::maintenance {

namespace {

// Lowercase format words, compared whole against runs of ASCII letters. In is_tech_spec_only the
// digits are removed first, so "44.1kHz" leaves the word "khz" and "24bit" leaves "bit".
constexpr std::array<std::string_view, 12> kSpecWords = {"k",    "hz",   "ch",   "kh",     "bit",     "khz",
                                                         "wav",  "bits", "rate", "sample", "channel", "channels"};
// A trimmed text that starts with any of these, ignoring ASCII case, counts as carrying no
// description.
constexpr std::array<std::string_view, 7> kWorthlessPrefixes = {
    "this is a", "this is an", "this sound", "this effect", "copyright", "all rights reserved", "\xC2\xA9"};
// strip_vendor_tail cuts the text at the earliest place where any of these occurs in its
// lowercased copy.
constexpr std::array<std::string_view, 8> kTailMarkers = {"copyright", "all rights reserved", "rights reserved",
                                                          "\xC2\xA9",  "(c) ",               "http://",
                                                          "https://",  "www."};
// Punctuation that counts as plain text besides letters, digits and white space: ASCII marks plus
// common CJK and full-width marks.
constexpr char32_t kPlainPunctuation[] = {
    U'.', U',', U';', U':', U'!', U'?', U'\'', U'"', U'(', U')', U'[', U']', U'-', U'\u2013', U'\u2014', U'_', U'/',
    U'&', U'+', U'#', U'%',
    U'\u3002', U'\uFF0C', U'\u3001', U'\uFF1B', U'\uFF1A', U'\uFF1F', U'\uFF01', U'\uFF08', U'\uFF09', U'\u300C',
    U'\u300D', U'\u300E', U'\u300F', U'\u3010', U'\u3011', U'\u2026', U'\uFF5E', U'\u00B7'};

// Thin wrappers over ICU properties; ideographs have the Alphabetic property, so CJK text counts
// as alphabetic here.
bool is_ws(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
// Letters plus numbers of type Nd, Nl or No, so a superscript digit or a Roman numeral also
// counts.
bool is_alphanumeric(char32_t c) {
    if (is_alphabetic(c)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
// A character is plain when it is alphanumeric, white space or one of kPlainPunctuation; the share
// of plain characters decides the 60% test below.
bool is_plain(char32_t c) {
    return is_alphanumeric(c) || is_ws(c) ||
           std::find(std::begin(kPlainPunctuation), std::end(kPlainPunctuation), c) != std::end(kPlainPunctuation);
}
// C0 and C1 controls and DEL, plus U+FFFD, the replacement character. Tab and newline fall in here
// too, but they are also white space and so plain.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
// Bytes allowed on either side of '@' in the address scan; a byte of 0x80 or above never matches,
// so non-ASCII text ends an address.
bool is_address_char(char c) { return is_ascii_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_'; }
bool is_segment_separator(char c) { return c == ',' || c == ';' || c == '|'; }
bool is_trailing_separator(char c) { return c == '\t' || c == ',' || c == '-' || c == '/' || c == ';' || c == '|'; }
bool has_ascii_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), is_ascii_digit); }

// Replaces only A–Z bytes, so the result has the same length and byte offsets as the input;
// strip_vendor_tail relies on this when it uses positions found in the lowered copy to cut the
// original.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Walks every code point forward, remembering where the first non-space starts and where the last
// one ends; for "  ab " it returns substr(2, 2). The result is a view into `s`, so it must not
// outlive it.
std::string_view trim(std::string_view s) {
    std::size_t first = std::string_view::npos, last_end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        if (!is_ws(utf8::next(s, pos))) {
            if (first == std::string_view::npos) first = at;
            last_end = pos;
        }
    }
    // Empty or all-white-space input gives an empty default view, not a view into `s`.
    if (first == std::string_view::npos) return {};
    return s.substr(first, last_end - first);
}

// The same forward scan, keeping only the end; all-white input gives substr(0, 0).
std::string_view trim_end(std::string_view s) {
    std::size_t last_end = 0;
    for (std::size_t pos = 0; pos < s.size();)
        if (!is_ws(utf8::next(s, pos))) last_end = pos;
    return s.substr(0, last_end);
}

// The comparison is exact and case-sensitive, so callers pass lowercased text.
bool is_spec_word(std::string_view w) { return std::find(kSpecWords.begin(), kSpecWords.end(), w) != kSpecWords.end(); }

// Splits at every byte that is not an ASCII letter; true when at least one piece is left
// and every piece is a format word. `none_left` tells the two failing cases apart.
bool only_spec_words(std::string_view lowered, bool& none_left) {
    bool any = false;
    std::size_t i = 0;
    while (i < lowered.size()) {
        while (i < lowered.size() && !is_ascii_letter(lowered[i])) ++i;
        const std::size_t start = i;
        while (i < lowered.size() && is_ascii_letter(lowered[i])) ++i;
        // A run is only looked at when it holds letters; separators at the end leave an empty run
        // that is skipped.
        if (i > start) {
            any = true;
            // The first run that is not a format word decides; "rain" fails here with none_left
            // false.
            if (!is_spec_word(lowered.substr(start, i - start))) {
                none_left = false;
                return false;
            }
        }
    }
    // none_left is set only when no letter run was found at all, as for "44100" or an empty
    // string.
    none_left = !any;
    return any;
}

}  // namespace

// Digits are removed before the split, so "48kHz 24-bit" becomes "khz -bit" and passes. A text
// with no letters at all, including an empty one, also counts through none_left. "48kHz stereo"
// fails on "stereo".
bool is_tech_spec_only(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    for (char c : ascii_lower(text))
        if (!is_ascii_digit(c)) lowered.push_back(c);
    bool none_left = false;
    return only_spec_words(lowered, none_left) || none_left;
}

// The checks run in order: empty; fewer than two code points; a worthless prefix; the "__CLEAR__"
// marker; digits with nothing but format words; under 60% plain characters; controls without
// letters; and finally, for texts of two or three code points, the absence of any lowercase
// letter.
bool is_vendor_garbage_description(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return true;

    std::size_t chars = 0, plain = 0;
    bool alphabetic = false, control = false, lowercase = false;
    for (std::size_t pos = 0; pos < t.size();) {
        const char32_t c = utf8::next(t, pos);
        ++chars;
        if (is_plain(c)) ++plain;
        if (is_alphabetic(c)) alphabetic = true;
        if (is_control(c)) control = true;
        if (is_lowercase(c)) lowercase = true;
    }
    // A single code point, such as "x" or one ideograph, is never a description.
    if (chars < 2) return true;

    const std::string lowered = ascii_lower(t);
    for (std::string_view prefix : kWorthlessPrefixes)
        if (lowered.starts_with(prefix)) return true;

    // Alternately drops leading NUL bytes and white space until a pass shrinks nothing, so "\0
    // \0__CLEAR__" still reaches the marker. The view only ever shrinks, so the loop ends.
    std::string_view rest = t;
    for (;;) {
        const std::size_t before = rest.size();
        while (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
        rest = trim(rest);
        if (rest.size() == before) break;
    }
    if (rest.starts_with("__CLEAR__")) return true;

    // The digit guard keeps "sample rate" and "wav" as descriptions; "16 bit" is dropped.
    if (has_ascii_digit(t) && is_tech_spec_only(t)) return true;
    // The integer form of plain/chars < 0.6: with 10 code points, 5 plain ones fail (50 < 60),
    // while 6 pass (60 is not < 60).
    if (plain * 10 < chars * 6) return true;
    // With no letters, any control character is enough, as in "12" followed by 0x01.
    if (!alphabetic && control) return true;
    // A text of two or three code points survives only with a lowercase letter: "Ab" is kept,
    // while "AB" and a two-ideograph text are dropped.
    if (chars > 3) return false;
    return !lowercase;
}

// Returns the cleaned description, or nullopt when nothing is left. It cuts at the earliest
// marker, cuts back to before an e-mail address, drops separators left hanging by a cut, and then
// peels format-only segments off the end.
std::optional<std::string> strip_vendor_tail(std::string_view text) {
    const std::string lowered = ascii_lower(text);
    std::size_t cut = text.size();
    // When a marker is absent, find returns npos, the largest size_t, so min leaves `cut` alone.
    for (std::string_view marker : kTailMarkers) cut = std::min(cut, lowered.find(marker));

    // Only the first '@' that passes every check below takes effect, because of the break at its
    // end.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') continue;
        std::size_t local = i;
        while (local > 0 && is_address_char(text[local - 1])) --local;
        std::size_t domain_end = i + 1;
        while (domain_end < text.size() && is_address_char(text[domain_end])) ++domain_end;
        const std::string_view domain = text.substr(i + 1, domain_end - i - 1);
        if (local == i || domain.empty()) continue;
        const std::size_t dot = domain.rfind('.');
        if (dot == std::string_view::npos) continue;
        const std::string_view top = domain.substr(dot + 1);
        if (top.size() < 2 || !std::all_of(top.begin(), top.end(), is_ascii_alnum)) continue;
        std::size_t sep = std::string_view::npos;
        // Looks back from the start of the local part for the nearest ',', ';' or '|'.
        for (std::size_t j = local; j > 0; --j)
            if (is_segment_separator(text[j - 1])) {
                sep = j - 1;
                break;
            }
        cut = sep == std::string_view::npos ? 0 : std::min(cut, sep + 1);
        break;
    }

    // Hanging separators are only removed after a cut, so "Rain - (c) Studio" ends as "Rain",
    // while an untouched "Rain," keeps its comma.
    std::string_view out = trim(text.substr(0, cut));
    if (cut < text.size()) {
        while (!out.empty() && is_trailing_separator(out.back())) out = trim_end(out.substr(0, out.size() - 1));
    }

    // Repeatedly drops the last separated segment when it holds a digit and only format words.
    // Digits are not removed here, so they just split words. Traced: "Thunder, 48kHz; 24 bit"
    // loses "24 bit", then "48kHz", and leaves "Thunder".
    for (;;) {
        std::size_t k = std::string_view::npos;
        for (std::size_t j = out.size(); j > 0; --j)
            if (is_segment_separator(out[j - 1])) {
                k = j - 1;
                break;
            }
        if (k == std::string_view::npos) break;
        const std::string_view tail = trim(out.substr(k + 1));
        // A tail without digits, such as "wav", stops the peeling, as does an empty tail after a
        // trailing separator.
        if (tail.empty() || !has_ascii_digit(tail)) break;
        bool none_left = false;
        // none_left is ignored, so a purely numeric tail such as "01" has no letter run, fails,
        // and is kept.
        if (!only_spec_words(ascii_lower(tail), none_left)) break;
        out = trim_end(out.substr(0, k));
    }

    // nullopt when the text starts with a marker or has an address with no separator before it, or
    // when only separators and spaces remain.
    if (out.empty()) return std::nullopt;
    return std::string(out);
}

}  // namespace quarn_core::maintenance
