// Chinese text handling for the full-text tables: which characters count as CJK, how
// Chinese text is tokenised for the Chinese table (one token per character), and how free
// search text becomes an FTS5 MATCH expression.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Letters and digits in the Unicode sense (Alphabetic, or a numeric general category),
// minus the CJK set. Kana, Hangul and full-width Latin count as word characters.
bool is_word_char(char32_t c);

// Bounds on what one search hands to FTS5. Its parsing and matching grow with the square of
// the number of terms, so a pasted text of many thousand words would hold the thread that
// searches for seconds or minutes. A query within all three bounds is searched as typed:
// - kMaxQueryBytes: far more than a search box is typed or pasted with; only this much of a
//   query is read, so the work before the bound is that of a short text, whatever arrives;
// - kMaxQueryTerms: words (segments) searched; a typed search holds a handful, a pasted file
//   name or description sentence a few dozen. A repeated word counts each time: FTS5 matches
//   and scores every occurrence again, so repeats cost as much as new words (64 of one common
//   word already take seconds on a large catalogue). Beyond the bound the first
//   kMaxQueryTerms distinct words are kept;
// - kMaxTermBytes: the longest file name a Linux file system holds (NAME_MAX), so no word of
//   a name is longer.
inline constexpr std::size_t kMaxQueryBytes = 16384;
inline constexpr std::size_t kMaxQueryTerms = 64;
inline constexpr std::size_t kMaxTermBytes = 255;

// The text a search goes by: the query itself when it is within the bounds; otherwise, of its
// first kMaxQueryBytes, the first kMaxQueryTerms distinct segments, each cut to kMaxTermBytes
// (a cut word, or one cut off by the end of what is read, searched as a prefix), joined by
// spaces. What is left out only narrows the search less. The result is within the bounds.
std::string bound_query(std::string_view query);

// `terms` as they are when there are at most kMaxQueryTerms, else the first kMaxQueryTerms
// distinct ones. Repeating a term that all terms must match changes no result.
std::vector<std::string> bound_terms(std::vector<std::string> terms);

// Turns free search text into a MATCH expression whose every piece of user text is an FTS5
// string: segments of CJK characters and of word characters (a trailing '*' kept as a
// prefix marker) are quoted one by one and joined with AND. Nothing when the text has no
// segment. The segments are those of bound_query.
std::optional<std::string> build_match_query(std::string_view query);

// The quoted form of one segment: a phrase of single CJK characters, a prefix phrase, a
// word with its common English inflections (OR-ed), or a plain phrase.
std::string quote_segment(std::string_view segment);

// The text between double quotes as an FTS5 string: every '"' doubled.
std::string fts_string(std::string_view text);

}  // namespace quarn_core::cjk
