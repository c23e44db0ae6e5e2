/*
 * Thin command wrappers that take the repository, app handle and state out of the CommandContext
 * and forward them to the desktop delete, rename and picker functions. delete_assets_in_dir and
 * rename_import_root respell their folder argument with catalog_folder before forwarding it.
 * rename_library_dir passes its folder as given. rename_volume_label clears the catalog roots
 * cache, but only after a successful rename. Every other result is passed back unchanged.
 */
#include "commands_volume_edits.hpp"

#include "corvane_desktop/catalog_roots_cache.hpp"
#include "corvane_desktop/volume_renames.hpp"
#include "quarn_core/path_spelling.hpp"

namespace corvane_desktop::commands {

std::expected<std::uint64_t, std::string> delete_volume_index(const CommandContext& ctx, std::string uuid) {
    return corvane_desktop::delete_volume_index(ctx.app, ctx.state, std::move(uuid));
}

std::expected<DeleteReport, std::string> delete_assets_selected(const CommandContext& ctx, std::vector<KeyPair> keys,
                                                                bool also_files) {
    // With no volume and no folder, do_delete picks its targets by these keys alone.
    return do_delete(ctx.app, ctx.state, std::move(keys), std::nullopt, std::nullopt, also_files);
}

std::expected<DeleteReport, std::string> delete_assets_in_dir(const CommandContext& ctx, std::string volume_uuid,
                                                              std::string dir, bool also_files) {
    // Only the empty text is the whole volume: a spelling such as "/" or "." matches nothing.
    if (std::string folder = quarn_core::path_spelling::catalog_folder(dir); !folder.empty()) dir = std::move(folder);
    // The key list is empty, so do_delete picks every asset under dir in that volume. An empty dir
    // selects the whole volume.
    return do_delete(ctx.app, ctx.state, {}, std::move(volume_uuid), std::move(dir), also_files);
}

std::expected<void, quarn_core::Error> rename_volume_label(const CommandContext& ctx, std::string uuid,
                                                           std::string label) {
    auto done = ctx.state.repo->rename_volume_label(uuid, label);
    // A failed rename leaves the cached catalog roots as they are.
    if (done) catalog_roots_invalidate();
    return done;
}

std::expected<bool, quarn_core::Error> rename_import_root(const CommandContext& ctx, std::string volume_uuid,
                                                          std::string dir, std::string new_name) {
    // Unlike delete_assets_in_dir, the respelled folder is always used here, even when
    // catalog_folder returns empty text.
    return ctx.state.repo->rename_import_root(volume_uuid, quarn_core::path_spelling::catalog_folder(dir), new_name);
}

std::expected<std::uint64_t, std::string> rename_library_dir(const CommandContext& ctx, std::string volume_uuid,
                                                             std::string dir, std::string new_name) {
    // The folder goes through without catalog_folder respelling.
    return corvane_desktop::rename_library_dir(*ctx.state.repo, volume_uuid, dir, new_name);
}

std::expected<void, quarn_core::Error> rename_volume_dir(const CommandContext& ctx, std::string volume_uuid,
                                                         std::string new_name) {
    return ctx.state.repo->rename_volume_dir(volume_uuid, new_name);
}

std::expected<std::vector<pick_panel::PickTarget>, std::string> pick_import_targets(
    const CommandContext& ctx, std::optional<std::string> start_dir) {
    return pick_panel::pick_import_targets(ctx.app, std::move(start_dir));
}

}  // namespace corvane_desktop::commands
