/*
 * Opens what the application needs before any front door runs. That is the database and peak store
 * in the app data folder, the audio bridge on the preferred output device, and the query index job
 * on the same database path. Any failure panics with its reason, so a returned state always holds
 * the repository, the peaks and the audio bridge.
 */
#include <fmt/format.h>

#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/host/quit_signals.hpp"
#include "corvane_desktop/log_file.hpp"
#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/prefs.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "quarn_core/peaks.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace corvane_desktop::host {

std::unique_ptr<AppState> start_up() {
    // Installed first, so that a panic during the rest of start-up is reported through it.
    install_panic_hook();
    // Before any work of starting, so that a signal lets it finish.
    install_quit_signals();
    auto data_dir = app_data_dir();

    auto repo = quarn_core::SqliteRepository::open(
        data_dir / "quarn.db", [](std::string_view line) { log_file::log_line("diag", line); });
    if (!repo) panic(fmt::format("{}: {}", DB_OPEN_FAILED, repo.error().debug()));

    auto peaks = quarn_core::PeakStore::open(data_dir / "quarn.peaks");
    if (!peaks) panic(fmt::format("{}: {}", PEAKS_OPEN_FAILED, peaks.error().debug()));

    // Only the output device matters at start-up: the audio thread opens it.
    prefs::Prefs prefs = prefs::load_prefs();
    auto audio = AudioBridge::spawn(prefs.output_device);
    if (!audio) panic(fmt::format("{}: {}", AUDIO_THREAD_FAILED, audio.error()));

    auto state = std::make_unique<AppState>(std::move(*repo), std::move(*peaks), std::move(*audio));
    state->query_indexes = std::make_unique<QueryIndexJob>(data_dir / "quarn.db");
    return state;
}

}  // namespace corvane_desktop::host
