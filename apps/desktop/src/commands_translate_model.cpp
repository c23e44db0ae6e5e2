// The model file's commands, its background download, and the choice of engine for one
// translation request (installing the model translator the first time it is usable).
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "commands_translate.hpp"
#include "corvane_desktop/prefs.hpp"
#include "corvane_desktop/thread.hpp"
#include "quarn_core/translate.hpp"
#include "quarn_core/translate_texts.hpp"

namespace corvane_desktop {

namespace te = translate_engine;
namespace texts = quarn_core::translate::texts;

void to_json(Json& j, const ModelDownloadProgress& p) {
    j = Json::object();
    j["downloaded"] = p.downloaded;
    j["total"] = p.total;
    j["done"] = p.done;
    j["cancelled"] = p.cancelled;
    j["error"] = p.error;
}

// An unreadable preference store or a missing key gives "dict"; the first "transEngine" entry
// decides.
std::string pref_engine(quarn_core::Repository& repo) {
    auto prefs = repo.prefs_all();
    if (!prefs) return "dict";
    for (const auto& [key, value] : *prefs)
        if (key == "transEngine") return value == "model" ? "model" : "dict";
    return "dict";
}

namespace {
// The model commands may run off the main thread, so installation is serialised here.
std::mutex install_mu;
}  // namespace

// Double-checked: the flag is read without the lock for the common case, then again under
// install_mu so two callers cannot both start a translator.
bool ensure_model_engine_with(AppState& state, const te::ModelConfig& config) {
    if (state.model_engine_ready.load()) return true;
    std::lock_guard lock(install_mu);
    if (state.model_engine_ready.load()) return true;
    // Anything but a Ready model leaves the flag false, so a later call tries again.
    if (te::model_status(config).status.kind != te::ModelStatus::Kind::Ready) return false;
    auto engine = te::TranslationEngine::try_start(config);
    if (!engine) return false;
    // Replaces the process-wide default translator used by the translation code.
    quarn_core::translate::set_default_translator(std::move(engine));
    state.model_engine_ready.store(true);
    return true;
}

// The early check avoids building the model configuration once the translator is installed.
bool ensure_model_engine(AppState& state) {
    if (state.model_engine_ready.load()) return true;
    return ensure_model_engine_with(state, te::model_config());
}

// An explicit engine overrides the preference. Example: engine absent, preference "model", model
// not downloaded gives "dict".
std::string resolve_engine(AppState& state, const OptText& engine) {
    const std::string requested = engine ? *engine : pref_engine(*state.repo);
    if (requested != "model") return "dict";
    return ensure_model_engine(state) ? "model" : "dict";
}

// Unlike ensure_model_engine_with, it neither checks the model status nor the ready flag; a failed
// start is the only way to answer ENGINE_DISABLED.
std::string install_model_translator(AppState& state) {
    std::lock_guard lock(install_mu);
    auto engine = te::TranslationEngine::try_start(te::model_config());
    if (!engine) return std::string(texts::ENGINE_DISABLED);
    quarn_core::translate::set_default_translator(std::move(engine));
    state.model_engine_ready.store(true);
    return std::string(texts::ENGINE_ENABLED);
}

void run_model_download(const host::AppHandle& app, const std::shared_ptr<ModelDownloadSession>& session,
                        const std::filesystem::path& models_dir, const te::DownloadOptions& options) {
    // The first callback is polled for cancellation; the second updates the shared record under
    // its lock and emits it on every progress step.
    auto result = te::download_model(
        models_dir, [&] { return session->cancel.load(); },
        [&](std::uint64_t downloaded, std::uint64_t total) {
            auto p = session->progress.lock();
            p->downloaded = downloaded;
            p->total = total;
            app.emit(MODEL_DOWNLOAD_PROGRESS, Json(*p));
        },
        options);
    auto p = session->progress.lock();
    p->done = true;
    // Three outcomes: an error text, true for a cancelled download, false for a finished one.
    if (!result) {
        p->error = result.error();
        app.emit(MODEL_DOWNLOAD_ERROR, Json(result.error()));
        app.emit(MODEL_DOWNLOAD_DONE, Json(*p));
    } else if (*result) {
        p->cancelled = true;
        app.emit(MODEL_DOWNLOAD_DONE, Json(*p));
    } else {
        // A finished download reports downloaded equal to total; an unknown total (0) is left as
        // it was.
        if (p->total != 0) p->downloaded = p->total;
        app.emit(MODEL_DOWNLOAD_PROGRESS, Json(*p));
        app.emit(MODEL_DOWNLOAD_DONE, Json(*p));
    }
}

namespace commands {

te::ModelInfo translation_model_status(const CommandContext&) { return te::model_status(te::model_config()); }

std::expected<void, std::string> delete_translation_model(const CommandContext&) {
    return te::delete_model(te::model_config());
}

// A download still in progress makes this call return without effect; a finished one is replaced
// by the new session, which is stored only after its thread is spawned.
void download_translation_model(const CommandContext& ctx) {
    {
        auto slot = ctx.state.model_download.lock();
        if (*slot && !(*slot)->progress.lock()->done) return;
    }
    // The folder of this download, whatever the preference says later.
    const std::filesystem::path models_dir = te::model_config().models_dir;
    auto session = std::make_shared<ModelDownloadSession>();
    const host::AppHandle app = ctx.app;
    // The folder is captured by value, so changing the models folder later does not move a running
    // download.
    auto thread = Thread::spawn("", [app, session, models_dir] {
        run_model_download(app, session, models_dir, te::DownloadOptions{});
    });
    if (thread) {
        thread->detach();
    } else {
        // A thread that cannot be made ends the session at once with done and an error set.
        auto p = session->progress.lock();
        p->done = true;
        p->error = fmt::format(fmt::runtime(texts::DOWNLOAD_THREAD_FAILED), thread.error());
        app.emit(MODEL_DOWNLOAD_ERROR, Json(*p->error));
        app.emit(MODEL_DOWNLOAD_DONE, Json(*p));
    }
    *ctx.state.model_download.lock() = std::move(session);
}

// Only raises the flag; run_model_download's cancel callback reports it to the downloader.
void cancel_translation_model_download(const CommandContext& ctx) {
    auto slot = ctx.state.model_download.lock();
    if (*slot) (*slot)->cancel.store(true);
}

ModelDownloadProgress translation_model_download_progress(const CommandContext& ctx) {
    auto slot = ctx.state.model_download.lock();
    // With no download ever started the answer is done, not cancelled, with no error.
    if (!*slot) return ModelDownloadProgress{0, 0, true, false, std::nullopt};
    return *(*slot)->progress.lock();
}

// The folder is created before the preference is saved, so a creation failure leaves the stored
// preference unchanged.
std::expected<void, std::string> set_translation_models_dir(const CommandContext&, std::string dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    prefs::Prefs p = prefs::load_prefs();
    p.models_dir = std::move(dir);
    return prefs::save_prefs(p);
}

}  // namespace commands

}  // namespace corvane_desktop
