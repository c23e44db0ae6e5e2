/*
 * Fills a peak store in the background for assets it lacks. backfill_peaks lists the repository's
 * assets a page at a time and computes and stores peaks for each one not yet stored, working
 * queued requests ahead of the listing. spawn_backfill shares a cancel flag, that queue and a
 * progress record between the running body and the handle it returns. The observer copies each
 * report into the record under its mutex, and the handle reads it back the same way.
 */
#include "quarn_core/peaks_backfill.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "quarn_core/peaks_texts.hpp"
#include "quarn_core/playback.hpp"

namespace quarn_core {

// Appended at the back and taken from the front; backfill_peaks pushes each taken id to its own
// front, so requests A then B leave B ahead of A.
void PeakPriorityQueue::request(StableId id) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(id));
}

std::optional<StableId> PeakPriorityQueue::take_oldest() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    StableId id = std::move(queue_.front());
    queue_.pop_front();
    return id;
}

// Always answers true, so this observer never stops the run; only the shared cancel flag does.
bool SharedObserver::on_progress(const PeakBackfillProgress& progress) {
    std::lock_guard lock(shared_->mu);
    shared_->progress = progress;
    return true;
}

PeakBackfillProgress PeakBackfillHandle::progress() const {
    std::lock_guard lock(progress_->mu);
    return progress_->progress;
}

namespace peaks {

namespace {

PeakBackfillStats stats_of(const PeakBackfillProgress& p) {
    return PeakBackfillStats{p.computed, p.skipped, p.errors, p.offline, p.missing};
}

void count_error(PeakBackfillProgress& p, std::string text) {
    ++p.errors;
    p.last_error = std::move(text);
}

// Locates, computes and stores one asset's peaks, counting the outcome. Answers false when
// the store was cleared since `generation`: this run's work is stale then.
bool compute_one(Repository& repo, PeakStore& store, const PeakComputer& computer, const StableId& id,
                 std::uint64_t generation, PeakBackfillProgress& p) {
    auto path = playback::resolve_playback_path(repo, id);
    if (!path) {
        const auto kind = path.error().kind();
        // An unreachable volume or an absent asset counts as offline, not as an error.
        if (kind == Error::Kind::Volume || kind == Error::Kind::NotFound) ++p.offline;
        else count_error(p, path.error().display());
        return true;
    }
    auto data = computer.compute(*path);
    if (!data) {
        // A file the computer cannot find counts as missing.
        if (data.error().kind() == Error::Kind::NotFound) ++p.missing;
        else count_error(p, data.error().display());
        return true;
    }
    auto stored = store.put_unless_cleared(id, *data, generation);
    if (!stored) {
        count_error(p, fmt::format(fmt::runtime(BACKFILL_PUT_FAILED), stored.error().display()));
        return true;
    }
    // False means a clear happened since the run began; nothing was written, and the caller then
    // stops the run.
    if (!*stored) return false;
    ++p.computed;
    return true;
}

}  // namespace

void start_detached_thread(std::move_only_function<void()> body) { std::thread(std::move(body)).detach(); }

Result<PeakBackfillStats> backfill_peaks(Repository& repo, PeakStore& store, const PeakComputer& computer,
                                         const PeakBackfillOptions& options, PeakPriorityQueue& queue,
                                         PeakBackfillObserver& observer, std::atomic<bool>& cancel) {
    // Read before the cancel flag: a clear sets the flag before it clears, so a run that
    // starts after a clear sees the flag, and one that started before has the older count.
    const std::uint64_t generation = store.clear_generation();
    PeakBackfillProgress p;
    if (cancel.load()) {
        observer.on_progress(p);
        return PeakBackfillStats{};
    }

    std::deque<StableId> pending;
    std::uint32_t offset = 0;
    bool exhausted = false;
    const std::uint32_t page_size = std::max<std::uint32_t>(options.page_size, 1);
    auto report = [&] {
        // An observer that answers false cancels the run; the flag is checked at the end of each
        // pass.
        if (!observer.on_progress(p)) cancel.store(true);
    };

    for (;;) {
        // The limit counts computed peaks only; skipped and failed ids do not use it up.
        if (options.limit && p.computed >= *options.limit) break;

        // Each request goes to the front, so the newest is worked first.
        while (auto requested = queue.take_oldest())
            if (!store.contains(*requested)) pending.push_front(std::move(*requested));

        if (pending.empty()) {
            // Ends only after a listing came back empty and no requested ids are waiting.
            if (exhausted) break;
            auto rows = repo.list_assets(options.volume, page_size, offset, options.online_volumes);
            if (!rows) {
                // A listing failure goes into last_error without raising the error count, and it
                // ends the run with that error.
                p.last_error = rows.error().display();
                report();
                return std::unexpected(std::move(rows.error()));
            }
            exhausted = rows->empty();
            offset += static_cast<std::uint32_t>(rows->size());
            for (auto& row : *rows) pending.push_back(std::move(row.id));
        } else {
            StableId id = std::move(pending.front());
            pending.pop_front();
            p.current = id;
            // Checked again, since a listed id may already be stored, and a request may have been
            // stored after it was queued.
            if (store.contains(id)) {
                ++p.skipped;
                report();
            } else {
                if (!compute_one(repo, store, computer, id, generation, p)) cancel.store(true);
                report();
                // The pause follows computed ids only; skipped ones go on at once.
                if (options.throttle_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.throttle_ms));
            }
        }
        if (cancel.load()) break;
    }
    // A last report carries the final counts, also after a cancel.
    report();
    return stats_of(p);
}

PeakBackfillHandle spawn_backfill(RepositoryPtr repo, PeakStorePtr store, PeakComputerPtr computer,
                                  PeakBackfillOptions options, const ThreadStarter& start) {
    // Shared between the running body and the returned handle, so each stays alive while either
    // one holds it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto queue = std::make_shared<PeakPriorityQueue>();
    auto shared = std::make_shared<SharedPeakProgress>();
    start([repo = std::move(repo), store = std::move(store), computer = std::move(computer),
           options = std::move(options), cancel, queue, shared] {
        struct MarkDone {
            SharedPeakProgress& shared;
            // Runs when the body ends, however backfill_peaks returns, so done is set at the end
            // of every run.
            ~MarkDone() {
                std::lock_guard lock(shared.mu);
                shared.progress.done = true;
            }
        } mark{*shared};
        SharedObserver observer(shared);
        (void)backfill_peaks(*repo, *store, *computer, options, *queue, observer, *cancel);
    });
    return PeakBackfillHandle(std::move(cancel), std::move(queue), std::move(shared));
}

}  // namespace peaks

}  // namespace quarn_core
