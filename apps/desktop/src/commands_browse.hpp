// Command functions for finding and browsing the catalogue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/asset_dto.hpp"
#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/search_sort_arg.hpp"
#include "quarn_core/catalog.hpp"

namespace corvane_desktop::commands {

using Strings = std::vector<std::string>;
using AssetsAnswer = std::expected<std::vector<AssetDto>, quarn_core::Error>;

// volume and online_volumes go to the repo untouched. search_assets, by contrast, merges its scope
// arguments first.
AssetsAnswer list_assets(const CommandContext& ctx, std::optional<std::string> volume, std::uint32_t limit,
                         std::uint32_t offset, std::optional<Strings> online_volumes,
                         std::optional<quarn_core::SearchSort> sort);
// A dir only counts together with volume_uuid or online_volumes. When both of those are set,
// online_volumes overrides volume_uuid.
AssetsAnswer search_assets(const CommandContext& ctx, std::string query, std::uint32_t limit, std::uint32_t offset,
                           std::optional<std::string> volume_uuid, std::optional<std::string> dir,
                           std::optional<Strings> online_volumes, std::optional<quarn_core::SearchSort> sort);
// Unlike search_assets, this command requires both the volume and the folder.
AssetsAnswer list_assets_in_dir(const CommandContext& ctx, std::string volume_uuid, std::string dir,
                                std::uint32_t limit, std::uint32_t offset, std::optional<quarn_core::SearchSort> sort);
// Answers the repo's key pairs for the view chosen from the query and filters, or the repo's
// error.
std::expected<std::vector<std::pair<std::string, std::string>>, quarn_core::Error> collect_view_keys(
    const CommandContext& ctx, std::string query, std::optional<std::string> dir_filter_volume,
    std::optional<std::string> dir_filter_dir, std::optional<std::string> ucs_filter,
    std::optional<Strings> online_volumes);
// Errors arrive as a formatted string, not a quarn_core::Error, so a failure of the blocking task
// runner can be reported too.
std::expected<std::vector<quarn_core::CatalogRoot>, std::string> catalog_roots(const CommandContext& ctx);
quarn_core::Result<quarn_core::DirListing> catalog_children(const CommandContext& ctx, std::string volume_uuid,
                                                            std::string dir);
quarn_core::Result<std::vector<quarn_core::ImportRoot>> catalog_import_roots(const CommandContext& ctx,
                                                                             std::optional<Strings> volume_uuids);

}  // namespace corvane_desktop::commands
