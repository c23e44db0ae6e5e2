// Command functions of UCS classification: the category tree, counts, listing by category,
// back-fill with its preview, and manual assignment.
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
#include "quarn_core/ucs_backfill.hpp"
#include "quarn_core/ucs_stored.hpp"

namespace corvane_desktop::commands {

using UcsStrings = std::vector<std::string>;

// Ignores the context and reads nothing from the repository.
std::vector<quarn_core::ucs::UcsTaxoMain> ucs_taxonomy(const CommandContext& ctx);
// Both counts come from the repository, narrowed by the optional volume and the online volume
// list.
quarn_core::Result<std::pair<std::int64_t, std::int64_t>> ucs_status(const CommandContext& ctx,
                                                                     std::optional<std::string> volume,
                                                                     std::optional<UcsStrings> online_volumes);
quarn_core::Result<quarn_core::UcsIndexPayload> ucs_index(const CommandContext& ctx, std::uint64_t limit,
                                                          std::optional<std::string> volume,
                                                          std::optional<UcsStrings> online_volumes);
// A page of assets in one category, chosen by limit and offset, with an optional search query and
// sort order.
std::expected<std::vector<AssetDto>, quarn_core::Error> list_assets_by_ucs(
    const CommandContext& ctx, std::string key, std::uint32_t limit, std::uint32_t offset,
    std::optional<std::string> volume, std::optional<UcsStrings> online_volumes, std::optional<std::string> query,
    std::optional<quarn_core::SearchSort> sort);
// Needs only an optional volume; it takes no paging or online volume list.
quarn_core::Result<quarn_core::ucs::UcsPreviewReport> preview_ucs_classify(const CommandContext& ctx,
                                                                           std::optional<std::string> volume);
// Writes an opening "diag" line before the page is read and a result line after a
// successful write.
quarn_core::Result<quarn_core::ucs::UcsBackfillReport> index_backfill_ucs(
    const CommandContext& ctx, std::int64_t after_rowid, std::uint64_t limit, std::optional<bool> clear_stale,
    std::optional<std::string> volume, std::optional<std::string> dir, std::optional<bool> reclassify_all,
    std::optional<UcsStrings> online_volumes);
// Returns the count the repository reports as written. An unknown category key fails with a
// message naming it, and an absent locked flag means the assignments are locked.
std::expected<std::uint64_t, std::string> assign_ucs_category(const CommandContext& ctx,
                                                              std::vector<std::pair<std::string, std::string>> keys,
                                                              std::string key, std::optional<bool> locked);

}  // namespace corvane_desktop::commands
