// Deleting indexed material: forgetting a volume, or deleting chosen assets or a folder's
// assets from the catalogue and, on request, moving their files to the Trash. The catalogue
// comes first and files only as a side step: a file the Trash refuses keeps its row, and when
// the Trash step cannot run to its end no row is deleted at all. Files are moved only from a
// volume that is mounted now, and only when their path lies inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/command_args.hpp"
#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_desktop/json.hpp"

namespace corvane_desktop {

// JSON keys in this order: indexDeleted, filesTrashed, filesFailed.
struct DeleteReport {
    std::uint64_t index_deleted = 0;
    // Paths the Trash step handled without failure: moved, or already gone.
    std::uint64_t files_trashed = 0;
    // File names (last path component) of assets whose file was refused and whose row stays.
    std::vector<std::string> files_failed;

    bool operator==(const DeleteReport&) const = default;
};
void to_json(Json& j, const DeleteReport& r);

struct TrashFailure {
    std::string path;  // exactly as handed to the Trash step
    std::string text;

    bool operator==(const TrashFailure&) const = default;
};

// What one main-thread task answers for its chunk.
struct ChunkReply {
    std::uint64_t handled = 0;
    std::vector<TrashFailure> failures;
};

// At most this many paths go into one main-thread task.
inline constexpr std::size_t TRASH_CHUNK = 100;

// Moves each path to the Trash, in order; a path that cannot be read (links followed) counts
// as handled. Runs on the main thread.
ChunkReply move_paths_to_trash(const std::vector<std::string>& paths);

// Deletes a volume's rows and the volume itself; its import roots stay. The error is the
// text to show.
std::expected<std::uint64_t, std::string> delete_volume_index(const host::AppHandle& app, AppState& state,
                                                             std::string uuid);

// With a volume: every asset at or below `dir` ("" = the whole volume), `keys` unread;
// without: the given keys.
std::expected<DeleteReport, std::string> do_delete(const host::AppHandle& app, AppState& state,
                                                   std::vector<KeyPair> keys, std::optional<std::string> volume,
                                                   std::optional<std::string> dir, bool also_files);

}  // namespace corvane_desktop
