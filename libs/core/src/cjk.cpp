/*
 * Turns a user's search text into a full-text MATCH expression and keeps queries within byte, term
 * and term-length bounds. segments_of splits the text into runs of CJK characters and runs of word
 * characters, and cuts and deduplicates them only when a bound is exceeded. quote_segment renders
 * each run as one of four forms: a quoted phrase of spaced-out CJK characters, a prefix term, a
 * set of English inflections joined by OR, or a plain string. build_match_query ANDs the rendered
 * segments, while bound_query and bound_terms return the bounded text or term list.
 */
#include "quarn_core/cjk.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "quarn_core/utf8.hpp"

namespace quarn_core::cjk {

bool contains_cjk(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (is_cjk(utf8::next(text, pos))) return true;
    return false;
}

// Each CJK character is set off by single spaces, runs of white space become one space, and no
// space is written at either end; for example "ab中文  c" becomes "ab 中 文 c".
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
            // A U+FFFD decoded from a single byte is written as the encoded character rather than
            // as that byte, while other characters keep their source bytes.
            put(c);
        } else {
            if (pending_space && !out.empty()) out.push_back(' ');
            pending_space = false;
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

bool is_word_char(char32_t c) {
    // CJK characters are excluded so that they form segments of their own rather than joining a
    // word.
    if (is_cjk(c)) return false;
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Wraps the text in double quotes with each inner quote doubled, so a"b becomes "a""b".
std::string fts_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        if (ch == '"') out.push_back('"');
        out.push_back(ch);
    }
    out.push_back('"');
    return out;
}

namespace {

bool has_letter(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (u_hasBinaryProperty(static_cast<UChar32>(utf8::next(s, pos)), UCHAR_ALPHABETIC)) return true;
    return false;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    s.remove_prefix(s.size() - suffix.size());
    return std::equal(s.begin(), s.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// The word as typed plus "s", "ed", "ing" (and "es" after x, s, ch, sh): enough to catch
// the common inflections without a stemmer, which unicode61 does not have.
std::string english_variants(std::string_view word) {
    std::vector<std::string> variants{fts_string(word)};
    std::vector<std::string_view> suffixes{"s", "ed", "ing"};
    if (ends_with_ascii_ci(word, "x") || ends_with_ascii_ci(word, "s") ||
        (word.size() > 1 && (ends_with_ascii_ci(word, "ch") || ends_with_ascii_ci(word, "sh"))))
        suffixes.push_back("es");
    // For box this gives "box" OR "boxed" OR "boxes" OR "boxing" OR "boxs" after sorting, because
    // the closing quote sorts before any letter.
    for (std::string_view suffix : suffixes) variants.push_back(fts_string(std::string(word) + std::string(suffix)));
    std::sort(variants.begin(), variants.end());
    variants.erase(std::unique(variants.begin(), variants.end()), variants.end());
    std::string out;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) out += " OR ";
        out += variants[i];
    }
    return out;
}

}  // namespace

std::string quote_segment(std::string_view segment) {
    if (contains_cjk(segment)) return fts_string(split_cjk_chars(segment));
    if (segment.empty()) return "\"\"";
    // Trailing stars are dropped from the phrase and a single star is put after the closing quote,
    // which makes it a prefix search.
    if (segment.back() == '*') {
        while (!segment.empty() && segment.back() == '*') segment.remove_suffix(1);
        return fts_string(segment) + "*";
    }
    // Text with no letters, such as a number, is searched only as typed.
    if (has_letter(segment)) return english_variants(segment);
    return fts_string(segment);
}

namespace {

// The segments of a query, and whether a bound left something out.
struct Segments {
    std::vector<std::string> list;
    bool bounded = false;
};

// Cuts `s` to at most `max` bytes, at a character boundary.
void cut_at_char(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    // Steps back over UTF-8 continuation bytes so the cut falls at the start of a character; s[n]
    // exists because n < size here.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
}

std::vector<std::string> first_distinct(const std::vector<std::string>& terms) {
    std::vector<std::string> kept;
    // The views point into terms, which outlives the set. The first occurrence of each term is
    // kept, in order, up to kMaxQueryTerms.
    std::unordered_set<std::string_view> seen;
    for (const std::string& t : terms) {
        if (kept.size() == kMaxQueryTerms) break;
        if (seen.insert(t).second) kept.push_back(t);
    }
    return kept;
}

Segments segments_of(std::string_view query) {
    enum class Class { Cjk, Word };
    Segments out;
    std::string current;
    Class last = Class::Word;
    auto finish = [&] {
        if (!current.empty()) out.list.push_back(std::exchange(current, {}));
    };
    // Only the first kMaxQueryBytes are read; a character that starts inside is read whole.
    const std::size_t end = std::min(query.size(), kMaxQueryBytes);
    std::size_t pos = 0;
    // Example: "foo中文bar*, x" gives foo, 中文, bar* and x. A star only extends a word run, and any
    // other non-word character ends the current segment.
    while (pos < end) {
        const std::size_t start = pos;
        const char32_t c = utf8::next(query, pos);
        const std::string_view bytes = query.substr(start, pos - start);
        if (is_cjk(c)) {
            if (!current.empty() && last == Class::Word) finish();
            current.append(bytes);
            last = Class::Cjk;
        } else if (c == '*' && !current.empty() && last == Class::Word) {
            current.push_back('*');
        } else if (is_word_char(c)) {
            if (!current.empty() && last == Class::Cjk) finish();
            current.append(bytes);
            last = Class::Word;
        } else {
            finish();
        }
    }
    // A word that goes on beyond where reading stopped (its next character tells).
    bool open_at_end = false;
    if (pos < query.size() && !current.empty() && last == Class::Word) {
        const char32_t c = utf8::next(query, pos);
        open_at_end = c == '*' || is_word_char(c);
    }
    finish();
    out.bounded = query.size() > kMaxQueryBytes || out.list.size() > kMaxQueryTerms ||
                  std::any_of(out.list.begin(), out.list.end(), [](const std::string& s) { return s.size() > kMaxTermBytes; });
    // Within every bound, the segments come back as split, duplicates included.
    if (!out.bounded) return out;
    for (std::size_t i = 0; i < out.list.size(); ++i) {
        std::string& s = out.list[i];
        std::size_t first = 0;
        if (is_cjk(utf8::next(s, first))) {
            // A phrase cut short still matches wherever the whole one does.
            cut_at_char(s, kMaxTermBytes);
        } else if (s.size() > kMaxTermBytes || (open_at_end && i + 1 == out.list.size())) {
            // A cut word is searched as a prefix, which every form of the whole word has.
            cut_at_char(s, kMaxTermBytes - 1);
            // The cut above keeps one byte free so that the star added here still fits within
            // kMaxTermBytes.
            if (s.back() != '*') s.push_back('*');
        }
    }
    out.list = first_distinct(out.list);
    return out;
}

}  // namespace

std::string bound_query(std::string_view query) {
    const Segments segs = segments_of(query);
    // An unbounded query is returned exactly as given. A bounded one is rebuilt from its segments,
    // so punctuation between them is lost.
    if (!segs.bounded) return std::string(query);
    std::string out;
    for (const std::string& s : segs.list) {
        if (!out.empty()) out.push_back(' ');
        out += s;
    }
    return out;
}

std::vector<std::string> bound_terms(std::vector<std::string> terms) {
    if (terms.size() <= kMaxQueryTerms) return terms;
    return first_distinct(terms);
}

std::optional<std::string> build_match_query(std::string_view query) {
    const Segments segs = segments_of(query);
    // Text with no word or CJK characters, such as only punctuation, gives no query.
    if (segs.list.empty()) return std::nullopt;
    std::string out;
    // Each segment is parenthesised so that its OR alternatives stay grouped under the AND; "box
    // 中文" becomes ("box" OR ...) AND ("中 文").
    for (std::size_t i = 0; i < segs.list.size(); ++i) {
        if (i) out += " AND ";
        out += "(";
        out += quote_segment(segs.list[i]);
        out += ")";
    }
    return out;
}

}  // namespace quarn_core::cjk
