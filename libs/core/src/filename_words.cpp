/*
 * Turns file and folder names into words. Names are decoded from UTF-8 while each character's
 * original bytes are kept, then split at camel-case boundaries and at every character that is not
 * a letter or digit; ICU properties classify characters beyond ASCII. Known phrases come from one
 * set built once, holding the translation dictionary's keys and the UCS synonym words. Key words
 * are found by taking, at each word, the longest known phrase of up to three words.
 */
#include "quarn_core/filename_words.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quarn_core/translate.hpp"
#include "quarn_core/utf8.hpp"
#include "white_space.hpp"

namespace quarn_core::translate {

namespace {

// ASCII is tested directly; other characters count when alphabetic or of a decimal, letter or
// other number category.
bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// One decoded character and the bytes it came from, so that output copies the input's own
// bytes (an invalid byte stays as it was rather than turning into U+FFFD).
struct Char {
    char32_t cp;
    std::string_view bytes;
};

// Each bytes view points into s, so s must outlive the result.
std::vector<Char> decode(std::string_view s) {
    std::vector<Char> chars;
    chars.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        char32_t c = utf8::next(s, pos);
        chars.push_back({c, s.substr(start, pos - start)});
    }
    return chars;
}

constexpr std::array<std::string_view, 13> stop_words = {"a",  "an", "of",  "or",  "to",  "in",  "on",
                                                         "at", "by", "the", "and", "for", "with"};

}  // namespace

// Inserts a space where a digit follows a lower-case letter ("door2" to "door 2"), where an
// upper-case letter follows a lower-case letter or a digit ("doorSlam" to "door Slam"), and before
// the last capital of a run that goes on in lower case ("HTTPServer" to "HTTP Server"). A digit
// after a capital is not split, so "MP3" stays whole.
std::string split_camel(std::string_view text) {
    auto chars = decode(text);
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (std::size_t j = 0; j < chars.size(); ++j) {
        if (j > 0) {
            char32_t prev = chars[j - 1].cp, cur = chars[j].cp;
            bool boundary = (is_ascii_digit(cur) && is_lower(prev)) ||
                            (is_upper(cur) && (is_lower(prev) || is_ascii_digit(prev))) ||
                            (is_upper(cur) && is_upper(prev) && j + 1 < chars.size() && is_lower(chars[j + 1].cp));
            if (boundary) out.push_back(' ');
        }
        out.append(chars[j].bytes);
    }
    return out;
}

std::string filename_words(std::string_view name) {
    // The cut is made whatever follows the last dot ("Gun Shot 1.5 Sec" keeps "Gun Shot 1");
    // only a leading dot is kept, so a hidden file keeps its name.
    if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    // Every run of characters that are not letters or digits becomes one space and leading ones
    // are dropped, so "door_slam-02.wav" gives "door slam 02".
    std::string split = split_camel(name);
    std::string out;
    out.reserve(split.size());
    bool gap = false;
    for (const Char& ch : decode(split)) {
        if (!is_alnum(ch.cp)) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out.push_back(' ');
        gap = false;
        out.append(ch.bytes);
    }
    return std::string(white_space::trim(out));
}

// Splits at every character that is not a letter or digit, with no camel-case split, so "door-slam
// 2" gives ["door", "slam", "2"].
std::vector<std::string> alnum_words(std::string_view text) {
    std::vector<std::string> words;
    std::string cur;
    for (const Char& ch : decode(text)) {
        if (is_alnum(ch.cp)) {
            cur.append(ch.bytes);
        } else if (!cur.empty()) {
            words.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

// Trimmed and lower-cased first, so " The " counts as a stop word.
bool is_stop_word(std::string_view word) {
    std::string w = utf8::to_lower(white_space::trim(word));
    return std::ranges::find(stop_words, std::string_view(w)) != stop_words.end();
}

// The synonyms are a comma-separated list, each piece trimmed; the three-character minimum is
// counted in bytes.
std::unordered_set<std::string> ucs_words_of(const std::vector<ucs_table::UcsFullEntry>& entries) {
    std::unordered_set<std::string> words;
    for (const auto& e : entries) {
        std::string_view syn = e.synonyms;
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = syn.find(',', start);
            std::string_view piece = white_space::trim(syn.substr(start, comma == std::string_view::npos ? comma : comma - start));
            // Bare numbers ("360") and two-letter pieces ("co") match too much to be key words.
            bool has_non_digit = std::ranges::any_of(piece, [](char c) { return c < '0' || c > '9'; });
            if (piece.size() >= 3 && has_non_digit) words.emplace(piece);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return words;
}

const std::unordered_set<std::string>& ucs_words() {
    // Never freed: other threads may still read it while the process exits.
    static std::once_flag once;
    static const std::unordered_set<std::string>* words = nullptr;
    std::call_once(once, [] { words = new std::unordered_set<std::string>(ucs_words_of(ucs_table::ucs_full_entries())); });
    return *words;
}

bool is_known_phrase(std::string_view phrase) {
    // Dictionary keys are views into the embedded table and the UCS set is never freed, so
    // one set of views answers both for the rest of the run.
    static const std::unordered_set<std::string_view>* known = [] {
        auto* set = new std::unordered_set<std::string_view>();
        const auto& ucs = ucs_words();
        set->reserve(en_zh_map().size() + ucs.size());
        for (const auto& [key, value] : en_zh_map()) set->insert(key);
        for (const auto& word : ucs) set->insert(word);
        return set;
    }();
    // An exact, case-sensitive lookup; callers pass lower-cased words.
    return known->contains(phrase);
}

std::vector<std::string> known_phrases(const std::vector<std::string>& words) {
    return known_phrases(words, is_known_phrase);
}

std::optional<std::string> key_words_from_name(std::string_view file_name) {
    return key_words_from_name(file_name, is_known_phrase);
}

// At each position it tries three, then two, then one word, taking the longest known phrase; a
// known stop word is consumed but not output, and a word that starts no known phrase is skipped.
// With "door slam" and "wood" known, [door, slam, wood] gives ["door slam", "wood"].
std::vector<std::string> known_phrases(const std::vector<std::string>& words, const KnownPhraseTest& is_known) {
    std::vector<std::string> out;
    std::size_t n = words.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t taken = 0;
        for (std::size_t len = std::min<std::size_t>(3, n - i); len >= 1; --len) {
            std::string phrase = words[i];
            for (std::size_t k = 1; k < len; ++k) phrase.append(" ").append(words[i + k]);
            if (!is_known(phrase)) continue;
            if (!is_stop_word(phrase)) out.push_back(std::move(phrase));
            taken = len;
            break;
        }
        i += taken ? taken : 1;
    }
    return out;
}

// Lower-cases the name's words and joins its known phrases with spaces; nullopt when the name has
// no words or none of them is known.
std::optional<std::string> key_words_from_name(std::string_view file_name, const KnownPhraseTest& is_known) {
    auto words = alnum_words(utf8::to_lower(filename_words(file_name)));
    if (words.empty()) return std::nullopt;
    auto phrases = known_phrases(words, is_known);
    if (phrases.empty()) return std::nullopt;
    std::string out = phrases.front();
    for (std::size_t k = 1; k < phrases.size(); ++k) out.append(" ").append(phrases[k]);
    return out;
}

}  // namespace quarn_core::translate
