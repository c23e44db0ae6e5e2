// Stored category values read against the UCS index, and the category tree.
//
// `assets.cat_id` holds an official CatID as the UCS table spells it, a main-only value (a
// main category's key), or nothing; readers also accept any text whose normal form names a
// main category. The general CatIDs (BEEP, RAIN, WIND) stand for their main category alone.
// Everything here is a pure function of the shared index; lists are put in byte order by
// explicit sorts, so no hash-map order reaches a caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_core::ucs {

// A stored value resolved. `cat_id` and `subcategory_cn` are both present (a CatID) or both
// absent (a main-only value).
struct StoredCat {
    std::string main;  // canonical main category name (main_key)
    std::optional<std::string> main_cn;
    std::optional<std::string> cat_id;
    std::optional<std::string> subcategory_cn;
    bool operator==(const StoredCat&) const = default;
};

// The category of a stored value; none for an empty, blank or unknown value.
std::optional<StoredCat> resolve_stored(std::string_view value);

// The value a manual assignment of `key` stores: the CatID as the table spells it, or the
// stored key of the main category that `key` names by its normal form; none otherwise.
std::optional<std::string> assignment_value(std::string_view key);

// Every stored form that counts under a main category (its key, its UCS Category and all
// its CatIDs as the tables spell them), byte-sorted and unique; empty when `key` names no
// main category by its normal form.
std::vector<std::string> cat_ids_under(std::string_view key);

// Every value, upper-cased, that counts as classified: byte-sorted and unique.
std::vector<std::string> all_official_cat_ids();

struct UcsTaxoSub {
    std::string id;  // CatID
    std::string cn;
    bool operator==(const UcsTaxoSub&) const = default;
};

struct UcsTaxoMain {
    std::string key;  // canonical main category name
    std::string id;   // what a main-only assignment stores
    std::string cn;
    std::vector<UcsTaxoSub> subs;  // the non-general CatIDs, by the bytes of "cn"
    bool operator==(const UcsTaxoMain&) const = default;
};

// The category tree, main categories by the bytes of their Chinese names; built afresh on
// every call.
std::vector<UcsTaxoMain> taxonomy();

void to_json(nlohmann::ordered_json& j, const UcsTaxoSub& s);
void to_json(nlohmann::ordered_json& j, const UcsTaxoMain& m);

}  // namespace quarn_core::ucs
