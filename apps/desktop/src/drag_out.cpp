/*
 * Starts a native drag of files from the app window and can delete rendered files from the scratch
 * folder afterwards. drag_out checks its paths and the window, then posts a job to the main thread
 * that starts the drag. The outcome arrives later as a DRAG_FINISHED_EVENT carrying a
 * DragFinishedDto, sent either from the drag's end callback or after a failed start. drop_cleanup
 * removes one file only when its resolved folder lies under the scratch folder, and
 * resolve_asset_paths turns (volume, relative) keys into the paths to drag.
 */
#include "corvane_desktop/drag_out.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/fill_text.hpp"
#include "corvane_desktop/handoff_texts.hpp"
#include "corvane_desktop/pt_texts.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "quarn_core/fd_io.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/playback.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_drop/drag.hpp"

namespace corvane_desktop::drag_out {

namespace fs = std::filesystem;
namespace texts = handoff_texts;

namespace {

// Compares whole path components, not characters: with root /s/r, both /s/r/x and /s/r itself
// pass, but /s/rx fails because its component rx differs from r.
bool is_within(const fs::path& folder, const fs::path& root) {
    auto [r, f] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    return r == root.end();
}

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

Json to_json(const DragFinishedDto& dto) {
    Json j = Json::object();
    j["dropped"] = dto.dropped;
    j["filePath"] = dto.file_path;
    j["cleaned"] = dto.cleaned;
    j["error"] = dto.error;
    return j;
}

fs::path scratch_dir() { return app_data_dir() / pt_texts::SCRATCH_DIR; }

// Gives true when the file was removed, and false when nothing was there at the stat or by the
// time of the unlink. stat follows links, so a link to a regular file passes the type check, yet
// only the link's own name is removed.
std::expected<bool, std::string> drop_cleanup(const std::string& path) {
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return std::unexpected(fill_text(texts::CLEANUP_NOT_FILE, path));

    // The entry's own folder decides, not where a link leads; the entry is then removed
    // through that resolved folder, so what goes is the name that was checked.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // The parent is resolved only when absolute succeeded. Both sides are made canonical, so a
    // link or .. in either path cannot place an outside folder under the scratch root.
    fs::path folder = ec ? fs::path() : fs::canonical(absolute.parent_path(), ec);
    const fs::path root = fs::canonical(scratch_dir(), ec);
    const fs::path name = absolute.filename();
    if (ec || folder.empty() || name.empty() || !is_within(folder, root))
        return std::unexpected(fill_text(texts::CLEANUP_NOT_RENDER, path));

    // O_PATH opens the folder only as an anchor for unlinkat, not for reading.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return std::unexpected(fill_text(texts::CLEANUP_FAILED, quarn_core::io_error_text(quarn_core::fd_io::last_error())));
    const int rc = ::unlinkat(dir, name.c_str(), 0);
    // errno is saved before close, because close may overwrite it.
    const int err = errno;
    ::close(dir);
    if (rc != 0) {
        if (err == ENOENT) return false;  // gone meanwhile
        return std::unexpected(
            fill_text(texts::CLEANUP_FAILED, quarn_core::io_error_text(std::error_code(err, std::system_category()))));
    }
    return true;
}

// Stops at the first file that fails or is already gone, which leaves the later files in place;
// gives true only when every file was removed.
bool cleanup_files(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        auto removed = drop_cleanup(p);
        if (!removed || !*removed) return false;
    }
    return true;
}

std::expected<void, std::string> drag_out(const host::AppHandle& app, std::vector<std::string> paths,
                                          std::vector<std::uint8_t> preview, bool cleanup_on_cancel) {
    if (paths.empty()) return std::unexpected(std::string(texts::DRAG_NO_FILES));
    for (const auto& p : paths) {
        struct ::stat st{};
        if (::stat(p.c_str(), &st) != 0) return std::unexpected(fill_text(texts::DRAG_FILE_MISSING, p));
    }
    if (!app.main_window()) return std::unexpected(std::string(texts::DRAG_NO_WINDOW));
    std::string file_path = joined(paths);

    std::optional<std::vector<std::uint8_t>> image;
    if (!preview.empty()) image = std::move(preview);
    auto job = [app, file_path, paths = std::move(paths), image = std::move(image), cleanup_on_cancel]() mutable {
        // The window is looked up again because it may have closed since the check in drag_out; a
        // null window reaches start_file_drag as a null drag source.
        host::MainWindow* window = app.main_window();
        auto on_end = [app, file_path, cleanup_on_cancel, paths](bool cancelled) {
            DragFinishedDto dto;
            dto.dropped = !cancelled;
            dto.file_path = file_path;
            // Files are cleaned only on cancel and only when asked; a completed drop leaves them
            // for the receiver.
            dto.cleaned = cancelled && cleanup_on_cancel && cleanup_files(paths);
            app.emit(texts::DRAG_FINISHED_EVENT, to_json(dto));
        };
        auto started = quarn_drop::drag::start_file_drag(window ? window->drag_source() : nullptr, paths,
                                                         std::move(image), std::move(on_end));
        if (!started) {
            DragFinishedDto dto;
            dto.file_path = file_path;
            dto.error = started.error().display();
            app.emit(texts::DRAG_FINISHED_EVENT, to_json(dto));
        }
    };
    // Success here only means the job was queued; the drag's outcome comes later through the
    // event.
    if (!app.main_thread().post(std::move(job)))
        return std::unexpected(fill_text(texts::DRAG_NOT_POSTED, MAIN_THREAD_GONE));
    return {};
}

std::expected<std::vector<std::string>, std::string> resolve_asset_paths(quarn_core::Repository& repo,
                                                                         const std::vector<KeyPair>& assets) {
    if (assets.empty()) return std::unexpected(std::string(texts::NO_ASSETS));
    std::vector<std::string> out;
    out.reserve(assets.size());
    for (const auto& [volume, rel] : assets) {
        // The first key that cannot be resolved ends the whole call, and its relative part goes
        // into the message.
        auto path = quarn_core::playback::resolve_playback_path(repo, quarn_core::StableId{volume, rel});
        if (!path) return std::unexpected(fill_text(texts::ASSET_UNREADABLE, rel, path.error().display()));
        out.push_back(quarn_core::utf8::sanitize(path->string()));
    }
    return out;
}

}  // namespace corvane_desktop::drag_out
