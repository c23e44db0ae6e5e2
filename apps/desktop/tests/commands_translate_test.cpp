// The translation commands through the dispatcher, with a real catalogue in a temporary
// HOME: the model file and its download, the engine choice, the job and the per-asset
// commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "commands_translate.hpp"
#include "corvane_desktop/prefs.hpp"
#include "quarn_core/translate.hpp"
#include "translate_fixtures.hpp"

namespace corvane_test {
namespace {

namespace tr = quarn_core::translate;
using corvane_desktop::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Arguments for jobs run straight through run_translate_loop rather than translate_start. Fields
// not set here keep their defaults, and the tests that use it pass no volume.
corvane_desktop::TranslateJobArgs dict_job() {
    corvane_desktop::TranslateJobArgs args;
    args.mode = "blank";
    args.engine = "dict";
    return args;
}

// This is the exact error translate_asset answers when neither the English description nor the
// file name gives any text to translate.
constexpr std::string_view kMissingText = "这条素材没有英文描述，文件名也没有可用文字 —— 请手动填写中文";

// The fixture reads and changes the catalogue directly through the repository, so a test can set
// up rows and check what a command stored without going through another command. Commands still
// run through the dispatcher, and recorded events can be filtered by name.
class TranslateCommands : public CommandHome {
protected:
    // An ASSERT inside a void helper returns only from the helper. A failed upsert marks the test
    // failed, but the caller's following lines still run.
    void add(std::vector<quarn_core::AssetFile> assets) { ASSERT_TRUE(h_->repo()->upsert_assets(assets)); }
    // Locks a row's Chinese description by writing desc_locked in SQL. This lets a test make
    // locked rows without calling a command that might also change the text.
    void lock(const std::string& volume, const std::string& rel) {
        h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) {
            auto st = c.prepare("UPDATE assets SET desc_locked = 1 WHERE volume_uuid = ?1 AND rel_path = ?2");
            st->bind(1, volume).bind(2, rel);
            return st->execute();
        });
    }
    // Assumes the row exists; both value() calls are unwrapped. A nullopt result therefore means
    // the row has no Chinese description, not that the row is missing.
    std::optional<std::string> zh(const std::string& volume, const std::string& rel) {
        return h_->repo()->get_asset({volume, rel}).value().value().description_zh;
    }
    // COALESCE reads a NULL flag as 0. value_or(-1) turns a value get_i64 could not give into -1,
    // so that case cannot be mistaken for "unlocked".
    std::int64_t locked(const std::string& volume, const std::string& rel) {
        return h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) -> std::int64_t {
            auto st = c.prepare("SELECT COALESCE(desc_locked, 0) FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2");
            st->bind(1, volume).bind(2, rel);
            (void)st->step();
            return st->get_i64(0).value_or(-1);
        });
    }
    // Failure is recorded as a non-fatal expectation naming the command and its error. A null Json
    // is returned so the test goes on. The default "{}" payload serves commands that take no
    // arguments.
    Json ok(const std::string& name, std::string_view payload = "{}") {
        Answer a = h_->call_json(name, payload);
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
    // Mirror of ok. If the command unexpectedly succeeds, the empty string it returns makes the
    // caller's comparison fail as well.
    std::string err(const std::string& name, std::string_view payload) {
        Answer a = h_->call_json(name, payload);
        EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
        return a ? "" : a.error();
    }
    // A CommandContext over the same state and app that the dispatcher calls use.
    corvane_desktop::CommandContext ctx() { return {h_->state(), h_->app()}; }

    // Events of one name, in order.
    std::vector<Json> events(std::string_view name) {
        std::vector<Json> out;
        // Each call rescans every recorded event. Repeated calls from a polling loop therefore see
        // events that background threads emit in the meantime.
        for (auto& [n, payload] : h_->events())
            if (n == name) out.push_back(payload);
        return out;
    }
    // Keeps names only, in emission order, so a test can compare the whole sequence of one family
    // such as "translate-" or "model-download".
    std::vector<std::string> event_names(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& [n, payload] : h_->events())
            if (n.starts_with(prefix)) out.push_back(n);
        return out;
    }
    // Polls until at least one event of that name has been recorded, or the limit passes (10 s by
    // default). It returns false on timeout, so callers ASSERT on it before indexing into events
    // emitted by a background job.
    bool wait_event(std::string_view name, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return eventually([&] { return !events(name).empty(); }, limit);
    }
};

// ---------------------------------------------------------------------------------------
// The model file

TEST_F(TranslateCommands, ModelStatusFolderAndDeletion) {
    // With no preference set, the models folder is data_dir()/models, and status reports an absent
    // file as missing with size 0.
    const fs::path models = data_dir() / "models";
    Json status = ok("translation_model_status");
    EXPECT_EQ(status["status"], "missing");
    EXPECT_EQ(status["modelsDir"], models.string());
    EXPECT_EQ(status["modelPath"], (models / "HY-MT1.5-1.8B-Q4_K_M.gguf").string());
    EXPECT_EQ(status["sizeBytes"], 0);

    // The chosen folder has a space in its path and does not exist yet. Setting it must create it,
    // store it in the preferences and answer null.
    const fs::path chosen = home_ / "my models" / "deep";
    EXPECT_EQ(ok("set_translation_models_dir", Json({{"dir", chosen.string()}}).dump()), Json(nullptr));
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_EQ(corvane_desktop::prefs::load_prefs().models_dir, chosen.string());
    EXPECT_EQ(ok("translation_model_status")["modelsDir"], chosen.string());
    // resize_file gives the model file a large size without writing its bytes. That is enough for
    // status to report it as ready.
    write_file(chosen / "HY-MT1.5-1.8B-Q4_K_M.gguf", "");
    fs::resize_file(chosen / "HY-MT1.5-1.8B-Q4_K_M.gguf", 1'000'000'000);
    // A leftover 3-byte partial file is reported as partialBytes = 3 even while the full model is
    // ready.
    write_file(chosen / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", "abc");
    status = ok("translation_model_status");
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["partialBytes"], 3);

    // Deleting removes the partial file as well as the model.
    EXPECT_EQ(ok("delete_translation_model"), Json(nullptr));
    EXPECT_EQ(ok("translation_model_status")["status"], "missing");
    EXPECT_FALSE(fs::exists(chosen / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading"));

    // A folder that cannot be made leaves the preference as it was.
    write_file(home_ / "file", "");
    EXPECT_EQ(err("set_translation_models_dir", Json({{"dir", (home_ / "file" / "sub").string()}}).dump()),
              std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(corvane_desktop::prefs::load_prefs().models_dir, chosen.string());
}

TEST_F(TranslateCommands, DownloadCommandsAndTheirSession) {
    // With no download ever started, progress answers an empty record marked done. Cancelling with
    // nothing running answers null.
    EXPECT_EQ(ok("translation_model_download_progress").dump(),
              R"({"downloaded":0,"total":0,"done":true,"cancelled":false,"error":null})");
    EXPECT_EQ(ok("cancel_translation_model_download"), Json(nullptr));

    // A complete partial file: adopted on the download thread without a request.
    const fs::path models = data_dir() / "models";
    // The partial file is already as long as MODEL_SIZE. The download thread then treats it as
    // complete and adopts it without any network request, which is why downloaded equals total in
    // every record below.
    fs::create_directories(models);
    write_file(models / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", "");
    fs::resize_file(models / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", te::MODEL_SIZE);
    EXPECT_EQ(ok("download_translation_model"), Json(nullptr));
    ASSERT_TRUE(wait_event("model-download-done"));
    const std::string full = R"({"downloaded":1133080512,"total":1133080512,"done":true,"cancelled":false,"error":null})";
    EXPECT_EQ(ok("translation_model_download_progress").dump(), full);
    // Two progress events come before done. The first already shows the full byte count with done
    // false.
    EXPECT_THAT(event_names("model-download"),
                ElementsAre("model-download-progress", "model-download-progress", "model-download-done"));
    EXPECT_EQ(events("model-download-progress")[0].dump(),
              R"({"downloaded":1133080512,"total":1133080512,"done":false,"cancelled":false,"error":null})");
    EXPECT_EQ(events("model-download-done")[0].dump(), full);
    EXPECT_EQ(ok("translation_model_status")["status"], "ready");

    // While a download runs, another start changes nothing; cancelling reaches its session.
    auto running = std::make_shared<corvane_desktop::ModelDownloadSession>();
    *h_->state().model_download.lock() = running;
    EXPECT_EQ(ok("download_translation_model"), Json(nullptr));
    EXPECT_EQ(*h_->state().model_download.lock(), running);
    ok("cancel_translation_model_download");
    EXPECT_TRUE(running->cancel.load());
}

// The download job's record and events, against a loopback server.
class DownloadJob : public TranslateCommands {
protected:
    // The loopback server serves /file as 300,000 bytes and /busy as a bare 503 on a free port.
    // listen_after_bind runs on its own thread because run_model_download blocks the test thread
    // until it finishes.
    void SetUp() override {
        TranslateCommands::SetUp();
        server_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(300'000, 'x'), "application/octet-stream");
        });
        server_.Get("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void TearDown() override {
        // stop must come before join. Otherwise listen_after_bind never returns and join waits
        // forever.
        server_.stop();
        thread_.join();
        TranslateCommands::TearDown();
    }
    // Runs one download synchronously into home_/models with a fresh session, optionally cancelled
    // in advance. It returns the session's final progress record.
    corvane_desktop::ModelDownloadProgress run(const std::vector<std::string>& paths, bool cancel = false) {
        te::DownloadOptions o;
        // Dropping the endpoints the options start with means only the listed loopback paths are
        // tried, in the given order.
        o.endpoints.clear();
        for (auto& p : paths) o.endpoints.push_back(fmt::format("http://127.0.0.1:{}{}", port_, p));
        o.expected_size = 300'000;
        auto session = std::make_shared<corvane_desktop::ModelDownloadSession>();
        session->cancel.store(cancel);
        corvane_desktop::run_model_download(h_->app(), session, home_ / "models", o);
        return *session->progress.lock();
    }
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(DownloadJob, RecordAndEventsForEachOutcome) {
    // A session cancelled before the run still ends marked done and cancelled, with no error.
    auto cancelled = run({"/file"}, true);
    EXPECT_TRUE(cancelled.done);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.error, std::nullopt);
    // Cancelled before the first read: the transfer began, then only the end is reported.
    EXPECT_THAT(event_names("model-download"), ElementsAre("model-download-progress", "model-download-done"));

    // Three endpoints all failing gives one error text. It names the third source and its HTTP 503
    // status as the last error. The same text appears once as an error event and again in the done
    // event's error field.
    auto failed = run({"/busy", "/busy", "/busy"});
    const std::string text =
        "所有下载地址都失败了，已下载的部分会保留，可稍后重试续传。最后错误：第3个源：HTTP 503 Service Unavailable";
    EXPECT_EQ(failed.error, text);
    EXPECT_FALSE(failed.cancelled);
    ASSERT_EQ(events("model-download-error").size(), 1u);
    EXPECT_EQ(events("model-download-error")[0], text);
    EXPECT_EQ(events("model-download-done").back()["error"], text);

    // A successful run records 300,000 of 300,000 bytes, done, and no error. The final file under
    // MODEL_FILE_NAME holds exactly the served bytes.
    auto done = run({"/file"});
    EXPECT_EQ(done, (corvane_desktop::ModelDownloadProgress{300'000, 300'000, true, false, std::nullopt}));
    auto progress = events("model-download-progress");
    EXPECT_EQ(progress.back()["done"], true);
    EXPECT_EQ(progress.back()["downloaded"], 300'000);
    EXPECT_EQ(events("model-download-done").back()["done"], true);
    EXPECT_EQ(read_file(home_ / "models" / te::MODEL_FILE_NAME), std::string(300'000, 'x'));
}

// ---------------------------------------------------------------------------------------
// The engine choice

TEST_F(TranslateCommands, EngineChoice) {
    auto& state = h_->state();
    // With no preference stored, the engine preference reads "dict". Every explicit argument here
    // also resolves to "dict", because no model engine is ready.
    EXPECT_EQ(corvane_desktop::pref_engine(*h_->repo()), "dict");
    for (const char* arg : {"Model", "", "dict", "model "})
        EXPECT_EQ(corvane_desktop::resolve_engine(state, std::string(arg)), "dict") << arg;
    EXPECT_EQ(corvane_desktop::resolve_engine(state, std::nullopt), "dict");
    // Only the exact lowercase "model" changes the preference. "Model" leaves pref_engine at
    // "dict".
    ok("set_pref", R"({"key":"transEngine","value":"Model"})");
    EXPECT_EQ(corvane_desktop::pref_engine(*h_->repo()), "dict");
    ok("set_pref", R"({"key":"transEngine","value":"model"})");
    EXPECT_EQ(corvane_desktop::pref_engine(*h_->repo()), "model");
    // Asked for, but no model file: the dictionary.
    EXPECT_EQ(corvane_desktop::resolve_engine(state, std::nullopt), "dict");
    EXPECT_FALSE(state.model_engine_ready.load());
    // Once installed, the model is not looked at again.
    state.model_engine_ready.store(true);
    EXPECT_EQ(corvane_desktop::resolve_engine(state, std::nullopt), "model");
    EXPECT_EQ(corvane_desktop::resolve_engine(state, std::string("dict")), "dict");
}

TEST_F(TranslateCommands, EnsureModelEngineInstallsOnlyAReadyModel) {
    // The "threadsafe" style re-runs the test binary up to this death test for the child, instead
    // of forking a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Installation is for the whole process, so it happens in a child of this test.
    EXPECT_EXIT(
        {
            ModelFolders f;
            auto c = f.config();
            auto& state = h_->state();
            int status = 0;
            if (corvane_desktop::ensure_model_engine_with(state, c)) status = 2;  // a 5-byte model is not ready
            fs::resize_file(c.model_path(), 1'000'000'000);
            if (!status && !corvane_desktop::ensure_model_engine_with(state, c)) status = 3;
            if (!status && !state.model_engine_ready.load()) status = 4;
            if (!status && !dynamic_cast<te::TranslationEngine*>(&tr::default_translator())) status = 5;
            std::error_code ec;
            fs::remove_all(f.root(), ec);
            fs::remove_all(home_, ec);
            std::exit(status);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------
// The job

TEST_F(TranslateCommands, JobOverAnEmptyScopeAndItsRecord) {
    // The idle record is all zeros and done, with empty mode and engine.
    EXPECT_EQ(ok("translate_progress").dump(),
              R"({"total":0,"scanned":0,"translated":0,"skippedLocked":0,"noSource":0,"noDict":0,"done":true,)"
              R"("aborted":false,"mode":"","engine":""})");
    // An empty onlineVolumes list gives a scope with no rows. The job still emits an opening
    // progress, a final progress and done, and the done payload equals what translate_progress
    // answers afterwards.
    EXPECT_EQ(ok("translate_start", R"({"mode":"blank","engine":"dict","onlineVolumes":[]})"), Json(nullptr));
    ASSERT_TRUE(wait_event("translate-done"));
    EXPECT_THAT(event_names("translate-"), ElementsAre("translate-progress", "translate-progress", "translate-done"));
    auto p = events("translate-progress");
    EXPECT_EQ(p[0]["total"], 0);
    EXPECT_EQ(p[0]["done"], false);
    EXPECT_EQ(p[1]["done"], true);
    EXPECT_EQ(p[1]["scanned"], 0);
    EXPECT_EQ(ok("translate_progress"), events("translate-done")[0]);
    EXPECT_EQ(events("translate-done")[0]["mode"], "blank");
    // A dictionary job never installs the model engine.
    EXPECT_FALSE(h_->state().model_engine_ready.load());
}

TEST_F(TranslateCommands, JobWalksPagesAndCounts) {
    std::vector<quarn_core::AssetFile> rows;
    // The 4,500 rows are translatable, the 5 locked rows get skipped, and the one row with only
    // underscores in its name and no description has no source. The total of 4,501 leaves out the
    // locked rows.
    for (int i = 0; i < 4'500; ++i) rows.push_back(test_asset("A", fmt::format("{:05}.wav", i), "Explosion"));
    for (int i = 0; i < 5; ++i) rows.push_back(test_asset("A", fmt::format("locked{}.wav", i), "Dog"));
    rows.push_back(test_asset("A", "____.wav"));
    add(rows);
    for (int i = 0; i < 5; ++i) lock("A", fmt::format("locked{}.wav", i));

    ok("translate_start", R"({"mode":"blank","engine":"dict","volume":"A"})");
    // 4,501 rows at 2,000 per page give pages of 2,000, 2,000 and 501. Three page events follow
    // the opening estimate.
    ASSERT_TRUE(wait_event("translate-done", std::chrono::milliseconds(60'000)));
    auto p = events("translate-progress");
    ASSERT_EQ(p.size(), 4u);  // the estimate and three pages of 2000
    EXPECT_EQ(p[0]["total"], 4'501);
    EXPECT_EQ(p[1]["scanned"], 2'000);
    const Json done = events("translate-done")[0];
    EXPECT_EQ(done["scanned"], 4'501);
    EXPECT_EQ(done["translated"], 4'500);
    EXPECT_EQ(done["noSource"], 1);
    EXPECT_EQ(done["skippedLocked"], 5);
    EXPECT_EQ(done["aborted"], false);
    // The last translatable row gets the dictionary's text, and a locked row keeps no Chinese
    // description.
    EXPECT_EQ(zh("A", "04499.wav"), tr::en_to_zh_dict("Explosion"));
    EXPECT_EQ(zh("A", "locked0.wav"), std::nullopt);
}

TEST_F(TranslateCommands, JobStoppedOrFailing) {
    add({test_asset("A", "1.wav", "Explosion"), test_asset("A", "2.wav", "Dog")});
    // Stopped before its first page.
    auto stopped = std::make_shared<corvane_desktop::TranslateSession>();
    // The cancel flag is set before the loop starts. The job still counts its total (2), emits
    // both progress events and done, and is marked aborted with 0 scanned and nothing written.
    stopped->cancel.store(true);
    corvane_desktop::run_translate_loop(h_->repo(), h_->app(), stopped, dict_job());
    EXPECT_THAT(event_names("translate-"), ElementsAre("translate-progress", "translate-progress", "translate-done"));
    auto record = stopped->state.lock()->progress;
    EXPECT_TRUE(record.done);
    EXPECT_TRUE(record.aborted);
    EXPECT_EQ(record.total, 2u);
    EXPECT_EQ(record.scanned, 0u);
    EXPECT_EQ(zh("A", "1.wav"), std::nullopt);

    // A page that fails.
    h_->repo()->with_connection(
        [](quarn_core::sqlite::Connection& c) { return c.execute_batch("UPDATE assets SET file_name = X'00'"); });
    auto failing = std::make_shared<corvane_desktop::TranslateSession>();
    corvane_desktop::run_translate_loop(h_->repo(), h_->app(), failing, dict_job());
    auto names = event_names("translate-");
    // Three events come from the stopped run, then four from the failing one: estimate, progress,
    // error, done. The record is done but not aborted, which keeps a failure apart from a stop.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_THAT(std::vector(names.begin() + 3, names.end()),
                ElementsAre("translate-progress", "translate-progress", "translate-error", "translate-done"));
    EXPECT_THAT(events("translate-error")[0].get<std::string>(), ::testing::StartsWith("database error: "));
    record = failing->state.lock()->progress;
    EXPECT_TRUE(record.done);
    EXPECT_FALSE(record.aborted);
}

TEST_F(TranslateCommands, ModelJobsPageBy64) {
    std::vector<quarn_core::AssetFile> rows;
    // With 100 rows, pages of 64 give 64 and 36. That is two page events after the estimate.
    for (int i = 0; i < 100; ++i) rows.push_back(test_asset("A", fmt::format("{:03}.wav", i), "Explosion"));
    add(rows);
    ok("translate_start", R"({"mode":"blank","engine":"model"})");
    ASSERT_TRUE(wait_event("translate-done"));
    // No model installed: the pages still hold 64 rows, and the record keeps "model".
    EXPECT_EQ(events("translate-progress").size(), 3u);
    EXPECT_EQ(events("translate-progress")[1]["scanned"], 64);
    EXPECT_EQ(events("translate-done")[0]["engine"], "model");
    EXPECT_EQ(events("translate-done")[0]["translated"], 100);
}

TEST_F(TranslateCommands, NewStartReplacesTheRunningJob) {
    std::vector<quarn_core::AssetFile> rows;
    // 6,000 rows make it likely that the first job is still running when the second start replaces
    // it.
    for (int i = 0; i < 6'000; ++i) rows.push_back(test_asset("A", fmt::format("{:05}.wav", i), "Explosion"));
    add(rows);
    ok("translate_start", R"({"mode":"blank","engine":"dict"})");
    // The first job's session is kept before the second start replaces it, so its final record can
    // still be read.
    auto first = *h_->state().translate.lock();
    ok("translate_start", R"({"mode":"all","engine":"dict"})");
    ASSERT_TRUE(eventually([&] {
        for (auto& e : events("translate-done"))
            if (e["mode"] == "all") return true;
        return false;
    }, std::chrono::milliseconds(60'000)));
    // The first job ends at its next page at the latest, stopped unless it had already
    // finished; its own thread marks it so, perhaps only after the new job's end.
    EXPECT_TRUE(eventually([&] { return first->state.lock()->progress.done; }));
    auto old = first->state.lock()->progress;
    EXPECT_TRUE(old.aborted || old.scanned == old.total);
    // None of the old job's events follows the new job's first one.
    bool new_started = false;
    // Only object payloads carry a mode. The error event's plain string payload is skipped.
    for (auto& [name, payload] : h_->events()) {
        if (!name.starts_with("translate-") || !payload.is_object()) continue;
        if (payload["mode"] == "all") new_started = true;
        else EXPECT_FALSE(new_started) << name << " " << payload.dump();
    }
    // After the replacement, the shared record belongs to the new job and is not aborted.
    EXPECT_EQ(ok("translate_progress")["mode"], "all");
    EXPECT_EQ(ok("translate_progress")["aborted"], false);
}

TEST_F(TranslateCommands, TranslateBatchCommand) {
    add({test_asset("A", "1.wav", "Explosion"), test_asset("A", "2.wav", "Dog", "狗")});
    lock("A", "2.wav");
    // Row 2 is locked, so only row 1 is scanned and written, and last_rowid stays 1. Fewer rows
    // than the limit of 10 makes done true. This answer uses snake_case keys, unlike the camelCase
    // job record.
    EXPECT_EQ(ok("translate_batch", R"({"afterRowid":0,"limit":10,"mode":"all","engine":"dict","volume":"A"})").dump(),
              R"({"scanned":1,"translated":1,"skipped_locked":1,"no_source":0,"no_dict":0,"last_rowid":1,"done":true})");
    // limit has no default; leaving it out is rejected with an error that names it.
    EXPECT_THAT(err("translate_batch", R"({"afterRowid":0,"mode":"all","engine":"dict"})"), HasSubstr("limit"));
    h_->repo()->with_connection(
        [](quarn_core::sqlite::Connection& c) { return c.execute_batch("UPDATE assets SET file_name = X'00'"); });
    EXPECT_THAT(err("translate_batch", R"({"afterRowid":0,"limit":10,"mode":"all","engine":"dict"})"),
                ::testing::StartsWith("database error: "));
}

// ---------------------------------------------------------------------------------------
// Per-asset commands

TEST_F(TranslateCommands, TranslateAsset) {
    add({test_asset("V", "Explosion_01.wav"), test_asset("V", "door.wav", "Door", "锁定")});
    lock("V", "door.wav");
    // When error is set, the command must fail with exactly that text. Otherwise its answer must
    // be zh with engine "dict".
    struct Case {
        const char* payload;
        std::optional<std::string> error;
        std::optional<std::string> zh;
    };
    const std::vector<Case> cases{
        {R"({"volumeUuid":"V","relPath":"x.wav","enDescription":" ","fileName":"__.wav"})", std::string(kMissingText),
         std::nullopt},
        {R"({"volumeUuid":"V","relPath":"x.wav","enDescription":"Zzqx","fileName":"x.wav","target":"ja"})",
         "本地词典未覆盖这条描述 —— 可手动填写中文", std::nullopt},
        {R"({"volumeUuid":"V","relPath":"gone.wav","enDescription":"Explosion","fileName":"x.wav"})",
         "database error: 素材不存在，无法写回翻译：V/gone.wav", std::nullopt},
        {R"({"volumeUuid":"V","relPath":"Explosion_01.wav","enDescription":"  ","fileName":"Explosion_01.wav"})",
         std::nullopt, tr::en_to_zh_dict("Explosion 01")},
        {R"({"volumeUuid":"V","relPath":"door.wav","enDescription":"Gun shot","fileName":"door.wav"})", std::nullopt,
         "枪声"},
    };
    ok("set_pref", R"({"key":"transEngine","value":"model"})");  // no model: the dictionary is used
    // ASSERT stops at the first case whose success or failure is wrong, so later cases never run
    // against a row in an unexpected state.
    for (const auto& c : cases) {
        Answer a = h_->call_json("translate_asset", c.payload);
        if (c.error) {
            ASSERT_FALSE(a) << c.payload;
            EXPECT_EQ(a.error(), *c.error);
        } else {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ(a->dump(), Json({{"zh", *c.zh}, {"engine", "dict"}}).dump());
        }
    }
    // A blank English description falls back to the file name: "Explosion_01.wav" is translated as
    // "Explosion 01".
    EXPECT_EQ(zh("V", "Explosion_01.wav"), tr::en_to_zh_dict("Explosion 01"));
    // A locked description is replaced and unlocked.
    EXPECT_EQ(zh("V", "door.wav"), "枪声");
    EXPECT_EQ(locked("V", "door.wav"), 0);
}

TEST_F(TranslateCommands, TranslateKeysCountsAndLogs) {
    // Six keys cover one translatable row, one unknown word, one name with no usable text, one
    // locked row, one key with no row and one text with quotes.
    add({test_asset("V", "a.wav", "Explosion"), test_asset("V", "b.wav", "Zzqx"), test_asset("V", "____.wav"),
         test_asset("V", "c.wav", "Dog", "手写"), test_asset("V", "d.wav", "Gun \"shot\"")});
    lock("V", "c.wav");
    Json r = ok("translate_keys", R"({"keys":[["V","a.wav"],["V","b.wav"],["V","____.wav"],["V","c.wav"],
                                             ["V","missing.wav"],["V","d.wav"]],"engine":"dict"})");
    // scanned counts every key given, including the one with no row. translated counts only rows
    // written, a.wav and d.wav.
    EXPECT_EQ(r["scanned"], 6);
    EXPECT_EQ(r["translated"], 2);
    EXPECT_EQ(r["no_source"], 1);
    EXPECT_EQ(r["no_dict"], 1);
    EXPECT_EQ(r["skipped_locked"], 1);
    // items lists only the written rows, in key order, with snake_case fields.
    EXPECT_EQ(r["items"].dump(),
              Json::array({{{"volume_uuid", "V"}, {"rel_path", "a.wav"}, {"description_zh", *tr::en_to_zh_dict("Explosion")}},
                           {{"volume_uuid", "V"}, {"rel_path", "d.wav"},
                            {"description_zh", *tr::en_to_zh_dict("Gun \"shot\"")}}})
                  .dump());
    EXPECT_EQ(zh("V", "c.wav"), "手写");

    // An empty key list with only a target answers a record of zeros and no items.
    Json empty = ok("translate_keys", R"({"keys":[],"target":"ja"})");
    EXPECT_EQ(empty.dump(), R"({"scanned":0,"translated":0,"no_source":0,"no_dict":0,"skipped_locked":0,"items":[]})");

    std::string log;
    // Diagnostic lines are read from every log file whose name begins with "diag-". They show
    // arguments rendered as Some/None, the resolved engine and the stored preference.
    for (const auto& e : fs::directory_iterator(log_dir()))
        if (e.path().filename().string().starts_with("diag-")) log += read_file(e.path());
    EXPECT_THAT(log, HasSubstr("[translate_keys] keys=6 engine_param=Some(\"dict\") target_param=None resolved_eng=dict "
                               "pref_transEngine=dict\n"));
    EXPECT_THAT(log, HasSubstr("[translate_keys] RESULT eng=dict scanned=6 pending=4 zh_items=3 written=2 no_source=1 "
                               "no_dict=1 locked=1 sample=[\"" +
                               *tr::en_to_zh_dict("Explosion") + "\", \""));
    EXPECT_THAT(log, HasSubstr("keys=0 engine_param=None target_param=Some(\"ja\")"));
    EXPECT_THAT(log, HasSubstr("locked=0 sample=[]\n"));
}

TEST(TranslateLogForms, OptionalsAndLists) {
    using corvane_desktop::debug_list;
    using corvane_desktop::debug_optional;
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("zh-CN")), "Some(\"zh-CN\")");
    EXPECT_EQ(debug_optional(std::string("a\"b\\c\nd\te\r\x01\x7f'中")), "Some(\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}'中\")");
    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(debug_list({"门", "a\"b"}), "[\"门\", \"a\\\"b\"]");
}

TEST_F(TranslateCommands, TranslateKeysSendsTheModelGroupsOfEight) {
    std::vector<quarn_core::AssetFile> rows;
    std::string keys = "[";
    // The keys JSON puts a comma before every item except the first.
    for (int i = 0; i < 20; ++i) {
        rows.push_back(test_asset("V", fmt::format("{:02}.wav", i), fmt::format("Text {}", i)));
        keys += fmt::format("{}[\"V\",\"{:02}.wav\"]", i ? "," : "", i);
    }
    keys += "]";
    add(rows);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The recording translator is installed for the whole process: a child of this test.
    EXPECT_EXIT(
        {
            struct Recorder : tr::Translator {
                // Single texts go to the dictionary, and each batch answer is the input with a "译"
                // prefix. Stored text then shows which path produced it.
                std::optional<std::string> en_to_zh(std::string_view t) override { return tr::en_to_zh_dict(t); }
                std::optional<std::string> zh_to_en(std::string_view t) override { return tr::zh_to_en_dict(t); }
                std::vector<std::size_t> sizes;
                std::vector<std::string> targets;
                std::vector<std::optional<std::string>> en_to_target_batch(std::span<const std::string> texts,
                                                                           std::string_view target) override {
                    sizes.push_back(texts.size());
                    targets.emplace_back(target);
                    std::vector<std::optional<std::string>> out;
                    for (const auto& t : texts) out.push_back("译" + t);
                    return out;
                }
            };
            auto owned = std::make_unique<Recorder>();
            Recorder* recorder = owned.get();
            tr::set_default_translator(std::move(owned));
            h_->state().model_engine_ready.store(true);
            Answer a = h_->call_json("translate_keys", R"({"keys":)" + keys + R"(,"engine":"model","target":"ko"})");
            int status = 0;
            if (!a || (*a)["translated"] != 20) status = 2;
            else if (recorder->sizes != std::vector<std::size_t>{8, 8, 4}) status = 3;
            else if (recorder->targets[0] != "ko") status = 4;
            else if (zh("V", "19.wav") != "译Text 19") status = 5;
            if (status) std::fprintf(stderr, "status %d: %s\n", status, a ? a->dump().c_str() : a.error().c_str());
            h_.reset();
            std::error_code ec;
            fs::remove_all(home_, ec);
            std::exit(status);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TranslateCommands, TypedDescriptionsStatsAndClearing) {
    add({test_asset("V", "a.wav", "Door slam"), test_asset("V", "b.wav", "Wind", "旧"), test_asset("W", "c.wav", "Stereo SFX")});
    // A typed description is stored untrimmed and locked by default. "locked": false stores it
    // unlocked instead.
    EXPECT_EQ(ok("set_asset_description_zh", R"({"volumeUuid":"V","relPath":"a.wav","zh":" 关门 "})"), Json(nullptr));
    EXPECT_EQ(zh("V", "a.wav"), " 关门 ");
    EXPECT_EQ(locked("V", "a.wav"), 1);
    ok("set_asset_description_zh", R"({"volumeUuid":"V","relPath":"b.wav","zh":"风","locked":false})");
    EXPECT_EQ(locked("V", "b.wav"), 0);
    // The row does not exist, so the write fails with a database error naming volume/path.
    EXPECT_EQ(err("set_asset_description_zh", R"({"volumeUuid":"V","relPath":"no.wav","zh":"x","locked":null})"),
              "database error: 素材不存在，无法写回翻译：V/no.wav");

    // Without overwrite, only c.wav is written, because it had no Chinese text, and its text is
    // trimmed. The answer lists just the rows written.
    EXPECT_EQ(ok("batch_set_description_zh",
                 R"({"items":[["V","a.wav","新"],["V","b.wav","新风"],["W","c.wav"," 立体声 "]],"overwrite":false})")
                  .dump(),
              R"([{"volume_uuid":"W","rel_path":"c.wav","description":null,"description_zh":"立体声"}])");
    // With overwrite, b.wav is replaced, but locked a.wav keeps its typed text.
    EXPECT_EQ(ok("batch_set_description_zh", R"({"items":[["V","a.wav","新"],["V","b.wav","新风"]],"overwrite":true})")
                  .size(),
              1u);  // the locked one is kept
    EXPECT_EQ(zh("V", "a.wav"), " 关门 ");
    EXPECT_EQ(zh("V", "b.wav"), "新风");

    // All three rows have Chinese text and a.wav is locked. An empty onlineVolumes list counts no
    // rows.
    EXPECT_EQ(ok("translate_stats", R"({"onlineVolumes":["V","W"]})").dump(),
              R"({"total":3,"translated":3,"untranslated":0,"locked":1,"untranslatable":1,"translatedReal":2})");
    EXPECT_EQ(ok("translate_stats", R"({"onlineVolumes":[]})")["total"], 0);
    // "unlocked" in volume V clears only b.wav, which answers 1. "all" then clears a.wav and
    // c.wav, which answers 2, because b.wav is already empty.
    EXPECT_EQ(ok("clear_translations", R"({"scope":"unlocked","volume":"V"})"), Json(1));
    EXPECT_EQ(zh("V", "a.wav"), " 关门 ");
    EXPECT_EQ(ok("clear_translations", R"({"scope":"all"})"), Json(2));
    EXPECT_EQ(zh("V", "a.wav"), std::nullopt);
}

}  // namespace
}  // namespace corvane_test
