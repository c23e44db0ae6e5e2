// The built-in UCS tables and the lookup index built from them.
//
// Four compiled-in texts (data/): the UCS table (one line per CatID with our Chinese columns),
// the main-category table (name, short key, Chinese name), the vendor-category table (vendor
// words to main categories, "-" for words too general to name one) and the text-vote stop
// list. They are parsed once into `UcsIndex`, which every thread then reads without locks.
// Every parser takes its text as a parameter so tests can feed small tables; the records
// hold views into the text they were parsed from, which must outlive them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarn_core::ucs_table {

// One UCS line, its seven fields in line order.
struct UcsFullEntry {
    std::string_view cat_id;
    std::string_view category;
    std::string_view subcategory;
    std::string_view synonyms;
    std::string_view category_cn;
    std::string_view subcategory_cn;
    std::string_view synonyms_cn;
};

// The lines of a table text: cut at each LF, one CR before it dropped; a last line without
// LF counts, nothing after the final LF does.
std::vector<std::string_view> split_lines(std::string_view text);

// Lines with fewer than two "|" are skipped; missing fields 4 to 7 are empty, extra ones ignored.
std::vector<UcsFullEntry> parse_ucs_table(std::string_view text);
// The built-in table, parsed afresh on each call.
std::vector<UcsFullEntry> ucs_full_entries();

// The text-vote stop list: one upper-case word per non-blank line, in file order.
std::vector<std::string_view> parse_stop_list(std::string_view text);
// The built-in stop list, parsed once.
const std::vector<std::string_view>& vote_stop_words();

}  // namespace quarn_core::ucs_table

namespace quarn_core::ucs {

// A main category as the system names, keys and translates it.
struct MainRow {
    std::string_view name;
    std::string_view key;  // the stored value of a main-only assignment
    std::string_view cn;
    bool operator==(const MainRow&) const = default;
};

// One CatID.
struct SubRow {
    std::string_view cat_id;
    std::string_view category;
    std::string_view category_cn;
    std::string_view subcategory_cn;
    bool operator==(const SubRow&) const = default;
};

// One CatID as reached by its English SubCategory.
struct SubRef {
    std::string_view category;
    std::string_view subcategory_cn;
    std::string_view cat_id;
    bool operator==(const SubRef&) const = default;
};

// Lets the maps be probed with a string_view without building a key string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// The shared lookup index. "norm" keys are `ucs::norm` forms, "upper" keys ASCII upper-cased.
// Hash-map order is unspecified: anything that walks a map must not let that order leak out.
struct UcsIndex {
    StringMap<MainRow> main_by_key;                                // upper(key), upper(Category)
    StringMap<MainRow> main_by_norm;                               // norm(name), norm(Category)
    StringMap<SubRow> row_by_cat_id;                               // upper(CatID)
    StringMap<std::string_view> category_by_norm;                  // norm(Category) -> Category
    StringMap<std::vector<SubRow>> rows_by_category;               // norm(Category), table order
    StringMap<std::vector<SubRef>> refs_by_subcategory;            // norm(SubCategory), table order
    StringMap<std::optional<std::string_view>> vendor_by_norm;     // norm(word) -> main name, none for "-"
};

// Keeps ASCII letters and digits, letters upper-cased; the tolerant key of every UCS lookup.
std::string norm(std::string_view text);
// ASCII upper-casing; every other byte unchanged, nothing trimmed.
std::string upper(std::string_view text);

// Builds the index from the three table texts. The index refers into them.
UcsIndex build_index(std::string_view ucs_text, std::string_view main_text, std::string_view vendor_text);
// The index of the built-in tables, built on first use.
const UcsIndex& index();

}  // namespace quarn_core::ucs
