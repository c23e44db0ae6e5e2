// The background translation job: one thread walks a scope of the catalogue page by page,
// reporting through its session record and events; a new start replaces (and stops) the
// running one.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "commands_translate.hpp"
#include "corvane_desktop/thread.hpp"
#include "quarn_core/translate_texts.hpp"

namespace corvane_desktop {

namespace texts = quarn_core::translate::texts;

// Serialises the progress record with camelCase keys; this is the payload of every
// TRANSLATE_PROGRESS and TRANSLATE_DONE event the job sends.
void to_json(Json& j, const TranslateProgress& p) {
    j = Json::object();
    j["total"] = p.total;
    j["scanned"] = p.scanned;
    j["translated"] = p.translated;
    j["skippedLocked"] = p.skipped_locked;
    j["noSource"] = p.no_source;
    j["noDict"] = p.no_dict;
    j["done"] = p.done;
    j["aborted"] = p.aborted;
    j["mode"] = p.mode;
    j["engine"] = p.engine;
}

namespace {

// The cancel flag is read only between pages, so the small model page means a stop is noticed
// after at most 64 rows of model translation, while dictionary pages can be far larger.
constexpr std::uint64_t kModelPage = 64;
constexpr std::uint64_t kDictPage = 2000;
// How long a start waits for the job it replaces: 60 pauses of 50 ms.
constexpr int kReplaceWaits = 60;
// Together with kReplaceWaits this bounds the wait at 60 × 50 ms = 3 s.
constexpr std::chrono::milliseconds kReplacePause{50};

// Sends an event with the session's record unless a newer job has taken over. The caller
// holds the record's lock, so payloads are consistent snapshots.
void emit_record(const host::AppHandle& app, const TranslateSession::State& s, std::string_view event) {
    // muted is set by translate_start on a replaced session, so every event of an old job passes
    // through here (or through a muted check) to stay silent.
    if (!s.muted) app.emit(event, Json(s.progress));
}

}  // namespace

// Runs on its own detached thread until the scope is exhausted, a page fails or the session is
// cancelled; each exit sets done and sends a TRANSLATE_DONE event.
void run_translate_loop(const quarn_core::RepositoryPtr& repo, const host::AppHandle& app,
                        const std::shared_ptr<TranslateSession>& session, const TranslateJobArgs& args) {
    const std::uint64_t page_size = args.engine == "model" ? kModelPage : kDictPage;
    auto estimate = repo->translate_estimate(args.mode, args.volume, args.dir, args.online);
    {
        auto s = session->state.lock();
        // A failed estimate does not stop the job; the total just reads 0.
        s->progress.total = estimate ? *estimate : 0;
        emit_record(app, *s, TRANSLATE_PROGRESS);
    }
    // The cursor is passed as after_rowid; each page moves it to that page's last_rowid.
    std::int64_t cursor = 0;
    for (;;) {
        // Checked before each page, so a page already being read always finishes; a cancelled job
        // ends with both done and aborted set.
        if (session->cancel.load()) {
            auto s = session->state.lock();
            s->progress.done = true;
            s->progress.aborted = true;
            emit_record(app, *s, TRANSLATE_PROGRESS);
            emit_record(app, *s, TRANSLATE_DONE);
            return;
        }
        auto page = repo->translate_batch(cursor, page_size, args.mode, args.engine, args.volume, args.dir, args.target,
                                          args.online);
        // The lock is held from here to the end of the iteration, so emitted records are never
        // half-updated.
        auto s = session->state.lock();
        // A failed page ends the job with done set but aborted left false; the error text goes out
        // as its own TRANSLATE_ERROR event between the progress and done events.
        if (!page) {
            s->progress.done = true;
            emit_record(app, *s, TRANSLATE_PROGRESS);
            if (!s->muted) app.emit(TRANSLATE_ERROR, Json(page.error().display()));
            emit_record(app, *s, TRANSLATE_DONE);
            return;
        }
        TranslateProgress& p = s->progress;
        p.scanned += page->scanned;
        p.translated += page->translated;
        p.no_source += page->no_source;
        p.no_dict += page->no_dict;
        p.skipped_locked = page->skipped_locked;
        p.done = page->done;
        emit_record(app, *s, TRANSLATE_PROGRESS);
        cursor = page->last_rowid;
        // Both conditions are needed to go on: a page that scanned nothing ends the job even when
        // its done flag is false, so the loop cannot spin on an empty scope.
        if (page->scanned > 0 && !page->done) continue;
        emit_record(app, *s, TRANSLATE_DONE);
        return;
    }
}

namespace commands {

void translate_start(const CommandContext& ctx, std::string mode, std::string engine, OptText volume, OptText dir,
                     OptText target, OptTexts online_volumes) {
    // The result is discarded: the job and its progress record keep the engine string as given.
    if (engine == "model") (void)ensure_model_engine(ctx.state);

    std::shared_ptr<TranslateSession> old = std::move(*ctx.state.translate.lock());
    if (old) {
        old->cancel.store(true);
        // Polls the old job's done flag; it stops waiting early once the old loop has exited.
        for (int i = 0; i < kReplaceWaits; ++i) {
            if (old->state.lock()->progress.done) break;
            std::this_thread::sleep_for(kReplacePause);
        }
        // A job that has not ended yet runs on until its next page, unheard: none of its
        // events may follow the new job's.
        old->state.lock()->muted = true;
    }

    auto session = std::make_shared<TranslateSession>();
    {
        auto s = session->state.lock();
        s->progress.mode = mode;
        s->progress.engine = engine;
    }
    TranslateJobArgs args{std::move(mode), std::move(engine), std::move(volume), std::move(dir), std::move(target),
                          std::move(online_volumes)};
    // Copies of the handle and the repository pointer are captured so the detached thread does not
    // depend on ctx.
    const host::AppHandle app = ctx.app;
    quarn_core::RepositoryPtr repo = ctx.state.repo;
    auto thread = Thread::spawn("", [repo, app, session, args = std::move(args)] {
        run_translate_loop(repo, app, session, args);
    });
    // When the thread cannot be made, the session is still stored with done set, so later progress
    // queries report a finished job.
    if (thread) {
        thread->detach();
    } else {
        auto s = session->state.lock();
        s->progress.done = true;
        app.emit(TRANSLATE_ERROR, Json(fmt::format(fmt::runtime(texts::JOB_THREAD_FAILED), thread.error())));
        emit_record(app, *s, TRANSLATE_DONE);
    }
    *ctx.state.translate.lock() = std::move(session);
}

// Only raises the flag; the job notices it before its next page.
void translate_stop(const CommandContext& ctx) {
    auto slot = ctx.state.translate.lock();
    if (*slot) (*slot)->cancel.store(true);
}

TranslateProgress translate_progress(const CommandContext& ctx) {
    auto slot = ctx.state.translate.lock();
    // With no job ever started the answer is an idle record: zero counts, done true, aborted
    // false, empty mode and engine.
    if (!*slot) return TranslateProgress{0, 0, 0, 0, 0, 0, true, false, {}, {}};
    return (*slot)->state.lock()->progress;
}

// One page, run synchronously on the caller's thread with no session and no events.
quarn_core::Result<quarn_core::TranslateBatchReport> translate_batch(const CommandContext& ctx,
                                                                     std::int64_t after_rowid, std::uint64_t limit,
                                                                     std::string mode, std::string engine,
                                                                     OptText volume, OptText dir, OptText target,
                                                                     OptTexts online_volumes) {
    return ctx.state.repo->translate_batch(after_rowid, limit, mode, engine, volume, dir, target, online_volumes);
}

}  // namespace commands

}  // namespace corvane_desktop
