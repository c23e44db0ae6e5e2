/*
 * Serves waveform peaks from the peaks store, computing and storing one file's peaks on demand,
 * and drives the background backfill whose handle AppState keeps in a locked slot. start cancels
 * and replaces the handle, pause cancels it but keeps it for its counters, and stop and
 * clear_peaks cancel and drop it. peak_backfill_run rises on each start and clear and is reported
 * with the progress, and peak_backfill_stopped records that the slot was emptied by stop.
 */
#include "commands_peaks.hpp"

#include <memory>
#include <utility>

#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/thread.hpp"
#include "quarn_audio/peaks.hpp"
#include "quarn_core/playback.hpp"
#include "quarn_core/try.hpp"

namespace corvane_desktop::commands {

namespace {

// The bucket count for each computed peak set, used both on demand and by the backfill.
constexpr std::size_t kTargetBuckets = 1000;
constexpr std::uint64_t kThrottleMs = 40;
constexpr std::uint32_t kPageSize = 1000;

// The worker runs under the panic guard; it is never joined.
void start_worker(std::move_only_function<void()> body) {
    auto thread = Thread::spawn("", std::move(body));
    // A failed spawn panics instead of returning an error.
    if (!thread) panic("failed to spawn thread");
}

// Cancels and drops the held backfill, if any; answers whether there was one.
bool cancel_held(AppState& state) {
    auto slot = state.peak_backfill.lock();
    // With no handle there is nothing to cancel, so the answer is false.
    if (!*slot) return false;
    (*slot)->cancel();
    // reset drops only the slot's reference, and the shared handle lives on while anything else
    // holds it.
    slot->reset();
    return true;
}

}  // namespace

std::optional<PeakDto> get_peaks(const CommandContext& ctx, std::string volume_uuid, std::string rel_path) {
    auto data = ctx.state.peaks->get({std::move(volume_uuid), std::move(rel_path)});
    if (!data) return std::nullopt;
    return PeakDto::from(*data);
}

quarn_core::Result<PeakDto> ensure_peaks(const CommandContext& ctx, std::string volume_uuid, std::string rel_path) {
    const quarn_core::StableId id{std::move(volume_uuid), std::move(rel_path)};
    // A stored set is answered without opening the audio file.
    if (auto cached = ctx.state.peaks->get(id)) return PeakDto::from(*cached);
    auto path = QC_TRY(quarn_core::playback::resolve_playback_path(*ctx.state.repo, id));
    auto data = QC_TRY(quarn_audio::peaks::DecoderPeakComputer(kTargetBuckets).compute(path));
    // The computed set is answered only after it is stored, and a failed put returns its error.
    QC_CHECK(ctx.state.peaks->put(id, data));
    return PeakDto::from(data);
}

void start_backfill(const CommandContext& ctx, std::optional<std::string> volume,
                    std::optional<std::vector<std::string>> online_volumes) {
    AppState& state = ctx.state;
    // The previous run is cancelled first, so the slot never holds two runs.
    cancel_held(state);
    quarn_core::PeakBackfillOptions options;
    options.volume = std::move(volume);
    options.online_volumes = std::move(online_volumes);
    options.throttle_ms = kThrottleMs;
    options.page_size = kPageSize;
    auto handle = std::make_shared<PeakBackfillHandle>(quarn_core::peaks::spawn_backfill(
        state.repo, state.peaks, std::make_shared<quarn_audio::peaks::DecoderPeakComputer>(kTargetBuckets),
        std::move(options), start_worker));
    *state.peak_backfill.lock() = std::move(handle);
    // The new handle is in place before the run counter rises and the stopped flag clears.
    state.peak_backfill_run.fetch_add(1);
    state.peak_backfill_stopped.store(false);
}

void pause_backfill(const CommandContext& ctx) {
    // The handle stays: its counters remain readable, and `done` follows once the worker ends.
    auto slot = ctx.state.peak_backfill.lock();
    if (*slot) (*slot)->cancel();
}

void stop_backfill(const CommandContext& ctx) {
    if (cancel_held(ctx.state)) ctx.state.peak_backfill_stopped.store(true);
}

BackfillProgressDto backfill_progress(const CommandContext& ctx) {
    AppState& state = ctx.state;
    auto slot = state.peak_backfill.lock();
    // While a handle is held, stopped is always reported false.
    if (*slot) return BackfillProgressDto{(*slot)->progress(), state.peak_backfill_run.load(), false};
    quarn_core::PeakBackfillProgress idle;
    idle.done = true;
    // Without a handle, an idle progress with done set is answered, together with the stopped flag
    // as last stored.
    return BackfillProgressDto{std::move(idle), state.peak_backfill_run.load(), state.peak_backfill_stopped.load()};
}

void backfill_request_now(const CommandContext& ctx, std::string volume_uuid, std::string rel_path) {
    auto slot = ctx.state.peak_backfill.lock();
    // With no handle held, the request is dropped without an error.
    if (*slot) (*slot)->request_now({std::move(volume_uuid), std::move(rel_path)});
}

quarn_core::Result<std::uint64_t> clear_peaks(const CommandContext& ctx, std::optional<std::string> volume,
                                              std::optional<std::vector<std::string>> online_volumes) {
    // Cancelled first: whatever its worker still finishes is refused by the cleared store.
    cancel_held(ctx.state);
    const std::uint64_t removed = QC_TRY(ctx.state.peaks->clear_scoped(volume, online_volumes));
    // The run counter rises even when no backfill was held.
    ctx.state.peak_backfill_run.fetch_add(1);
    return removed;
}

}  // namespace corvane_desktop::commands
