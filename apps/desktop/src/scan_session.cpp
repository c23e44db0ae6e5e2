/*
 * Runs folder scans on a detached thread and reports their progress. start_scan checks and
 * normalizes the folders, counts their audio files, publishes a new ScanSession in the app state
 * and starts a thread running run_scan. run_scan resolves each folder's volume, records its import
 * root and scans it through a ShareObserver. The observer writes running counters into the
 * session's shared progress and returns the cancel flag to the scanner. scan_progress builds a
 * snapshot from that progress and the done and cancel flags, including elapsed time and an
 * estimate.
 */
#include "corvane_desktop/scan_session.hpp"

#include <cstdio>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/volume_rows.hpp"
#include "quarn_audio/metadata.hpp"
#include "quarn_core/path_spelling.hpp"
#include "quarn_core/scan_texts.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/volume.hpp"

namespace corvane_desktop {

namespace fs = std::filesystem;
namespace scanner = quarn_core::scanner;
namespace volume = quarn_core::volume;
namespace texts = quarn_core::scan_texts;

namespace {

// The same counter names appear in both the flat progress and the nested stats objects.
void put_counters(Json& j, const scanner::ScanStats& s) {
    j["scanned"] = s.scanned;
    j["indexed"] = s.indexed;
    j["skipped"] = s.skipped;
    j["errors"] = s.errors;
    j["empty"] = s.empty;
    j["unreadable"] = s.unreadable;
    j["duplicates"] = s.duplicates;
}

// The volume a chosen folder is scanned under, per the rules of a disk first met.
std::optional<VolumeLookup> resolve_folder_volume(quarn_core::Repository& repo, const fs::path& folder,
                                                  const fs::path& root) {
    const auto identity = *volume::detect_volume_identity(root);
    // An existing volume whose mount encloses the folder wins, keeping its own id and mount; only
    // the label comes from the detected identity.
    if (auto enclosing = repo.find_enclosing_volume(folder.native()); enclosing && *enclosing)
        return VolumeLookup{(*enclosing)->first, (*enclosing)->second, identity.name};

    const std::string id = identity.id_or_fallback();
    // A fallback id is not stable, so a volume already recorded at this mount is reused before a
    // new one is claimed.
    if (id.starts_with(volume::FALLBACK_PREFIX)) {
        if (auto found = find_volume_by_mount(repo, root)) return found;
        auto claimed = claim_and_upsert_volume(repo, identity, root);
        if (!claimed) return std::nullopt;
        return VolumeLookup{*claimed, root.native(), identity.name};
    }
    auto claimed = claim_and_upsert_volume(repo, identity, root);
    if (!claimed) return std::nullopt;
    // Older rows of this disk at the same mount point (a name-based id from before its UUID
    // could be read, a placeholder) move into it; another disk's row, with a real id of its
    // own, never does.
    if (auto rows = repo.list_volumes()) {
        const std::string_view here = volume::trim_trailing_slashes(root.native());
        for (const auto& v : *rows) {
            // Skips the claimed row itself, rows with no mount, and rows mounted elsewhere.
            // Trailing slashes are trimmed before comparing, so "/mnt/d/" matches "/mnt/d".
            if (v.uuid == *claimed || !v.mount_point || volume::trim_trailing_slashes(*v.mount_point) != here) continue;
            if (v.uuid.starts_with(volume::FALLBACK_PREFIX) || v.uuid.starts_with(volume::MANUAL_PREFIX))
                (void)repo.absorb_volume(v.uuid, *claimed, "");
        }
    }
    return VolumeLookup{*claimed, root.native(), identity.name};
}

// Sets the done flag however the thread ends, a panic included, so that a failed run never
// keeps later scans out.
struct DoneOnExit {
    // The flag is shared with the session, so pollers see the end of the run.
    std::shared_ptr<std::atomic<bool>> done;
    ~DoneOnExit() { done->store(true); }
};

}  // namespace

void to_json(Json& j, const ScanStatsDto& d) {
    j = Json::object();
    put_counters(j, d.stats);
}

// counting is always false here, and the counters appear both at the top level and under stats.
void to_json(Json& j, const ScanProgressDto& d) {
    j = Json::object();
    j["counting"] = false;
    j["running"] = d.running;
    j["total"] = d.total;
    put_counters(j, d.stats);
    j["current"] = d.current;
    j["etaMs"] = d.eta_ms;
    j["elapsedMs"] = d.elapsed_ms;
    j["done"] = d.done;
    j["cancelled"] = d.cancelled;
    j["stats"] = ScanStatsDto{d.stats};
}

// Shared stats equal the totals of finished folders (base_) plus this folder's running stats.
// Returning false asks the scanner to stop once the cancel flag is set.
bool ShareObserver::on_progress(const scanner::ScanProgress& progress) {
    last_ = progress;
    {
        auto shared = shared_->lock();
        shared->current = progress.current;
        shared->stats = base_.stats;
        shared->stats += progress.stats;
    }
    return !cancel_->load();
}

// Folds this folder's final stats into base_, so the next folder's counts add to the sum. It must
// run after each scan_subdir.
void ShareObserver::end_folder() {
    base_.stats += last_.stats;
    base_.current = last_.current;
}

// For total 1000, scanned 250 and 5000 ms elapsed, the rate is 50 per second and the estimate is
// 750/50*1000 = 15000 ms. There is no estimate within the first second, with nothing scanned, when
// done, with a zero total, or once scanned reaches total.
std::optional<std::uint64_t> scan_eta_ms(std::uint64_t total, std::uint64_t scanned, std::int64_t elapsed_ms,
                                         bool done) {
    // Scanned is clamped to total, so extra files never make the remaining count negative.
    const std::uint64_t m = std::min(scanned, total);
    const double rate = elapsed_ms <= 1000 || scanned == 0 ? 0.0 : static_cast<double>(m) / (elapsed_ms / 1000.0);
    if (done || total == 0 || scanned >= total || !(rate > 0)) return std::nullopt;
    const double eta = static_cast<double>(total - m) / rate * 1000.0;
    // A very slow rate clamps to the largest uint64 value instead of overflowing the conversion.
    if (eta >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(eta);
}

void run_scan(quarn_core::Repository& repo, const std::vector<fs::path>& folders, const scanner::MetadataProbe& probe,
              ShareObserver& observer, scanner::CancelFlag& cancel) {
    // Volumes are cached per disk root for this run only.
    const scanner::ScanOptions options;
    std::map<fs::path, VolumeLookup> volume_of_root;
    for (const fs::path& folder : folders) {
        if (cancel.load()) break;
        const fs::path root = volume::disk_root_of(folder);
        auto known = volume_of_root.find(root);
        // A volume found by enclosure holds only part of the disk: another folder of the
        // same disk may lie outside it and is resolved afresh.
        if (known == volume_of_root.end() || !volume::relative_to(known->second.mount, folder)) {
            // A folder whose volume cannot be resolved is skipped; the run goes on with the next
            // one.
            auto resolved = resolve_folder_volume(repo, folder, root);
            if (!resolved) continue;
            known = volume_of_root.insert_or_assign(root, std::move(*resolved)).first;
        }
        const VolumeLookup& vol = known->second;
        const quarn_core::Volume row{vol.id, vol.label, vol.mount, true, volume::now_ms()};
        // If the volume row cannot be stored, the folder is skipped.
        if (!volume::upsert_seen_volume(repo, row)) continue;

        // The import root is recorded before scanning, and its count is refreshed after the scan,
        // even a failed one.
        const auto covering = record_import_root(repo, vol.id, rel_dir_from_disk_root(vol.mount, folder));
        observer.begin_folder();
        auto scanned = scanner::scan_subdir(repo, row, folder, &probe, options, observer, cancel);
        // A failed folder is reported on stderr, and the run continues.
        if (!scanned)
            fmt::print(stderr, fmt::runtime(texts::SUBDIR_SCAN_FAILED), quarn_core::utf8::sanitize(folder.native()),
                       scanned.error().display());
        if (covering) (void)repo.refresh_import_root_count(vol.id, *covering);
        observer.end_folder();
    }
}

// On success the result is the total audio file count found before the scan starts.
std::expected<std::uint64_t, std::string> start_scan(AppState& state, const std::vector<std::string>& paths,
                                                     const ThreadSpawner& spawn) {
    if (paths.empty()) return std::unexpected(std::string(texts::NO_FOLDER_CHOSEN));
    // Every path is checked before any state changes, so one bad path rejects the whole request.
    for (const auto& p : paths) {
        std::error_code ec;
        if (!fs::is_directory(p, ec)) return std::unexpected(fmt::format(fmt::runtime(texts::NOT_A_FOLDER), p));
    }
    // A scan counts as running while the slot holds a session that is not yet done.
    auto running = [&state] {
        auto slot = state.scan.lock();
        return *slot && !(*slot)->done->load();
    };
    if (running()) return std::unexpected(std::string(texts::SCAN_RUNNING));

    // One spelling per folder, so that "/a//x/" and "/a/x" give the same keys and import root.
    std::vector<fs::path> folders;
    folders.reserve(paths.size());
    for (const auto& p : paths) folders.push_back(quarn_core::path_spelling::normal_path(p));
    const scanner::ScanOptions options;
    std::uint64_t total = 0;
    // Counting runs on the calling thread before the scan thread starts.
    for (const auto& f : folders) total += scanner::count_audio_files(f, options);

    auto session = std::make_shared<ScanSession>();
    session->progress = std::make_shared<Mutex<scanner::ScanProgress>>();
    session->cancel = std::make_shared<std::atomic<bool>>(false);
    session->done = std::make_shared<std::atomic<bool>>(false);
    session->total = total;
    session->started_ms = volume::now_ms();
    *state.scan.lock() = session;

    // The thread captures the repository and the session's flags by shared pointer, so it does not
    // depend on the session staying in the slot.
    auto body = [repo = state.repo, folders = std::move(folders), progress = session->progress,
                 cancel = session->cancel, done = session->done] {
        DoneOnExit finish{done};
        static const quarn_audio::metadata::AudioFileProbe probe;
        ShareObserver observer(progress, cancel);
        run_scan(*repo, folders, probe, observer, *cancel);
    };
    // A spawner passed in replaces the default thread start.
    auto started = spawn ? spawn("corvane-scan", std::move(body)) : Thread::spawn("corvane-scan", std::move(body));
    if (!started) {
        // Nothing will ever finish this session: end it here, or no later scan could start.
        session->done->store(true);
        return std::unexpected(started.error());
    }
    // The thread is detached; its end is seen only through the done flag.
    started->detach();
    return total;
}

// With no session yet, the result is an empty snapshot. A finished session stays in the slot, so
// its last counts can still be read.
ScanProgressDto scan_progress(AppState& state, std::int64_t now_ms) {
    auto slot = state.scan.lock();
    ScanProgressDto dto;
    if (!*slot) return dto;
    const ScanSession& s = **slot;
    scanner::ScanProgress copy = *s.progress->lock();
    const std::int64_t elapsed = now_ms - s.started_ms;
    dto.done = s.done->load();
    dto.running = !dto.done;
    dto.cancelled = s.cancel->load();
    dto.total = s.total;
    dto.stats = copy.stats;
    // A wall clock that stepped back gives an elapsed time of 0, never a negative one.
    dto.elapsed_ms = std::max<std::int64_t>(0, elapsed);
    dto.eta_ms = scan_eta_ms(s.total, copy.stats.scanned, dto.elapsed_ms, dto.done);
    if (copy.current) {
        const fs::path name = copy.current->filename();
        // Only the file name is shown; a path with no file name part, such as a root, is shown
        // whole.
        dto.current = quarn_core::utf8::from_native(name.empty() ? copy.current->native() : name.native());
    }
    return dto;
}

// Does nothing when no scan has started.
void cancel_scan(AppState& state) {
    auto slot = state.scan.lock();
    if (*slot) (*slot)->cancel->store(true);
}

// Polls every 20 ms, releasing the slot lock before each sleep so other callers can read it.
void wait_for_scan_end(AppState& state) {
    while (true) {
        {
            auto slot = state.scan.lock();
            if (!*slot || (*slot)->done->load()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace corvane_desktop
