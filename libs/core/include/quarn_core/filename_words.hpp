// The words of file and folder names: where a name is cut into words, and the first filter
// (stop words, words known to the dictionary or the UCS synonyms) on the result. Stored
// descriptions, translation sources and derived metadata are compared with these outputs, so
// they must not drift.
//
// Character classes are Unicode's: alphanumeric = Alphabetic, or general category Nd/Nl/No;
// lower/upper case = the Lowercase/Uppercase properties; white space = White_Space.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quarn_core/ucs_table.hpp"

namespace quarn_core::translate {

// Puts a blank where a name runs words together: lower->digit, lower/digit->upper, and
// before the last capital of a capital run followed by a lower-case letter (SFXLibrary).
// Nothing is removed or re-cased.
std::string split_camel(std::string_view text);

// The words of a file name (extension dropped, camel case split, every run of other characters
// one blank), trimmed; empty when the name has no letters or digits.
std::string filename_words(std::string_view name);

// The maximal runs of alphanumeric characters, letter case unchanged.
std::vector<std::string> alnum_words(std::string_view text);

// One of the 13 English stop words, ignoring case and surrounding white space.
bool is_stop_word(std::string_view word);

// The English UCS synonyms, trimmed, of at least 3 bytes and not all ASCII digits.
std::unordered_set<std::string> ucs_words_of(const std::vector<ucs_table::UcsFullEntry>& entries);
// The set for the built-in UCS table, built on the first call and shared read-only.
const std::unordered_set<std::string>& ucs_words();

// Whether a word or phrase of up to three words is known (to the dictionary or the UCS words).
using KnownPhraseTest = std::function<bool(std::string_view)>;

// The built-in test: an English key of the dictionary or a UCS synonym, compared exactly.
bool is_known_phrase(std::string_view phrase);

// Left to right, the longest known phrase of three, two or one words starting at each
// position; known stop words are dropped, words that no known phrase covers are skipped.
std::vector<std::string> known_phrases(const std::vector<std::string>& words, const KnownPhraseTest& is_known);
std::vector<std::string> known_phrases(const std::vector<std::string>& words);

// The known words and phrases of a file name, lower-cased and joined by one blank; none when
// there are none.
std::optional<std::string> key_words_from_name(std::string_view file_name, const KnownPhraseTest& is_known);
std::optional<std::string> key_words_from_name(std::string_view file_name);

}  // namespace quarn_core::translate
