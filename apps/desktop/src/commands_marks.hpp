// Command functions of the marks: the folder tree, the items, the audition history and the
// sealed backup file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/asset_dto.hpp"
#include "corvane_desktop/command_table.hpp"
#include "quarn_core/marks.hpp"

namespace corvane_desktop::commands {

// A folder as the front end receives it: every field of quarn_core::WsFolder.
struct WsFolderDto {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> parent_id;
    std::int64_t sort_order = 0;
    std::int64_t is_special = 0;
    std::uint64_t item_count = 0;

    static WsFolderDto from(const quarn_core::WsFolder& f);
    bool operator==(const WsFolderDto&) const = default;
};

// {"id", "name", "parentId" (null at the top level), "sortOrder", "isSpecial", "itemCount"}.
void to_json(Json& j, const WsFolderDto& f);

using MarksStatus = quarn_core::Status;

std::expected<std::vector<WsFolderDto>, quarn_core::Error> list_workspace_folders(const CommandContext& ctx);
std::expected<WsFolderDto, quarn_core::Error> create_workspace_folder(const CommandContext& ctx, std::string name,
                                                                      std::optional<std::int64_t> parent_id);
MarksStatus rename_workspace_folder(const CommandContext& ctx, std::int64_t id, std::string name);
MarksStatus delete_workspace_folder(const CommandContext& ctx, std::int64_t id);
MarksStatus move_workspace_folder(const CommandContext& ctx, std::int64_t id, std::optional<std::int64_t> new_parent_id,
                                  std::optional<std::int64_t> target_folder_id);
MarksStatus clear_workspace_folder(const CommandContext& ctx, std::int64_t id);

std::expected<std::vector<AssetDto>, quarn_core::Error> list_workspace_items(const CommandContext& ctx,
                                                                             std::int64_t folder_id,
                                                                             std::uint32_t limit,
                                                                             std::uint32_t offset);
MarksStatus add_workspace_items(const CommandContext& ctx, std::int64_t folder_id, std::vector<KeyPair> items);
MarksStatus remove_workspace_item(const CommandContext& ctx, std::int64_t folder_id, std::string volume_uuid,
                                  std::string rel_path);
std::expected<std::vector<KeyPair>, quarn_core::Error> list_workspace_item_keys(const CommandContext& ctx,
                                                                                std::int64_t folder_id);
MarksStatus clear_audition_history(const CommandContext& ctx);

// Answers the number of marks written (items and root items, folders not counted).
std::expected<std::uint32_t, std::string> export_workspace_to(const CommandContext& ctx, std::string path);
std::expected<quarn_core::WsImportReport, std::string> import_workspace_from(const CommandContext& ctx,
                                                                             std::string path);

}  // namespace corvane_desktop::commands
