// Records of the marks: the folder tree, and the portable backup document with its merge
// report. The document's text form is compact UTF-8 JSON; it is read strictly (see
// strict_json.hpp), since it comes from files the user carries between machines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/model.hpp"
#include "quarn_core/strict_json.hpp"

namespace quarn_core {

// The kinds of folder (workspace_folders.is_special).
inline constexpr std::int64_t kUserFolder = 0;
inline constexpr std::int64_t kHistoryFolder = 1;
inline constexpr std::int64_t kMarksFolder = 2;

// One folder with the number of its own items (those of its sub-folders not included, items
// of assets that left the catalogue included).
struct WsFolder {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
    std::int64_t sort_order = 0;
    std::int64_t is_special = kUserFolder;
    std::uint64_t item_count = 0;

    bool operator==(const WsFolder&) const = default;
};

// A user folder of the backup. `parent` is the position of an earlier folder of the
// document; a folder kept inside a special folder has no parent and names that folder's kind
// in `special_parent` (a reader that skips the key sees a top-level folder).
struct WsExportFolder {
    std::string name;
    std::optional<std::uint64_t> parent;
    std::int64_t sort_order = 0;
    std::optional<std::int64_t> special_parent = std::nullopt;

    bool operator==(const WsExportFolder&) const = default;
};

// An item of a user folder with the snapshot taken when it was marked.
struct WsExportItem {
    std::uint64_t folder = 0;  // position in WsExportDto::folders
    std::string volume_uuid;
    std::string rel_path;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> desc = std::nullopt;
    std::optional<std::string> desc_zh = std::nullopt;
    std::optional<std::string> ucs = std::nullopt;
    std::optional<double> dur = std::nullopt;

    bool operator==(const WsExportItem&) const = default;
};

struct WsExportDto {
    std::uint32_t version = 1;
    std::vector<WsExportFolder> folders;  // every parent ahead of its children
    std::vector<WsExportItem> items;
    std::vector<StableId> root_items;     // the Marks container's own items

    bool operator==(const WsExportDto&) const = default;
};

struct WsImportReport {
    std::uint32_t folders_created = 0;
    std::uint32_t folders_reused = 0;
    std::uint32_t items_added = 0;  // item and root-item rows written, new or updated

    bool operator==(const WsImportReport&) const = default;
};

void to_json(nlohmann::ordered_json& j, const WsImportReport& r);

namespace marks {

// Compact JSON, keys in contract order, absent snapshot values left out, text as UTF-8.
// Fails with the writer's text (a name that is not UTF-8).
std::expected<std::string, std::string> write_document(const WsExportDto& doc);
// The fault is the reader's description with its line and column.
strict_json::Read<WsExportDto> read_document(std::string_view text);

}  // namespace marks

}  // namespace quarn_core
