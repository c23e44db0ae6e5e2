/*
 * Browse and search commands pass paging, scope and sort arguments to ctx.state.repo and map its
 * asset rows through asset_dtos into AssetDto lists. search_scope folds the optional volume,
 * folder and online-volume arguments into one quarn_core::SearchScope, or into none when neither a
 * volume nor an online list is given. catalog_roots is the one command that leaves the calling
 * thread. It runs the cached root probe through the runtime's blocking runner and turns a failed
 * task into a formatted message.
 */
#include "commands_browse.hpp"

#include <fmt/format.h>

#include "corvane_desktop/browse_texts.hpp"
#include "corvane_desktop/catalog_roots_cache.hpp"
#include "corvane_desktop/view_keys.hpp"

namespace corvane_desktop::commands {

namespace {

// The online list wins (even empty), else the volume; a folder needs one of them.
std::optional<quarn_core::SearchScope> search_scope(const std::optional<std::string>& volume_uuid,
                                                    const std::optional<std::string>& dir,
                                                    const std::optional<Strings>& online_volumes) {
    // With an online list, volume_uuid is dropped and the folder defaults to the empty string. For
    // example, volume "A", no dir and online {"B"} give the scope {"", none, {"B"}}.
    if (online_volumes) return quarn_core::SearchScope{dir.value_or(""), std::nullopt, online_volumes};
    if (volume_uuid) return quarn_core::SearchScope{dir.value_or(""), volume_uuid, std::nullopt};
    // A dir given alone, with no volume and no online list, is discarded, and the repo receives no
    // scope at all.
    return std::nullopt;
}

}  // namespace

AssetsAnswer list_assets(const CommandContext& ctx, std::optional<std::string> volume, std::uint32_t limit,
                         std::uint32_t offset, std::optional<Strings> online_volumes,
                         std::optional<quarn_core::SearchSort> sort) {
    return asset_dtos(ctx.state.repo->list_assets_sorted(volume, limit, offset, online_volumes, sort));
}

AssetsAnswer search_assets(const CommandContext& ctx, std::string query, std::uint32_t limit, std::uint32_t offset,
                           std::optional<std::string> volume_uuid, std::optional<std::string> dir,
                           std::optional<Strings> online_volumes, std::optional<quarn_core::SearchSort> sort) {
    return asset_dtos(ctx.state.repo->search_in_sorted(query, limit, offset,
                                                       search_scope(volume_uuid, dir, online_volumes), sort));
}

AssetsAnswer list_assets_in_dir(const CommandContext& ctx, std::string volume_uuid, std::string dir,
                                std::uint32_t limit, std::uint32_t offset, std::optional<quarn_core::SearchSort> sort) {
    return asset_dtos(ctx.state.repo->list_assets_in_dir_sorted(volume_uuid, dir, limit, offset, sort));
}

std::expected<std::vector<std::pair<std::string, std::string>>, quarn_core::Error> collect_view_keys(
    const CommandContext& ctx, std::string query, std::optional<std::string> dir_filter_volume,
    std::optional<std::string> dir_filter_dir, std::optional<std::string> ucs_filter,
    std::optional<Strings> online_volumes) {
    // The argument strings are moved into ViewArgs. view_keys::choose derives what collect should
    // query from them, and collect runs that against the repo.
    const view_keys::ViewArgs args{std::move(query), std::move(dir_filter_volume), std::move(dir_filter_dir),
                                   std::move(ucs_filter), std::move(online_volumes)};
    return view_keys::collect(*ctx.state.repo, view_keys::choose(args));
}

std::expected<std::vector<quarn_core::CatalogRoot>, std::string> catalog_roots(const CommandContext& ctx) {
    // The probe may sit on a dead mount for as long as the caller lets it: off the workers.
    auto ran = ctx.app.runtime().run_blocking([repo = ctx.state.repo] { return catalog_roots_cached(repo); });
    // ran.error() is substituted into CATALOG_ROOTS_TASK_FAILED at run time. A placeholder
    // mismatch in that text therefore raises a fmt format error rather than failing compilation.
    if (!ran) return std::unexpected(fmt::format(fmt::runtime(CATALOG_ROOTS_TASK_FAILED), ran.error()));
    return std::move(*ran);
}

quarn_core::Result<quarn_core::DirListing> catalog_children(const CommandContext& ctx, std::string volume_uuid,
                                                            std::string dir) {
    return ctx.state.repo->catalog_children(volume_uuid, dir);
}

quarn_core::Result<std::vector<quarn_core::ImportRoot>> catalog_import_roots(const CommandContext& ctx,
                                                                             std::optional<Strings> volume_uuids) {
    return ctx.state.repo->list_import_roots(volume_uuids);
}

}  // namespace corvane_desktop::commands
