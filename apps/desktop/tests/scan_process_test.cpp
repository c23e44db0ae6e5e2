// The main road through the real program: scan a generated library of a few hundred sound
// files of several formats in the background, poll the progress until it is done, search
// what was found by name, description and UCS category, and scan again with nothing changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

constexpr int kPerGroup = 60;
const char* const kFormats[] = {"tone.flac", "tone.mp3", "tone.aiff", "tone.ogg", "tone.m4a", "tone.caf"};
constexpr int kPerFormat = 16;
constexpr int kTotal = 3 * kPerGroup + 6 * kPerFormat;

// The program in headless mode, spoken to one request at a time.
class Headless {
public:
    Headless(const fs::path& home, const fs::path& err_file) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env = program_env(home);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = CORVANE_DESKTOP_EXE, flag = "--headless";
        char* argv[] = {exe.data(), flag.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Headless() { finish(); }

    // Sends one request and answers its "ok" value; a test failure for an error answer.
    Json request(const std::string& cmd, const Json& args = Json::object()) {
        const int id = ++last_id_;
        const std::string line = corvane_desktop::to_wire(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
        if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "write";
        while (auto answer = next_line()) {
            Json j = Json::parse(*answer);
            if (!j.contains("id") || j["id"] != id) continue;  // events
            EXPECT_TRUE(j.contains("ok")) << cmd << ": " << *answer;
            return j.value("ok", Json());
        }
        ADD_FAILURE() << cmd << ": no answer";
        return Json();
    }

    // Closes stdin and waits for the exit status.
    int finish() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

private:
    std::optional<std::string> next_line() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int last_id_ = 0;
    std::string buffer_;
};

class ScanProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        library_ = home_ / "library";
        for (int i = 0; i < kPerGroup; ++i) {
            put_file(library_ / "Weather" / fmt::format("Rain Heavy Roof {:03}.wav", i), wav_bytes("", i));
            put_file(library_ / "Crowds" / fmt::format("take {:03}.wav", i),
                     wav_bytes("Thunderous applause in a large hall", i));
            put_file(library_ / "Ambience/Forest" / fmt::format("take {:03}.wav", i), wav_bytes("", i));
        }
        fs::create_directories(library_ / "Formats");
        for (const char* format : kFormats)
            for (int i = 0; i < kPerFormat; ++i)
                fs::copy_file(audio_fixture(format),
                              library_ / "Formats" / fmt::format("bell {:02}{}", i, fs::path(format).extension().string()),
                              fs::copy_options::none);
        // Passed over: resource forks, system files, other documents, archive debris.
        put_file(library_ / "Weather/._Rain Heavy Roof 000.wav", "junk");
        put_file(library_ / ".DS_Store", "junk");
        put_file(library_ / "readme.txt", "text");
        put_file(library_ / "__MACOSX/Weather/rain.wav", wav_bytes());
    }
    static Json search(Headless& h, const std::string& query) {
        return h.request("search_assets", Json{{"query", query}, {"limit", 1000}, {"offset", 0}});
    }
    static Json scan_to_the_end(Headless& h, const fs::path& folder) {
        EXPECT_EQ(h.request("start_scan", Json{{"paths", {folder.string()}}}), kTotal);
        for (int i = 0; i < 6000; ++i) {
            Json p = h.request("scan_progress");
            if (p.value("done", false)) return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the scan did not end";
        return Json();
    }

    fs::path library_;
};

TEST_F(ScanProgram, ScanThenSearchThenRescanNothing) {
    Headless h(home_, home_ / "stderr.txt");
    const Json first = scan_to_the_end(h, library_);
    EXPECT_EQ(first["stats"], (Json{{"scanned", kTotal}, {"indexed", kTotal}, {"skipped", 0}, {"errors", 0},
                                    {"empty", 0}, {"unreadable", 0}, {"duplicates", 0}}));
    EXPECT_EQ(first["running"], false);

    const Json by_name = search(h, "rain");
    EXPECT_EQ(by_name.size(), static_cast<std::size_t>(kPerGroup));
    EXPECT_TRUE(by_name[0]["fileName"].get<std::string>().starts_with("Rain Heavy Roof"));
    const Json by_description = search(h, "thunderous");
    ASSERT_EQ(by_description.size(), static_cast<std::size_t>(kPerGroup));
    EXPECT_EQ(by_description[0]["description"], "Thunderous applause in a large hall");
    const Json by_category = search(h, "AMBForst");
    ASSERT_EQ(by_category.size(), static_cast<std::size_t>(kPerGroup));
    EXPECT_EQ(by_category[0]["catId"], "AMBForst");
    const Json bells = search(h, "bell");
    EXPECT_EQ(bells.size(), static_cast<std::size_t>(6 * kPerFormat));
    std::set<std::string> codecs;
    for (const auto& b : bells) {
        EXPECT_TRUE(b["durationSec"].is_number()) << b["fileName"];
        codecs.insert(b["codec"].get<std::string>());
    }
    EXPECT_EQ(codecs.size(), 6u);

    const Json second = scan_to_the_end(h, library_);
    EXPECT_EQ(second["stats"], (Json{{"scanned", kTotal}, {"indexed", 0}, {"skipped", kTotal}, {"errors", 0},
                                     {"empty", 0}, {"unreadable", 0}, {"duplicates", 0}}));
    EXPECT_EQ(h.finish(), 0);
    EXPECT_NE(read_file(home_ / "stderr.txt").find("[Corvane] 已监听卷挂载/卸载通知（volumes-changed）"), std::string::npos);
}

TEST_F(ScanProgram, OneShotScanRunsToItsEnd) {
    const auto scan = run_program({"call", "start_scan", corvane_desktop::to_wire(Json{{"paths", {library_.string()}}})},
                                  home_);
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.out, std::to_string(kTotal) + "\n");
    const auto found = run_program({"call", "search_assets", R"({"query":"rain","limit":1000,"offset":0})"}, home_);
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(Json::parse(found.out).size(), static_cast<std::size_t>(kPerGroup));
}

}  // namespace
}  // namespace corvane_test
