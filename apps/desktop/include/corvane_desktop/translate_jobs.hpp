// The translation subsystem's background work as the application state holds it: the
// translation job over the catalogue and the model download, each a session shared between
// its slot in AppState and its thread, with a progress record behind its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_desktop/json.hpp"
#include "corvane_desktop/sync.hpp"
#include "corvane_desktop/translate_engine.hpp"
#include "quarn_core/repository.hpp"

namespace corvane_desktop {

// The events of the two kinds of background work.
inline constexpr std::string_view TRANSLATE_PROGRESS = "translate-progress";
inline constexpr std::string_view TRANSLATE_ERROR = "translate-error";
inline constexpr std::string_view TRANSLATE_DONE = "translate-done";
inline constexpr std::string_view MODEL_DOWNLOAD_PROGRESS = "model-download-progress";
inline constexpr std::string_view MODEL_DOWNLOAD_ERROR = "model-download-error";
inline constexpr std::string_view MODEL_DOWNLOAD_DONE = "model-download-done";

struct TranslateProgress {
    std::uint64_t total = 0;
    std::uint64_t scanned = 0;
    std::uint64_t translated = 0;
    std::uint64_t skipped_locked = 0;
    std::uint64_t no_source = 0;
    std::uint64_t no_dict = 0;
    bool done = false;
    bool aborted = false;
    std::string mode;
    std::string engine;

    bool operator==(const TranslateProgress&) const = default;
};
void to_json(Json& j, const TranslateProgress& p);

struct TranslateSession {
    struct State {
        TranslateProgress progress;
        // Set once a newer job has replaced this one: its events are no longer sent.
        bool muted = false;
    };
    std::atomic<bool> cancel{false};
    Mutex<State> state;
};

struct ModelDownloadProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    bool done = false;
    bool cancelled = false;
    std::optional<std::string> error;

    bool operator==(const ModelDownloadProgress&) const = default;
};
void to_json(Json& j, const ModelDownloadProgress& p);

struct ModelDownloadSession {
    std::atomic<bool> cancel{false};
    Mutex<ModelDownloadProgress> progress;
};

// The body of the download thread: runs the download and reports it through the session
// and the events.
void run_model_download(const host::AppHandle& app, const std::shared_ptr<ModelDownloadSession>& session,
                        const std::filesystem::path& models_dir, const translate_engine::DownloadOptions& options);

// The body of the translation job thread.
struct TranslateJobArgs {
    std::string mode;
    std::string engine;
    std::optional<std::string> volume;
    std::optional<std::string> dir;
    std::optional<std::string> target;
    std::optional<std::vector<std::string>> online;
};
void run_translate_loop(const quarn_core::RepositoryPtr& repo, const host::AppHandle& app,
                        const std::shared_ptr<TranslateSession>& session, const TranslateJobArgs& args);

}  // namespace corvane_desktop
