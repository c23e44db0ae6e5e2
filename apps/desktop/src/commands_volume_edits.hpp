// Command functions of deleting indexed material, renames of volumes and folders, and the
// import picker.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/delete_assets.hpp"
#include "corvane_desktop/pick_panel.hpp"

namespace corvane_desktop::commands {

// Yields the count that the repository's delete_volume reports. The catalog roots cache is cleared
// only when that delete succeeds.
std::expected<std::uint64_t, std::string> delete_volume_index(const CommandContext& ctx, std::string uuid);
// With also_files, each file is first sent to the Trash. Rows whose file is refused stay in the
// catalog and are listed by name in the report.
std::expected<DeleteReport, std::string> delete_assets_selected(const CommandContext& ctx, std::vector<KeyPair> keys,
                                                                bool also_files);
// The volume's import roots under dir are dropped only when no file failed. An empty folder means
// all import roots of the volume.
std::expected<DeleteReport, std::string> delete_assets_in_dir(const CommandContext& ctx, std::string volume_uuid,
                                                              std::string dir, bool also_files);

std::expected<void, quarn_core::Error> rename_volume_label(const CommandContext& ctx, std::string uuid,
                                                           std::string label);
// The bool comes straight from the repository's rename_import_root.
std::expected<bool, quarn_core::Error> rename_import_root(const CommandContext& ctx, std::string volume_uuid,
                                                          std::string dir, std::string new_name);
std::expected<std::uint64_t, std::string> rename_library_dir(const CommandContext& ctx, std::string volume_uuid,
                                                             std::string dir, std::string new_name);
std::expected<void, quarn_core::Error> rename_volume_dir(const CommandContext& ctx, std::string volume_uuid,
                                                         std::string new_name);

// An empty start_dir is forwarded as is to the picker panel.
std::expected<std::vector<pick_panel::PickTarget>, std::string> pick_import_targets(
    const CommandContext& ctx, std::optional<std::string> start_dir);

}  // namespace corvane_desktop::commands
