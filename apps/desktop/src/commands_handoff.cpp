/*
 * Forwards the drag-out and desktop hand-off commands to the drag_out and desktop_handoff modules,
 * adding only what each needs from the command context: the app handle, its main window or the
 * repository. Path lists and preview bytes are moved into the callee, and the helpers that take no
 * context use only their own arguments.
 */
#include "commands_handoff.hpp"

#include <utility>

#include "corvane_desktop/desktop_handoff.hpp"
#include "corvane_desktop/drag_out.hpp"

namespace corvane_desktop::commands {

std::expected<void, std::string> drag_out(const CommandContext& ctx, std::vector<std::string> paths,
                                          std::vector<std::uint8_t> preview, bool cleanup_on_cancel) {
    // cleanup_on_cancel is passed on unchanged, so what a cancelled drag does with the files is
    // left to drag_out.
    return drag_out::drag_out(ctx.app, std::move(paths), std::move(preview), cleanup_on_cancel);
}

std::expected<std::vector<std::string>, std::string> resolve_asset_paths(const CommandContext& ctx,
                                                                         std::vector<KeyPair> assets) {
    // The lookup goes through the shared repository, so ctx.state.repo must be set before this
    // command runs.
    return drag_out::resolve_asset_paths(*ctx.state.repo, assets);
}

std::expected<bool, std::string> drop_cleanup(const CommandContext&, std::string path) {
    return drag_out::drop_cleanup(path);
}

std::expected<std::size_t, std::string> copy_files_to_clipboard(const CommandContext& ctx,
                                                                std::vector<std::string> paths) {
    return desktop_handoff::copy_files_to_clipboard(ctx.app, std::move(paths));
}

std::expected<std::vector<std::string>, std::string> copy_files_to_dir(const CommandContext&,
                                                                       std::vector<std::string> paths,
                                                                       std::string target_dir) {
    return desktop_handoff::copy_files_to_dir(paths, target_dir);
}

std::expected<void, std::string> reveal_in_finder(const CommandContext& ctx, std::string path) {
    // The path is handed over together with the app's main window, so this command needs the app
    // to have one.
    return desktop_handoff::reveal_in_file_manager(ctx.app.main_window(), path);
}

}  // namespace corvane_desktop::commands
