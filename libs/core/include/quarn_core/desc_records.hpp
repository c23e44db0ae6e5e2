// Records of the description and rename batches: the items the front end sends, the items
// the writers answer, and the reports the commands return (snake_case keys, fixed order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/model.hpp"

namespace quarn_core {

// An asset key and one text: a description to write, or a new file name.
using KeyedText = std::pair<StableId, std::string>;
// The front end's form of a KeyedText: [volume id, relative path, text].
using TextItem = std::tuple<std::string, std::string, std::string>;

// Keys built from the first two strings, the third as the text; nothing trimmed or checked,
// order and duplicates kept.
std::vector<KeyedText> to_keyed_items(std::vector<TextItem> items);

// What one transaction of both description writers wrote: each language's items in input
// order, with their trimmed texts.
struct DescWrites {
    std::vector<KeyedText> en;
    std::vector<KeyedText> zh;
};

// A row examined by the description cleaners, in row-id order.
struct DescTarget {
    StableId id;
    std::optional<std::string> description;
    std::optional<std::string> description_zh;
    std::int64_t rowid = 0;
    bool desc_locked = false;  // the Chinese description was written by hand

    bool operator==(const DescTarget&) const = default;
};

// The outcome of renaming files on disk: skipped items in item order, failed ones in plan
// order, each with its reason.
struct BatchRenameReport {
    std::vector<KeyedText> skipped;
    std::vector<KeyedText> failed;
    std::uint64_t renamed = 0;

    bool operator==(const BatchRenameReport&) const = default;
};

// One written description change; an absent text was not part of the change.
struct BatchEditItem {
    std::string volume_uuid;
    std::string rel_path;
    std::optional<std::string> description;
    std::optional<std::string> description_zh;

    bool operator==(const BatchEditItem&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BatchEditItem& item);

// One asset whose description was derived or restored; the Chinese text is absent when none
// is written for it.
struct BatchExtractItem {
    std::string volume_uuid;
    std::string rel_path;
    std::string description;
    std::optional<std::string> description_zh;

    bool operator==(const BatchExtractItem&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BatchExtractItem& item);

struct BatchEditReport {
    std::uint64_t scanned = 0;
    std::uint64_t changed = 0;  // distinct keys with a description written
    std::uint64_t emptied = 0;  // distinct keys with a description the edits would have blanked
    std::vector<BatchEditItem> items;

    bool operator==(const BatchEditReport&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BatchEditReport& r);

struct RestoreDescReport {
    std::uint64_t scanned = 0;
    std::uint64_t restored = 0;
    std::uint64_t no_meta = 0;
    std::uint64_t unreadable = 0;
    std::vector<BatchExtractItem> items;

    bool operator==(const RestoreDescReport&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RestoreDescReport& r);

struct BatchExtractReport {
    std::uint64_t scanned = 0;
    std::uint64_t wrote_en = 0;
    std::uint64_t wrote_zh = 0;
    std::uint64_t skipped_has_desc = 0;
    std::uint64_t skipped_no_words = 0;
    std::vector<BatchExtractItem> items;

    bool operator==(const BatchExtractReport&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BatchExtractReport& r);

// One English change of the tail cleaning, both texts cut to 120 characters.
struct DescTailSample {
    std::string file_name;
    std::string before;
    std::string after;

    bool operator==(const DescTailSample&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DescTailSample& s);

struct DescTailReport {
    std::uint64_t scanned = 0;
    std::uint64_t affected = 0;
    std::uint64_t changed_en = 0;
    std::uint64_t changed_zh = 0;
    std::uint64_t emptied = 0;
    std::vector<DescTailSample> samples;

    bool operator==(const DescTailReport&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DescTailReport& r);

// The answer of the vendor-text clearing: keys "cleared", "dryRun", "found" in that order.
struct CleanVendorReport {
    std::uint64_t cleared = 0;
    bool dry_run = false;
    std::uint64_t found = 0;

    bool operator==(const CleanVendorReport&) const = default;
};
void to_json(nlohmann::ordered_json& j, const CleanVendorReport& r);

// The file rename report as the front end receives it: keys as "vol:{}:{}" texts.
struct BatchRenameReportDto {
    std::uint64_t renamed = 0;
    std::vector<std::pair<std::string, std::string>> skipped;
    std::vector<std::pair<std::string, std::string>> failed;

    static BatchRenameReportDto from(const BatchRenameReport& r);
    bool operator==(const BatchRenameReportDto&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BatchRenameReportDto& r);

}  // namespace quarn_core
