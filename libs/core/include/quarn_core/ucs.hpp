// UCS classification: the main-category lookups and the classifier that gives a file a UCS
// category from its name, embedded CatID, folders (and volume label), vendor category field
// and, where the caller allows it, a vote over its description and keywords.
//
// Every stage prefers no answer to a doubtful one: a missing category can be set by hand, a
// wrong one is hard to notice. Everything here is a pure function of its arguments and the
// read-only index, safe to call from any thread, and deterministic: nothing depends on the
// order in which a hash map happens to hold its entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/ucs_table.hpp"

namespace quarn_core::ucs {

// Which stage found a hit.
namespace source {
inline constexpr std::uint8_t file_name = 0;
inline constexpr std::uint8_t meta_cat_id = 1;
inline constexpr std::uint8_t directory = 2;
inline constexpr std::uint8_t vendor_category = 3;
inline constexpr std::uint8_t text_vote = 4;
}  // namespace source

// A classification result. `cat_id` is what the catalogue stores: an official CatID for a
// subcategory hit, the main category's key for a main-only hit.
struct UcsHit {
    std::string main;
    std::string cat_id;
    std::string cn;
    std::uint8_t source = 0;
    bool operator==(const UcsHit&) const = default;
};

// What the caller knows about one file; texts are borrowed for the call.
struct UcsInput {
    std::string_view file_name{};     // with extension
    std::string_view rel_path{};      // relative to the volume root, "/"-separated, file name last
    std::string_view volume_label{};  // may be empty
    std::optional<std::string_view> meta_cat_id{};
    std::optional<std::string_view> vendor_category{};
    std::optional<std::string_view> description{};
    std::optional<std::string_view> keywords{};
    bool use_text = false;  // whether the description vote may run
};

// How the vendor table reads a word.
struct AliasState {
    enum Kind : std::uint8_t { Absent = 0, Ignored = 1, Mapped = 2 };
    Kind kind = Absent;
    std::string_view main;  // the mapped main category name when Mapped
    bool operator==(const AliasState&) const = default;
};

using StopList = std::span<const std::string_view>;

// The lookups and stages over one index and text-vote stop list, both of which must outlive
// it. The free functions below use the built-in ones; tests build a Classifier over small
// fixture tables.
class Classifier {
public:
    Classifier(const UcsIndex& ix, StopList vote_stop) : ix_(ix), vote_stop_(vote_stop) {}

    std::string main_key(std::string_view name) const;
    std::optional<std::string_view> main_cn(std::string_view name) const;
    std::optional<UcsHit> hit_from_main_name(std::string_view name, std::uint8_t source) const;
    std::optional<std::string_view> main_stored_id(std::string_view name) const;

    std::optional<UcsHit> classify(const UcsInput& input) const;
    std::optional<UcsHit> from_file_name(std::string_view file_name) const;
    std::optional<UcsHit> from_official_cat_id(std::optional<std::string_view> cat_id) const;
    std::optional<UcsHit> from_directory(std::string_view rel_path, std::string_view volume_label) const;
    std::optional<UcsHit> from_vendor_category(std::string_view vendor_category) const;
    std::optional<UcsHit> text_vote_hit(std::string_view text) const;
    std::optional<UcsHit> phrase_hit(std::string_view text, std::uint8_t source, StopList stop) const;
    bool word_usable(std::string_view word, StopList stop) const;
    AliasState alias_state(std::string_view word) const;
    std::optional<UcsHit> main_hit(std::string_view token, std::uint8_t source) const;
    std::optional<MainRow> match_main_token(std::string_view token) const;

private:
    UcsHit main_only_hit(const MainRow& row, std::uint8_t source) const;
    std::optional<UcsHit> vote_of_segment(std::string_view segment) const;

    const UcsIndex& ix_;
    StopList vote_stop_;
};

// The classifier over the built-in tables.
const Classifier& shared_classifier();

// The canonical form of a main category name: the UCS Category, else the main-category
// table's name, else `name` unchanged.
std::string main_key(std::string_view name);
// The main-category table's Chinese name of a main category.
std::optional<std::string_view> main_cn(std::string_view name);
// A main-only hit for a main category named by a table, a vendor word or free text.
std::optional<UcsHit> hit_from_main_name(std::string_view name, std::uint8_t source);
// The value to store when a main category alone is assigned.
std::optional<std::string_view> main_stored_id(std::string_view name);

// The first hit of: file name, embedded CatID, folders then volume label, vendor field, and
// (with `use_text`) the vote over description and keywords.
std::optional<UcsHit> classify(const UcsInput& input);
std::optional<UcsHit> from_file_name(std::string_view file_name);
std::optional<UcsHit> from_official_cat_id(std::optional<std::string_view> cat_id);
std::optional<UcsHit> from_directory(std::string_view rel_path, std::string_view volume_label);
std::optional<UcsHit> from_vendor_category(std::string_view vendor_category);
std::optional<UcsHit> text_vote_hit(std::string_view text);
std::optional<UcsHit> phrase_hit(std::string_view text, std::uint8_t source, StopList stop);
bool word_usable(std::string_view word, StopList stop);
AliasState alias_state(std::string_view word);
std::optional<UcsHit> main_hit(std::string_view token, std::uint8_t source);
std::optional<MainRow> match_main_token(std::string_view token);
// The text the description vote reads: the description, then " | " and the keywords.
std::string vote_text(std::optional<std::string_view> description, std::optional<std::string_view> keywords);
// The lookup keys of a folder name: its normal form, then that form with every trailing "S"
// removed when it ends in "S" and is longer than one byte.
std::vector<std::string> seg_keys(std::string_view folder_name);

}  // namespace quarn_core::ucs
