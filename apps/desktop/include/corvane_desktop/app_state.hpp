// The one application state, its way into the audio thread, and the data folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/audio_bridge.hpp"
#include "corvane_desktop/channel.hpp"
#include "corvane_desktop/query_index_job.hpp"
#include "corvane_desktop/scan_session.hpp"
#include "corvane_desktop/sync.hpp"
#include "quarn_core/peaks_backfill.hpp"
#include "quarn_core/repository.hpp"

namespace quarn_core::translate {
struct ExtractCtx;
}

namespace corvane_desktop {

// Records owned by subsystems that are not built yet. Each owner replaces its line with an
// include of the real record; the slots below hold them by shared pointer, so a forward
// declaration is all they need meanwhile.
using PeakBackfillHandle = quarn_core::PeakBackfillHandle;
using ExtractCtx = quarn_core::translate::ExtractCtx;
struct TranslateSession;
struct ModelDownloadSession;

// "$XDG_DATA_HOME/Corvane", or "$HOME/.local/share/Corvane" when XDG_DATA_HOME is unset,
// empty or relative (the temporary folder stands in for an unset HOME); created if
// missing; never fails.
std::filesystem::path app_data_dir();

struct AppState {
    AppState(quarn_core::RepositoryPtr repo, std::shared_ptr<quarn_core::PeakStore> peaks, AudioBridge audio)
        : repo(std::move(repo)), peaks(std::move(peaks)), audio(std::move(audio)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    quarn_core::RepositoryPtr repo;
    std::shared_ptr<quarn_core::PeakStore> peaks;
    AudioBridge audio;
    // Job slots: empty while nothing of that kind runs.
    Mutex<std::shared_ptr<PeakBackfillHandle>> peak_backfill;
    Mutex<std::shared_ptr<ScanSession>> scan;
    // volume uuid -> (asset count when built, context)
    Mutex<std::map<std::string, std::pair<std::size_t, std::shared_ptr<const ExtractCtx>>>> extract_ctx;
    Mutex<std::shared_ptr<TranslateSession>> translate;
    Mutex<std::shared_ptr<ModelDownloadSession>> model_download;

    std::atomic<std::uint64_t> peak_backfill_run{0};
    std::atomic<bool> peak_backfill_stopped{false};
    std::atomic<bool> model_engine_ready{false};

    // Set by start-up; a session starts it. Last, so that it ends first.
    std::unique_ptr<QueryIndexJob> query_indexes;
};

}  // namespace corvane_desktop
