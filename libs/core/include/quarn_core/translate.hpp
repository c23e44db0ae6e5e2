// Translation between English and Chinese: the translator interface with its process-wide
// default, the built-in dictionary translator and the compiled-in tables it works from.
//
// Every table parser takes its text as a parameter (tests feed small fixtures); the
// zero-argument form parses the compiled-in table once and shares it read-only. Parsed
// records are views into the text they came from, so a fixture text must outlive them.
// Translation never fails: an absent answer means there was nothing to offer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarn_core::translate {

// ---------------------------------------------------------------------------------------
// Compiled-in tables

// One pair of the English-to-Chinese dictionary, in file order.
struct DictPair {
    std::string_view key;
    std::string_view value;
    bool operator==(const DictPair&) const = default;
};

// Exact lookup from a lower-case key (one to three words joined by single spaces).
using EnZhMap = std::unordered_map<std::string_view, std::string_view>;

// A sense override: when `trigger` is a word of the text, `target` translates as `zh`.
struct SenseRow {
    std::string_view trigger;
    std::string_view target;
    std::string_view zh;
    bool operator==(const SenseRow&) const = default;
};

// A library tag: the English words that name a kind of material, and their Chinese form.
// `key` is the start of a folder name identifying the library; the translator ignores it.
struct LibraryTagRow {
    std::string_view key;
    std::string_view en;
    std::string_view zh;
    bool operator==(const LibraryTagRow&) const = default;
};

// One Chinese-to-English record.
struct ZhEnRecord {
    std::string_view zh;
    std::string_view en;
    bool operator==(const ZhEnRecord&) const = default;
};

// A Chinese-to-English table: its records in order, and a lookup that answers the English
// text of the first record whose Chinese text equals the argument.
class ZhEnTable {
public:
    explicit ZhEnTable(std::vector<ZhEnRecord> records);
    std::optional<std::string_view> find(std::string_view zh) const;
    const std::vector<ZhEnRecord>& records() const { return records_; }

private:
    std::vector<ZhEnRecord> records_;
    std::unordered_map<std::string_view, std::string_view> first_;
};

// Scans the one-pair-per-line dictionary text for "key": "value" pairs. Not a JSON reader:
// backslashes mean nothing, braces and commas are ignored; empty keys are skipped.
std::vector<DictPair> en_zh_dict(std::string_view text);
// The compiled-in dictionary's pairs, loaded once.
const std::vector<DictPair>& en_zh_dict();

// Map over the pairs; the first pair of a repeated key wins.
EnZhMap en_zh_map(std::span<const DictPair> pairs);
const EnZhMap& en_zh_map();

// Tab-separated rows: blank and "#" lines skipped, fields trimmed, at least three fields.
std::vector<SenseRow> sense_table(std::string_view text);
const std::vector<SenseRow>& sense_table();
std::vector<LibraryTagRow> library_tag_rows(std::string_view text);
const std::vector<LibraryTagRow>& library_tag_rows();

// One record per line, Chinese TAB English.
std::vector<ZhEnRecord> zh_en_records(std::string_view text);
const ZhEnTable& zh_en_primary();
const ZhEnTable& zh_en_secondary();

// ---------------------------------------------------------------------------------------
// Translator interface and the process-wide default

class Translator {
public:
    virtual ~Translator() = default;

    virtual std::optional<std::string> en_to_zh(std::string_view text) = 0;
    virtual std::optional<std::string> zh_to_en(std::string_view text) = 0;
    // One entry per text, in order. Default: `en_to_zh` of each text.
    virtual std::vector<std::optional<std::string>> en_to_zh_batch(std::span<const std::string> texts);
    // Default: `en_to_zh`, the target ignored.
    virtual std::optional<std::string> en_to_target(std::string_view text, std::string_view target);
    // Default: `en_to_target` of each text with the same target.
    virtual std::vector<std::optional<std::string>> en_to_target_batch(std::span<const std::string> texts,
                                                                        std::string_view target);
};

// The built-in dictionary translator; stateless, so every instance is the same.
class DictTranslator final : public Translator {
public:
    std::optional<std::string> en_to_zh(std::string_view text) override;
    std::optional<std::string> zh_to_en(std::string_view text) override;
};

// The installed translator, or the dictionary translator when none is installed. The
// reference stays valid for the rest of the run.
Translator& default_translator();
// Installs `translator` as the default on the first call; later calls release their
// argument at once and change nothing.
void set_default_translator(std::unique_ptr<Translator> translator);

// Through the default translator; the English-to-Chinese answers are age-normalised.
std::optional<std::string> en_to_zh(std::string_view text);
std::optional<std::string> en_to_target(std::string_view text, std::string_view target);
std::optional<std::string> zh_to_en(std::string_view text);

// "3 days old" -> "3天大", "1 year old" -> "1岁" and the like; tokens rejoined with single spaces.
std::string normalize_age_phrases(std::string_view text);

// ---------------------------------------------------------------------------------------
// Translation sources and comparison

// The text split at every run of Unicode white space, the pieces joined with one space and
// lower-cased (full mapping). A translation with its source's form is no translation.
std::string comparison_form(std::string_view text);

// The English text an asset offers for translation: its description trimmed when not blank,
// else the words of its file name; none when both are empty.
std::optional<std::string> translation_source(const std::optional<std::string>& description,
                                              std::string_view file_name);
// Whether that source holds a real English word: three or more ASCII letters a-z, after camel
// case is split and the text lower-cased, that is not one of the library's filler words.
bool has_real_english_source(const std::optional<std::string>& description, std::string_view file_name);
// One of the 37 lower-case filler words ("sfx", "stereo", "wav", "the", ...).
bool is_non_source_word(std::string_view word);

// Whether a translation counts: present, and not its source again in comparison form.
bool is_real_translation(const std::optional<std::string>& translation, std::string_view source);

// One translation per source, in order. With the model engine they go through the default
// translator's batch operation in groups of eight (answers missing from a short reply are
// absent); otherwise each source goes through the dictionary and the target plays no part.
inline constexpr std::size_t MODEL_BATCH = 8;
std::vector<std::optional<std::string>> translate_sources(std::span<const std::string> sources, bool model_engine,
                                                          std::string_view target);

// The text without Unicode White_Space at either end.
std::string_view trim_white(std::string_view text);

// Whether a model's output must be rejected: empty, repeating the prompt's instructions, or
// lacking the script of the target language (no test for English targets).
bool looks_like_prompt_echo(std::string_view output, std::string_view target);

// ---------------------------------------------------------------------------------------
// English to Chinese

// A lower-cased alphanumeric run and its byte range in the input text.
struct WordSpan {
    std::string word;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const WordSpan&) const = default;
};

// A library tag ready for matching: its English words (at least two) and Chinese text.
struct TagEntry {
    std::vector<std::string> words;
    std::string_view zh;
};

// The tables one English-to-Chinese translation reads.
struct EnZhTables {
    const EnZhMap& map;
    std::span<const SenseRow> senses;
    std::span<const TagEntry> tags;
};

// Tag entries from library-tag rows: tags of fewer than two words dropped, most words
// first, ties in table order.
std::vector<TagEntry> tag_entries(std::span<const LibraryTagRow> rows);
// The compiled-in tables.
const EnZhTables& builtin_en_zh_tables();

std::optional<std::string> en_to_zh_dict(std::string_view text);
std::optional<std::string> en_to_zh_dict(std::string_view text, const EnZhTables& tables);

std::optional<std::string_view> dict_lookup(std::string_view key);
std::optional<std::string_view> dict_lookup(const EnZhMap& map, std::string_view key);

struct PeeledTags {
    std::string rest;
    std::vector<std::string_view> tags;
};
PeeledTags peel_library_tags(std::string_view text);
PeeledTags peel_library_tags(std::string_view text, std::span<const TagEntry> tags);

std::string en_to_zh_core(std::string_view text);
std::string en_to_zh_core(std::string_view text, const EnZhTables& tables);

struct SenseOverride {
    std::string_view target;
    std::string_view zh;
    bool operator==(const SenseOverride&) const = default;
};
std::vector<SenseOverride> sense_overrides(std::span<const std::string> words);
std::vector<SenseOverride> sense_overrides(std::span<const std::string> words, std::span<const SenseRow> senses);

// Base forms to try for an inflected word, in order, never the word itself.
std::vector<std::string> inflection_candidates(std::string_view word);

std::vector<WordSpan> word_spans(std::string_view text);
// Drops repeated words holding CJK ideographs (whitespace and "/" separate words).
std::string dedup_zh_words(std::string_view text);

// split_camel and alnum_words are the file-name word rules (filename_words.hpp).

// ---------------------------------------------------------------------------------------
// Chinese to English

struct ZhEnTables {
    const ZhEnTable& primary;
    const ZhEnTable& secondary;
};
const ZhEnTables& builtin_zh_en_tables();

// English phrases of a query, in query order: each CJK run translated (untranslatable runs
// dropped), each other word run copied as written. Empty without any CJK ideograph.
std::vector<std::string> zh_to_en_phrases(std::string_view text);
std::vector<std::string> zh_to_en_phrases(std::string_view text, const ZhEnTables& tables);

// Greedy longest match (at most four characters) over one run of CJK ideographs; nothing
// when any position cannot be matched at all.
std::optional<std::string> translate_cjk_run(std::string_view run);
std::optional<std::string> translate_cjk_run(std::string_view run, const ZhEnTables& tables);

// The phrases joined by single spaces, or nothing when there are none.
std::optional<std::string> zh_to_en_dict(std::string_view text);
std::optional<std::string> zh_to_en_dict(std::string_view text, const ZhEnTables& tables);

// Whether the query names one of the kinds of fan whose English words the search adds even
// when the Chinese table has hits.
bool query_has_search_synonym(std::string_view query);

}  // namespace quarn_core::translate
