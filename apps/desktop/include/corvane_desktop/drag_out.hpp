// Drag-out of files from the main window, and the clean-up of rendered scratch files that
// a cancelled drag, or the front end, asks for.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_args.hpp"
#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_desktop/json.hpp"
#include "quarn_core/repository.hpp"

namespace corvane_desktop::drag_out {

// The payload of "drag-finished".
struct DragFinishedDto {
    bool dropped = false;
    std::string file_path;  // the paths as sent, joined with ", "
    bool cleaned = false;
    std::optional<std::string> error;
};
Json to_json(const DragFinishedDto& dto);

// The scratch folder of renders in the data folder: the only place clean-up deletes in.
std::filesystem::path scratch_dir();

// Deletes one scratch file: false when nothing is at `path` (links followed). A file whose
// folder, links resolved, is not the scratch folder or below it is refused, so that a
// catalogued original never goes; a link is removed itself, never its target.
std::expected<bool, std::string> drop_cleanup(const std::string& path);

// Deletes the files of a cancelled drag in order, stopping at the first that cannot go;
// true when every one went.
bool cleanup_files(const std::vector<std::string>& paths);

// Checks the paths and the window, then hands the drag to the main thread's loop and
// answers; the outcome arrives as "drag-finished". An empty preview means none.
std::expected<void, std::string> drag_out(const host::AppHandle& app, std::vector<std::string> paths,
                                          std::vector<std::uint8_t> preview, bool cleanup_on_cancel);

// The absolute paths (as text) of catalogued files, in order; the first key that cannot be
// resolved fails the whole call.
std::expected<std::vector<std::string>, std::string> resolve_asset_paths(quarn_core::Repository& repo,
                                                                         const std::vector<KeyPair>& assets);

}  // namespace corvane_desktop::drag_out
