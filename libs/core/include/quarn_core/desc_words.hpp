// Descriptions from file and folder names: library tags, the telling words of folder names
// (technical layers, known libraries and a volume's noisy words removed), key-mode and
// full-mode descriptions, and whole-word edits of descriptions.
//
// Every function that reads a compiled-in table has an overload taking `DescTables`, so
// tests can feed small fixtures; the plain form uses the built-in tables, parsed once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quarn_core/filename_words.hpp"

namespace quarn_core::translate {

// ---------------------------------------------------------------------------------------
// Library tags

// The English and Chinese wording a description of a tagged library carries.
struct LibraryTag {
    std::string en;
    std::size_t key_word_count = 0;  // words of the row's key, at least 1
    std::string zh;                  // may be empty

    bool operator==(const LibraryTag&) const = default;
};

// One row of the tag table with its key already cut into words.
struct LibraryTagEntry {
    std::vector<std::string> key_words;
    std::string en;
    std::string zh;
};

// Rows of the tag table: key TAB English TAB Chinese, fields trimmed; a missing third field
// is an empty Chinese tag; rows with an empty key or English tag are ignored.
std::vector<LibraryTagEntry> library_tag_entries(std::string_view text);

// The lower-case words of a library, folder or volume name (camel case split).
std::vector<std::string> library_phrase_of(std::string_view name);

// ---------------------------------------------------------------------------------------
// Known libraries

struct KnownLibraryIndex {
    std::unordered_set<std::string> exact;  // every label's words
    std::unordered_set<std::string> core;   // without generic container words, two or more left
};

// The known-library list: one label a line; blank lines and "#" lines are comments.
KnownLibraryIndex known_library_index(std::string_view text);
// The built-in list's index, built on the first call and shared read-only.
const KnownLibraryIndex& known_library_index();

// The layer's words joined by one blank, optionally without the generic container words.
std::string layer_word_key(std::string_view layer, bool strip_generic);

// Whether a folder layer holds only format and technical words ("WAV", "96 kHz 24 bit").
bool is_tech_dir_layer(std::string_view layer);

// ---------------------------------------------------------------------------------------
// The tables the folder and description rules read

struct DescTables {
    const KnownLibraryIndex& libraries;
    std::span<const LibraryTagEntry> tags;
    KnownPhraseTest is_known;
    // English to Chinese; none when there is no translation.
    std::function<std::optional<std::string>(std::string_view)> to_zh;
};
// The built-in tables with the process's translator.
const DescTables& builtin_desc_tables();

std::optional<LibraryTag> library_tag_of(std::string_view layer);
std::optional<LibraryTag> library_tag_of(std::string_view layer, std::span<const LibraryTagEntry> tags);

// The segments, in order, that are neither technical nor known-library layers.
std::vector<std::string> info_dir_layers(const std::vector<std::string>& segments);
std::vector<std::string> info_dir_layers(const std::vector<std::string>& segments, const KnownLibraryIndex& libraries);

// The noisy folder words of one volume from the relative paths of all its assets: the
// generic container words, and every unknown word found in the folders of at least half of
// the paths. Sorted, without duplicates.
std::vector<std::string> noisy_dir_words(const std::vector<std::string>& rel_paths);
std::vector<std::string> noisy_dir_words(const std::vector<std::string>& rel_paths, const DescTables& tables);

// The known phrases of folder layers after dropping tag words, the longest run shared with
// the library's words and the noisy words; none when nothing is left.
std::optional<std::string> key_words_from_dirs(const std::vector<std::string>& layers,
                                               const std::vector<std::string>& noisy_words,
                                               const std::vector<std::string>& library_words);
std::optional<std::string> key_words_from_dirs(const std::vector<std::string>& layers,
                                               const std::vector<std::string>& noisy_words,
                                               const std::vector<std::string>& library_words,
                                               const DescTables& tables);

// ---------------------------------------------------------------------------------------
// Descriptions

// What key mode knows of the volume that holds an asset.
struct ExtractCtx {
    std::string library_name;                // last component of the disk root; "" when unknown
    std::vector<std::string> library_words;  // library_phrase_of(library_name)
    std::vector<std::string> noisy_words;    // noisy_dir_words of the volume, sorted

    bool operator==(const ExtractCtx&) const = default;
};

// An English description (never blank) and its Chinese form when there is one.
using DescPair = std::pair<std::string, std::optional<std::string>>;

// Key mode: the name's key words, topped up from the folders when the name gives fewer than
// two, repeats dropped, and the deepest library tag appended in both languages.
std::optional<DescPair> key_desc_from_name_and_dirs(std::string_view file_name, const std::vector<std::string>& segments,
                                                    const ExtractCtx& ctx);
std::optional<DescPair> key_desc_from_name_and_dirs(std::string_view file_name, const std::vector<std::string>& segments,
                                                    const ExtractCtx& ctx, const DescTables& tables);
// The key words of the name alone, and their translation.
std::optional<DescPair> key_desc_from_name(std::string_view file_name);
std::optional<DescPair> key_desc_from_name(std::string_view file_name, const DescTables& tables);
// Full mode: every word of the name and of every folder, unfiltered.
std::optional<DescPair> full_desc_from_name_and_dirs(std::string_view file_name,
                                                     const std::vector<std::string>& segments);
std::optional<DescPair> full_desc_from_name_and_dirs(std::string_view file_name, const std::vector<std::string>& segments,
                                                     const DescTables& tables);
// The words of all folders, each through the file-name rule; none when there are none.
std::optional<std::string> dir_words(const std::vector<std::string>& segments);

// The folder segments of a relative path: the part before its last "/" cut at "/", each
// piece trimmed, empty pieces dropped.
std::vector<std::string> rel_path_segments(std::string_view rel_path);
// "dirPath" of the front end: every piece between "/" trimmed, empty pieces dropped.
std::vector<std::string> dir_path_segments(std::string_view dir_path);

// ---------------------------------------------------------------------------------------
// Word edits

// Replaces every whole-word, case-insensitive occurrence of the find text's words with the
// trimmed replacement, left to right; words are rejoined with single blanks. A find text
// without words leaves the text unchanged.
std::string replace_words(std::string_view text, std::string_view find, std::string_view replacement);

}  // namespace quarn_core::translate
