// The peak backfill: one worker thread that walks the catalogue (all of it, one volume or a
// list of volumes) page by page, computes the peaks of every file that has none yet, stores
// them, and publishes counters that the front end polls. Single files can be pushed ahead
// of everything else while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/model.hpp"
#include "quarn_core/peaks.hpp"
#include "quarn_core/repository.hpp"

namespace quarn_core {

struct PeakBackfillOptions {
    std::optional<std::uint64_t> limit;  // the run ends once this many peaks were computed
    // The scope: the volume when given; else the listed volumes (empty: none); else all.
    std::optional<std::string> volume;
    OptionalList online_volumes;
    std::uint64_t throttle_ms = 0;  // pause after each file that was not already cached
    std::uint32_t page_size = 1000;  // 0 counts as 1
};

struct PeakBackfillProgress {
    std::optional<std::string> last_error;  // newest error counted in `errors`
    std::optional<StableId> current;        // the asset taken up last
    std::uint64_t computed = 0;
    std::uint64_t skipped = 0;  // already cached when taken up
    std::uint64_t errors = 0;
    std::uint64_t offline = 0;  // volume not registered, offline or not mounted
    std::uint64_t missing = 0;  // file does not exist
    bool done = false;          // the worker has ended

    bool operator==(const PeakBackfillProgress&) const = default;
};

struct PeakBackfillStats {
    std::uint64_t computed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t errors = 0;
    std::uint64_t offline = 0;
    std::uint64_t missing = 0;

    bool operator==(const PeakBackfillStats&) const = default;
};

// Assets asked for at once, first in first out.
class PeakPriorityQueue {
public:
    void request(StableId id);
    std::optional<StableId> take_oldest();

private:
    std::mutex mu_;
    std::deque<StableId> queue_;
};

// Receives the worker's progress; false asks the worker to stop.
class PeakBackfillObserver {
public:
    virtual ~PeakBackfillObserver() = default;
    virtual bool on_progress(const PeakBackfillProgress& progress) = 0;
};

// The progress of one run, shared by its worker and the application.
struct SharedPeakProgress {
    std::mutex mu;
    PeakBackfillProgress progress;
};

// Copies each report into the shared record; never asks to stop.
class SharedObserver : public PeakBackfillObserver {
public:
    explicit SharedObserver(std::shared_ptr<SharedPeakProgress> shared) : shared_(std::move(shared)) {}
    bool on_progress(const PeakBackfillProgress& progress) override;

private:
    std::shared_ptr<SharedPeakProgress> shared_;
};

// What the application keeps of a running backfill. Its worker is never joined: dropping
// the handle leaves the worker to end once it sees its cancel flag or runs out of work.
class PeakBackfillHandle {
public:
    PeakBackfillHandle(std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<PeakPriorityQueue> queue,
                       std::shared_ptr<SharedPeakProgress> progress)
        : cancel_(std::move(cancel)), queue_(std::move(queue)), progress_(std::move(progress)) {}

    void request_now(StableId id) { queue_->request(std::move(id)); }
    // The worker ends after the asset it is working on.
    void cancel() { cancel_->store(true); }
    PeakBackfillProgress progress() const;

private:
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<PeakPriorityQueue> queue_;
    std::shared_ptr<SharedPeakProgress> progress_;
};

using PeakComputerPtr = std::shared_ptr<const PeakComputer>;

namespace peaks {

// Starts a thread for the worker. Tests and benchmarks use a plain detached thread; the
// application passes one that runs the body under its panic guard. Throws when no thread
// can be started.
using ThreadStarter = std::function<void(std::move_only_function<void()> body)>;
void start_detached_thread(std::move_only_function<void()> body);

// Starts the worker over a new cancel flag, queue and progress record; the record's `done`
// is set when the worker ends, however it ends.
PeakBackfillHandle spawn_backfill(RepositoryPtr repo, PeakStorePtr store, PeakComputerPtr computer,
                                  PeakBackfillOptions options, const ThreadStarter& start = start_detached_thread);

// The worker itself, on the calling thread. Fails only when a catalogue page cannot be
// read; that error is also left in `last_error`. Peaks computed before a clear of the store
// are never stored after it.
Result<PeakBackfillStats> backfill_peaks(Repository& repo, PeakStore& store, const PeakComputer& computer,
                                         const PeakBackfillOptions& options, PeakPriorityQueue& queue,
                                         PeakBackfillObserver& observer, std::atomic<bool>& cancel);

}  // namespace peaks

}  // namespace quarn_core
