/*
 * Deletes catalog rows of assets and can first move their files to the system Trash. do_delete
 * runs delete_blocking through the runtime's run_blocking. delete_blocking picks its targets
 * either by keys or by a volume folder. When files go too, each target's volume must be reachable
 * and each path must lie inside it. The moves are then posted to the main thread in chunks. Rows
 * are then deleted for every target except those whose path was refused. After a successful delete
 * the catalog roots cache is invalidated. A folder delete also drops its import roots, but only if
 * no file failed.
 */
#include "corvane_desktop/delete_assets.hpp"

#include <map>
#include <unordered_set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "corvane_desktop/catalog_roots_cache.hpp"
#include "corvane_desktop/log_file.hpp"
#include "corvane_platform/trash.hpp"
#include "quarn_core/scan_texts.hpp"
#include "quarn_core/volume.hpp"

namespace corvane_desktop {

namespace fs = std::filesystem;
namespace texts = quarn_core::scan_texts;
namespace volume = quarn_core::volume;
using quarn_core::AbsPathPair;
using quarn_core::StableId;

// Keys are camelCase. files_failed is written as the list of file names gathered by trash_targets.
void to_json(Json& j, const DeleteReport& r) {
    j = Json::object();
    j["indexDeleted"] = r.index_deleted;
    j["filesTrashed"] = r.files_trashed;
    j["filesFailed"] = r.files_failed;
}

// Runs on the main thread through trash_in_chunks. Any path that stat cannot reach counts as
// handled, so its row is still deleted. This covers an empty path and a dangling link, since stat
// follows links.
ChunkReply move_paths_to_trash(const std::vector<std::string>& paths) {
    auto trash = corvane_platform::trash::system();
    ChunkReply reply;
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            ++reply.handled;  // already gone: nothing to move
            continue;
        }
        if (auto moved = trash->trash_item(path); moved) ++reply.handled;
        else reply.failures.push_back(TrashFailure{path, std::move(moved.error())});
    }
    return reply;
}

std::expected<std::uint64_t, std::string> delete_volume_index(const host::AppHandle& app, AppState& state,
                                                             std::string uuid) {
    // The repository handle is captured by value, so the task holds its own copy while it runs.
    auto repo = state.repo;
    auto done = app.runtime().run_blocking([repo, uuid] { return repo->delete_volume(uuid); });
    // There are two error levels. The outer one means the task itself failed. The inner one is the
    // repository's error.
    if (!done) return std::unexpected(fmt::format(fmt::runtime(texts::DELETE_TASK_FAILED), done.error()));
    if (!*done) return std::unexpected(done->error().display());
    // Reached only after a successful delete, so a failure keeps the cached roots.
    catalog_roots_invalidate();
    return **done;
}

namespace {

// A volume whose files may go to the Trash: its root can be reached now. Without this, every
// file of an unplugged disk would look "already gone" and its row would be deleted while the
// file stays on the disk.
struct ReachableVolume {
    fs::path mount;     // as stored, trailing slashes trimmed
    fs::path resolved;  // with links resolved
    fs::path disk;      // the disk root the resolved mount lies on
};

// Looks up the volume row first. A missing row is reported as offline with the id standing in for
// the label. Having no mount point, failing root_online, or failing to canonicalize to a directory
// all give the offline error with the volume's label.
std::expected<ReachableVolume, std::string> reachable_volume(quarn_core::Repository& repo, const std::string& id) {
    auto row = repo.get_volume(id);
    if (!row) return std::unexpected(row.error().display());
    const auto offline = [&](const std::string& label) {
        return std::unexpected(fmt::format(fmt::runtime(texts::TRASH_VOLUME_OFFLINE), label, id));
    };
    if (!*row) return offline(id);
    const quarn_core::Volume& v = **row;
    if (!v.mount_point || !volume::root_online(v.uuid, *v.mount_point)) return offline(v.label);
    // Trailing slashes are trimmed but a bare root is kept, so relative_to compares clean
    // prefixes.
    const fs::path mount(std::string(volume::trim_trailing_slashes_keep_root(*v.mount_point)));
    std::error_code ec;
    const fs::path resolved = fs::canonical(mount, ec);
    if (ec || !fs::is_directory(resolved, ec)) return offline(v.label);
    return ReachableVolume{mount, resolved, volume::disk_root_of(resolved)};
}

// True when `abs` lies inside the volume: by its text, and, when it exists, with the
// folders above it resolved, below the volume's root on the same disk.
bool inside_volume(const std::string& abs, const ReachableVolume& vol) {
    // Lexical normalization folds "..", so "/Vol/a/../../etc" becomes "/etc" and fails the text
    // check against the mount.
    const fs::path normal = fs::path(abs).lexically_normal();
    if (!normal.is_absolute() || !volume::relative_to(vol.mount, normal)) return false;
    struct stat st {};
    // lstat checks the entry itself, not a link's target. A missing entry passes because
    // move_paths_to_trash will count it handled without moving anything.
    if (::lstat(normal.c_str(), &st) != 0) return true;  // gone: nothing will be moved
    std::error_code ec;
    // Only the parent is resolved, so a final symlink is judged by where it sits, not where it
    // points. The parent must resolve under the resolved mount, on the same disk.
    const fs::path item = fs::canonical(normal.parent_path(), ec) / normal.filename();
    if (ec) return false;
    return volume::relative_to(vol.resolved, item) && volume::disk_root_of(item) == vol.disk;
}

// "a/b/c.wav" gives "c.wav". Text with no slash is returned whole.
std::string file_name_of(const std::string& rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

// Posts each chunk to the main thread and waits for its reply before the next one.
std::expected<ChunkReply, std::string> trash_in_chunks(const host::AppHandle& app, const std::vector<std::string>& paths) {
    ChunkReply total;
    // Takes slices of TRASH_CHUNK paths each. The last slice holds the remainder, and an empty
    // list posts nothing and returns zero counts.
    for (std::size_t at = 0; at < paths.size(); at += TRASH_CHUNK) {
        std::vector<std::string> chunk(paths.begin() + static_cast<std::ptrdiff_t>(at),
                                       paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), at + TRASH_CHUNK)));
        auto reply = app.run_on_main([chunk = std::move(chunk)] { return move_paths_to_trash(chunk); });
        // Any failed reply ends the loop. Files moved by earlier chunks stay in the Trash, and
        // delete_blocking then deletes no rows at all.
        if (!reply && reply.error() == MAIN_THREAD_GONE)
            return std::unexpected(fmt::format(fmt::runtime(texts::DELETE_NO_MAIN_THREAD), reply.error()));
        // Taken but never answered (dropped, or failed on the way).
        if (!reply) return std::unexpected(fmt::format(fmt::runtime(texts::DELETE_TRASH_NO_REPLY), texts::CLOSED_CHANNEL));
        total.handled += reply->handled;
        for (auto& f : reply->failures) total.failures.push_back(std::move(f));
    }
    return total;
}

// The Trash step: which targets keep their rows, and the report's file counts.
std::expected<std::vector<StableId>, std::string> trash_targets(const host::AppHandle& app,
                                                                quarn_core::Repository& repo,
                                                                const std::vector<AbsPathPair>& targets,
                                                                DeleteReport& report) {
    // Each volume is checked once. One unreachable volume fails the whole delete before any file
    // is moved.
    std::map<std::string, ReachableVolume> volumes;
    for (const auto& [id, abs] : targets) {
        if (volumes.contains(id.volume_uuid)) continue;
        auto vol = reachable_volume(repo, id.volume_uuid);
        if (!vol) return std::unexpected(vol.error());
        volumes.emplace(id.volume_uuid, std::move(*vol));
    }
    std::vector<TrashFailure> failures;
    std::vector<std::string> paths;
    for (const auto& [id, abs] : targets) {
        // A row without a path has no file to move.
        if (abs.empty() || inside_volume(abs, volumes.at(id.volume_uuid))) paths.push_back(abs);
        else failures.push_back(TrashFailure{abs, std::string(texts::TRASH_OUTSIDE_VOLUME)});
    }
    auto moved = trash_in_chunks(app, paths);
    if (!moved) return std::unexpected(moved.error());
    // The trashed count includes paths that were already gone and empty paths, since
    // move_paths_to_trash counts those as handled.
    report.files_trashed = moved->handled;
    for (auto& f : moved->failures) failures.push_back(std::move(f));

    // Matching is by path text, so every target sharing a refused path keeps its row.
    std::unordered_set<std::string> refused;
    for (const auto& f : failures) refused.insert(f.path);
    std::vector<StableId> keep_going;
    for (const auto& [id, abs] : targets) {
        // The report lists the file name taken from the relative path, not from the absolute one.
        if (!refused.empty() && refused.contains(abs)) report.files_failed.push_back(file_name_of(id.rel_path));
        else keep_going.push_back(id);
    }
    // Each refusal is logged, whether it came from the inside-volume check or from the Trash
    // itself.
    for (const auto& f : failures)
        log_file::log_line("diag", fmt::format("[{}] {}", texts::DELETE_LOG_AREA,
                                               fmt::format(fmt::runtime(texts::TRASH_FAILED_LINE), f.path, f.text)));
    return keep_going;
}

std::expected<DeleteReport, std::string> delete_blocking(const host::AppHandle& app, quarn_core::Repository& repo,
                                                         const std::vector<KeyPair>& keys,
                                                         const std::optional<std::string>& volume_id,
                                                         const std::optional<std::string>& dir, bool also_files) {
    // A volume id selects by folder, with a missing dir meaning the whole volume, and the keys are
    // then ignored. Otherwise each key pair becomes a StableId.
    auto found = volume_id ? repo.assets_abs_in_dir(*volume_id, dir.value_or(""))
                           : repo.assets_abs_by_keys([&] {
                                 std::vector<StableId> ids;
                                 ids.reserve(keys.size());
                                 for (const auto& [v, r] : keys) ids.push_back(StableId{v, r});
                                 return ids;
                             }());
    if (!found) return std::unexpected(found.error().display());
    const std::vector<AbsPathPair>& targets = *found;

    DeleteReport report;
    std::vector<StableId> doomed;
    if (also_files) {
        auto kept = trash_targets(app, repo, targets, report);
        if (!kept) return std::unexpected(kept.error());
        doomed = std::move(*kept);
    } else {
        // Without also_files, every found row is deleted and no file is touched.
        for (const auto& [id, abs] : targets) doomed.push_back(id);
    }
    auto deleted = repo.delete_asset_keys(doomed);
    if (!deleted) return std::unexpected(deleted.error().display());
    report.index_deleted = *deleted;

    // Import roots are dropped only for folder deletes where no file failed, so a folder that
    // still has rows keeps its root. The results of these removals are ignored.
    if (volume_id && report.files_failed.empty()) {
        const std::string folder = dir.value_or("");
        if (folder.empty()) (void)repo.delete_import_roots(*volume_id);
        else (void)repo.delete_import_root(*volume_id, folder);
    }
    return report;
}

}  // namespace

std::expected<DeleteReport, std::string> do_delete(const host::AppHandle& app, AppState& state,
                                                   std::vector<KeyPair> keys, std::optional<std::string> volume_id,
                                                   std::optional<std::string> dir, bool also_files) {
    auto repo = state.repo;
    // The app handle is copied in because delete_blocking calls run_on_main from this worker task.
    auto done = app.runtime().run_blocking([app, repo, keys = std::move(keys), volume_id = std::move(volume_id),
                                            dir = std::move(dir), also_files] {
        return delete_blocking(app, *repo, keys, volume_id, dir, also_files);
    });
    if (!done) return std::unexpected(fmt::format(fmt::runtime(texts::DELETE_TASK_FAILED), done.error()));
    // The inner error is already display text.
    if (!*done) return std::unexpected(done->error());
    catalog_roots_invalidate();
    return std::move(**done);
}

}  // namespace corvane_desktop
