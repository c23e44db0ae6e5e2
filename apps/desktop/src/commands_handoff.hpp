// Command functions of drag-out and the desktop hand-off: thin over drag_out and
// desktop_handoff.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop::commands {

// Starts a drag of the given files with the `preview` bytes, answering drag_out's result as it
// comes.
std::expected<void, std::string> drag_out(const CommandContext& ctx, std::vector<std::string> paths,
                                          std::vector<std::uint8_t> preview, bool cleanup_on_cancel);
// Maps each (volume, relative path) key to a file path through the repository, and answers the
// error text if the lookup fails.
std::expected<std::vector<std::string>, std::string> resolve_asset_paths(const CommandContext& ctx,
                                                                         std::vector<KeyPair> assets);
// Answers drag_out::drop_cleanup's result for one path, and the context is not used.
std::expected<bool, std::string> drop_cleanup(const CommandContext& ctx, std::string path);

// Answers the count that desktop_handoff reports for the files put on the clipboard.
std::expected<std::size_t, std::string> copy_files_to_clipboard(const CommandContext& ctx,
                                                                std::vector<std::string> paths);
// Copies the files into `target_dir` and answers the paths desktop_handoff reports, with no use of
// the context.
std::expected<std::vector<std::string>, std::string> copy_files_to_dir(const CommandContext& ctx,
                                                                       std::vector<std::string> paths,
                                                                       std::string target_dir);
// The name says Finder, but it calls the generic reveal_in_file_manager with the app's main
// window.
std::expected<void, std::string> reveal_in_finder(const CommandContext& ctx, std::string path);

}  // namespace corvane_desktop::commands
