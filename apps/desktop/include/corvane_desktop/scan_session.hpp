// Scan sessions: folders chosen by the user are scanned in the background on the thread
// "corvane-scan" while the front end polls the progress. One session at a time lives in
// AppState.scan; it stays there after the scan has ended until the next start replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/json.hpp"
#include "corvane_desktop/sync.hpp"
#include "corvane_desktop/thread.hpp"
#include "quarn_core/repository.hpp"
#include "quarn_core/scanner.hpp"

namespace corvane_desktop {

struct AppState;

struct ScanSession {
    std::shared_ptr<Mutex<quarn_core::scanner::ScanProgress>> progress;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<bool>> done;
    std::uint64_t total = 0;      // audio files counted when the scan started
    std::int64_t started_ms = 0;  // milliseconds since the Unix epoch
};

// The seven counters; JSON keys scanned, indexed, skipped, errors, empty, unreadable,
// duplicates.
struct ScanStatsDto {
    quarn_core::scanner::ScanStats stats;
};
void to_json(Json& j, const ScanStatsDto& d);

struct ScanProgressDto {
    bool running = false;
    std::uint64_t total = 0;
    quarn_core::scanner::ScanStats stats;
    std::optional<std::string> current;  // the last path component
    std::optional<std::uint64_t> eta_ms;
    std::int64_t elapsed_ms = 0;
    bool done = false;
    bool cancelled = false;

    bool operator==(const ScanProgressDto&) const = default;
};
void to_json(Json& j, const ScanProgressDto& d);

// Publishes the progress of a run over several folders: the counters of the finished
// folders plus those of the folder being scanned.
class ShareObserver final : public quarn_core::scanner::ScanObserver {
public:
    ShareObserver(std::shared_ptr<Mutex<quarn_core::scanner::ScanProgress>> shared,
                  std::shared_ptr<std::atomic<bool>> cancel)
        : shared_(std::move(shared)), cancel_(std::move(cancel)) {}

    bool on_progress(const quarn_core::scanner::ScanProgress& progress) override;
    void begin_folder() { last_ = {}; }
    void end_folder();

private:
    quarn_core::scanner::ScanProgress base_, last_;
    std::shared_ptr<Mutex<quarn_core::scanner::ScanProgress>> shared_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// The estimate of the remaining time; nothing when done, without a total, once the total is
// reached or without a rate yet (the first second).
std::optional<std::uint64_t> scan_eta_ms(std::uint64_t total, std::uint64_t scanned, std::int64_t elapsed_ms, bool done);

// The work of the scan thread: each folder under its disk's volume, recorded as an import
// root and scanned; `observer` publishes, `cancel` stops between files and folders.
void run_scan(quarn_core::Repository& repo, const std::vector<std::filesystem::path>& folders,
              const quarn_core::scanner::MetadataProbe& probe, ShareObserver& observer,
              quarn_core::scanner::CancelFlag& cancel);

using ThreadSpawner =
    std::function<std::expected<Thread, std::string>(std::string name, std::move_only_function<void()> body)>;

// Checks the folders, counts their audio files, records a new session and starts the scan
// thread; answers the count. The error is the text to show.
std::expected<std::uint64_t, std::string> start_scan(AppState& state, const std::vector<std::string>& paths,
                                                     const ThreadSpawner& spawn = {});
ScanProgressDto scan_progress(AppState& state, std::int64_t now_ms);
void cancel_scan(AppState& state);
// Returns once no session is running: the one-shot front door must not end the process
// under a scan it started.
void wait_for_scan_end(AppState& state);

}  // namespace corvane_desktop
