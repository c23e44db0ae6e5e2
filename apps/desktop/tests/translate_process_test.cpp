// Translation through the real program's headless front door, one request at a time, on a
// catalogue seeded in a temporary HOME: the dictionary job with its events and records, and
// the model file's status and adoption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "translate_fixtures.hpp"
#include "quarn_core/translate.hpp"

namespace corvane_test {
namespace {

// The program in headless mode with a conversation over its standard streams.
class Headless {
public:
    explicit Headless(const fs::path& home) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env = program_env(home);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = CORVANE_DESKTOP_EXE, flag = "--headless";
        char* argv[] = {exe.data(), flag.data(), nullptr};
        ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buffer;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
                    std::lock_guard lock(mu_);
                    lines_.push_back(Json::parse(buffer.substr(0, nl)));
                    cv_.notify_all();
                }
            }
            ::close(fd);
        });
    }
    ~Headless() { finish(); }

    // Sends one request and answers its "ok" value (or the error, as {"err": ...}).
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        const int id = ++next_id_;
        Json request{{"id", id}, {"cmd", cmd}, {"args", args}};
        const std::string line = request.dump() + "\n";
        EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        Json answer;
        EXPECT_TRUE(wait([&](const Json& l) {
            if (!l.contains("id") || l["id"] != id) return false;
            answer = l.contains("ok") ? l["ok"] : Json{{"err", l["err"]}};
            return true;
        })) << cmd;
        return answer;
    }
    // Waits for a line that satisfies `match`, among all lines so far and to come.
    template <typename Fn>
    bool wait(Fn match, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& l : lines_)
                if (match(l)) return true;
            return false;
        });
    }
    bool wait_event(std::string_view name) {
        return wait([&](const Json& l) { return l.contains("event") && l["event"] == name; });
    }
    std::vector<Json> events(std::string_view prefix) {
        std::lock_guard lock(mu_);
        std::vector<Json> out;
        for (const auto& l : lines_)
            if (l.contains("event") && l["event"].get<std::string>().starts_with(prefix)) out.push_back(l);
        return out;
    }
    int finish() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (reader_.joinable()) reader_.join();
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int next_id_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Json> lines_;
};

class TranslateProgram : public TempHome {};

TEST_F(TranslateProgram, DictionaryJobAndModelFile) {
    {
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        auto row = [](std::string rel, std::optional<std::string> en, std::optional<std::string> zh = {}) {
            return test_asset("A", std::move(rel), std::move(en), std::move(zh));
        };
        ASSERT_TRUE(repo->upsert_assets({row("boom.wav", "Explosion"), row("shot.wav", "Gun shot"),
                                         row("mine.wav", "Explosion", "我的译文"), row("2.wav", std::nullopt),
                                         row("filled.wav", "Dog", "狗狗")}));
        repo->with_connection([](quarn_core::sqlite::Connection& c) {
            return c.execute_batch("UPDATE assets SET desc_locked = 1 WHERE rel_path = 'mine.wav'");
        });
    }
    Headless program(home_);

    EXPECT_EQ(program.call("translate_start", {{"mode", "blank"}, {"engine", "dict"}, {"volume", "A"}}), Json(nullptr));
    ASSERT_TRUE(program.wait_event("translate-done"));
    auto events = program.events("translate-");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["payload"].dump(),
              R"({"total":3,"scanned":0,"translated":0,"skippedLocked":0,"noSource":0,"noDict":0,"done":false,)"
              R"("aborted":false,"mode":"blank","engine":"dict"})");
    const std::string final_record =
        R"({"total":3,"scanned":3,"translated":2,"skippedLocked":0,"noSource":0,"noDict":1,"done":true,)"
        R"("aborted":false,"mode":"blank","engine":"dict"})";
    EXPECT_EQ(events[1]["payload"].dump(), final_record);
    EXPECT_EQ(events[2]["event"], "translate-done");
    EXPECT_EQ(events[2]["payload"].dump(), final_record);
    EXPECT_EQ(program.call("translate_progress").dump(), final_record);

    // The Chinese full-text rows were written with the descriptions.
    Json hits = program.call("search_assets", {{"query", "枪声"}, {"limit", 10}, {"offset", 0}});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["id"]["relPath"], "shot.wav");
    EXPECT_EQ(hits[0]["descriptionZh"], "枪声");
    std::map<std::string, Json> zh;
    for (const auto& a : program.call("list_assets", {{"volume", "A"}, {"limit", 10}, {"offset", 0}}))
        zh[a["id"]["relPath"]] = a["descriptionZh"];
    EXPECT_EQ(zh["boom.wav"], *quarn_core::translate::en_to_zh_dict("Explosion"));
    EXPECT_EQ(zh["mine.wav"], "我的译文");  // locked
    EXPECT_EQ(zh["filled.wav"], "狗狗");    // not blank
    EXPECT_EQ(zh["2.wav"], nullptr);        // "2" is no translation
    EXPECT_EQ(program.call("translate_stats", {{"volume", "A"}}).dump(),
              R"({"total":5,"translated":4,"untranslated":0,"locked":1,"untranslatable":1,"translatedReal":4})");

    // The model file: judged by its size alone.
    const fs::path models = data_dir() / "models";
    fs::create_directories(models);
    const fs::path model = models / te::MODEL_FILE_NAME;
    write_file(model, "");
    fs::resize_file(model, 999'999'999);
    EXPECT_EQ(program.call("translation_model_status")["status"], Json({{"error", "模型文件不完整，请重新下载"}}));
    fs::resize_file(model, 1'000'000'000);
    EXPECT_EQ(program.call("translation_model_status")["status"], "ready");

    // A complete partial download is adopted without a request.
    EXPECT_EQ(program.call("delete_translation_model"), Json(nullptr));
    write_file(models / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", "");
    fs::resize_file(models / "HY-MT1.5-1.8B-Q4_K_M.gguf.downloading", te::MODEL_SIZE);
    EXPECT_EQ(program.call("download_translation_model"), Json(nullptr));
    ASSERT_TRUE(program.wait_event("model-download-done"));
    Json status = program.call("translation_model_status");
    EXPECT_EQ(status["status"], "ready");
    EXPECT_EQ(status["sizeBytes"], te::MODEL_SIZE);
    EXPECT_EQ(status["partialBytes"], 0);
    EXPECT_EQ(program.call("translation_model_download_progress")["done"], true);

    EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace corvane_test
