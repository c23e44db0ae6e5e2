// The Pro Tools commands through the real program's `--headless` front door, against the
// scripted stand-in run as a program of its own on the fixed address the application
// speaks to. Skipped when that port is taken on this machine. Rendered files are read back
// with ffprobe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "diag_log.hpp"
#include "test_support.hpp"
#include "tool_run.hpp"
#include "wav_bytes.hpp"

namespace corvane_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stand-in program, serving `script` until it is stopped; its requests are then in
// `record`, one JSON object a line.
class FakeServerProcess {
public:
    FakeServerProcess(const fs::path& script, const fs::path& record) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args{FAKE_PTSL_SERVER_EXE, "[::1]:31416", script.string(), record.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, FAKE_PTSL_SERVER_EXE, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            pid_ = 0;
            ::close(out[0]);
            return;
        }
        // The first line says whether it listens.
        char c = 0;
        pollfd fd{out[0], POLLIN, 0};
        while (::poll(&fd, 1, 30'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') first_line_ += c;
        ::close(out[0]);
    }
    ~FakeServerProcess() { stop(); }

    bool listening() const { return first_line_.starts_with("listening "); }
    const std::string& first_line() const { return first_line_; }

    // Closing its standard input ends it after it wrote its record.
    void stop() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
    std::string first_line_;
};

class PtProgram : public TempHome {
protected:
    // Starts the stand-in with the script; false (and the test skipped) when another program
    // holds the fixed port. The tests that serve it hold a ctest resource lock of their own,
    // so they run one at a time and never wait for each other.
    bool serve(const Json& script) {
        write_file(home_ / "script.json", script.dump());
        server_.emplace(home_ / "script.json", home_ / "record.jsonl");
        if (server_->first_line().starts_with("cannot listen")) return false;
        EXPECT_TRUE(server_->listening()) << server_->first_line();
        return server_->listening();
    }

    // The requests the stand-in received, in order.
    std::vector<Json> recorded() {
        server_->stop();
        std::vector<Json> out;
        std::istringstream in(read_file(home_ / "record.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    std::map<int, Json> run_headless(const std::vector<Json>& requests) { return headless_answers(home_, requests); }

    std::optional<FakeServerProcess> server_;
};

TEST_F(PtProgram, SessionFactsFromTheServiceOnTheFixedAddress) {
    const Json script = {
        {"43", {{"body", R"({"session_path":{"path":"/Users/a/Foley/Foley.ptx","info":{"is_online":true}}})"}}},
        {"42", {{"body", R"({"session_name":"Foley"})"}}},
        {"35", {{"body", R"({"sample_rate":"SR_96000"})"}}},
        {"36", {{"body", R"({"current_setting":"Bit24"})"}}},
        {"38", {{"body", R"({"current_setting":"STCR_Fps25"})"}}},
    };
    if (!serve(script)) GTEST_SKIP() << "[::1]:31416 is taken on this machine";

    auto answers = run_headless({{{"id", 1}, {"cmd", "get_pt_session"}, {"args", Json::object()}},
                                 {{"id", 2}, {"cmd", "get_pt_session"}, {"args", Json::object()}}});
    for (int id : {1, 2}) {
        ASSERT_TRUE(answers.contains(id)) << id;
        EXPECT_EQ(answers[id].dump(),
                  fmt::format(R"({{"id":{},"ok":{{"sessionName":"Foley","sessionPath":"/Users/a/Foley/Foley.ptx",)"
                              R"("audioDir":"/Users/a/Foley/Audio Files","audioDirSource":"ptsl.audio_dir.convention",)"
                              R"("sampleRate":96000,"bitDepth":24,"timecodeRate":"STCR_Fps25"}}}})",
                              id));
    }

    // One registration for the process; every later request carries its session id.
    auto requests = recorded();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["command"], 70);
    EXPECT_EQ(requests[0]["body"], R"({"application_name":"Corvane","company_name":"personal"})");
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_NE(requests[i]["command"], 70);
        EXPECT_EQ(requests[i]["session_id"], "fake-session");
    }
    EXPECT_THAT(tagged_lines("ptsl"), testing::Contains(StartsWith("#1 get_pt_session(底栏轮询) 连接+注册成功")));

    // A service without an open session: the user's message.
    if (!serve({{"43", {{"body", "{}"}}}})) GTEST_SKIP() << "[::1]:31416 is taken on this machine";
    answers = run_headless({{{"id", 1}, {"cmd", "get_pt_session"}, {"args", Json::object()}}});
    ASSERT_TRUE(answers.contains(1));
    EXPECT_EQ(answers[1].dump(), R"({"id":1,"err":"Pro Tools 没有打开工程"})");
}

// A catalogued sound, "sfx/Door Slam.wav" on volume "V": 3 s of 44.1 kHz stereo.
class PtProgramWithAsset : public PtProgram {
protected:
    void SetUp() override {
        PtProgram::SetUp();
        const fs::path mount = mounted_volume_v();
        fs::create_directories(mount / "sfx");
        write_file(mount / "sfx/Door Slam.wav", test_wav::pcm16_wav(44100, 2, 44100 * 3));
    }

    Json session_script(const fs::path& session_file) {
        return {
            {"43", {{"body", Json{{"session_path", {{"path", session_file.string()}}}}.dump()}}},
            {"42", {{"body", R"({"session_name":"Foley"})"}}},
            {"35", {{"body", R"({"sample_rate":"SR_96000"})"}}},
            {"36", {{"body", R"({"current_setting":"Bit24"})"}}},
            {"38", {{"body", R"({"current_setting":"STCR_Fps25"})"}}},
            {"82", {{"body", R"({"in_time":"1|1|000"})"}}},
            {"123", {{"body", R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1"]}]}]})"}}},
        };
    }
    static Json selection(std::string_view cmd, int id) {
        return {{"id", id},
                {"cmd", cmd},
                {"args",
                 {{"volumeUuid", "V"}, {"relPath", "sfx/Door Slam.wav"}, {"inSec", 0.5}, {"outSec", 2.25},
                  {"exportMono", false}}}};
    }
    // The one file of the first recorded import request of `command` (123, or the older 2,
    // which nests its list in "audio_data").
    static std::string imported(const std::vector<Json>& requests, int command) {
        for (const auto& r : requests) {
            if (r["command"] != command) continue;
            const Json body = Json::parse(r["body"].get<std::string>());
            return (command == 2 ? body["audio_data"] : body)["file_list"][0].get<std::string>();
        }
        return "";
    }
};

TEST_F(PtProgramWithAsset, DropIntoA96kSessionAndSendOnTheCurrentPath) {
    const fs::path session_file = home_ / "Foley/Foley.ptx";
    if (!serve(session_script(session_file))) GTEST_SKIP() << "[::1]:31416 is taken on this machine";

    auto answers = run_headless({selection("drop_selection", 1)});
    ASSERT_TRUE(answers.contains(1));
    const fs::path dropped = home_ / "Foley/Audio Files/Door Slam__0.500-2.250.wav";
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    EXPECT_EQ(answers[1]["ok"]["filePath"], dropped.string());
    EXPECT_EQ(probe_stream(dropped), Json::array({"pcm_s24le", "96000", 2, 168000}));
    auto tags = tool({"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "json", dropped.string()});
    ASSERT_TRUE(tags);
    // ffprobe shows the broadcast-wave description as "comment", the originator as "encoded_by".
    EXPECT_EQ(Json::parse(*tags)["format"]["tags"],
              (Json{{"comment", "Door Slam.wav [0.500s - 2.250s]"},
                    {"encoded_by", "Corvane"},
                    {"originator_reference", "Door Slam.wav @ 0.500s"},
                    {"time_reference", "22050"}}));

    answers = run_headless({selection("pt_send", 1)});
    ASSERT_TRUE(answers.contains(1));
    EXPECT_EQ(answers[1].dump(), R"({"id":1,"ok":"已发送到 Pro Tools「Foley」（光标 1|1|000）"})");
    auto requests = recorded();
    const fs::path scratch = data_dir() / "render-tmp/Door Slam__0.500-2.250.wav";
    EXPECT_EQ(imported(requests, 123), scratch.string());
    EXPECT_FALSE(fs::exists(scratch));  // copied into the session, then deleted
    auto spot = std::ranges::find_if(requests, [](const Json& r) { return r["command"] == 124; });
    ASSERT_NE(spot, requests.end());
    EXPECT_THAT((*spot)["body"].get<std::string>(), HasSubstr(R"("dst_track_name":"Door Slam__0.500-2.250")"));
}

TEST_F(PtProgramWithAsset, SendOnTheOlderPath) {
    Json script = session_script(home_ / "Foley/Foley.ptx");
    script["55"] = {{"body", R"({"version":2024})"}};
    if (!serve(script)) GTEST_SKIP() << "[::1]:31416 is taken on this machine";
    Json send = selection("pt_send", 1);
    send["args"]["useOriginal"] = true;
    send["args"]["copyMode"] = "reference";
    auto answers = run_headless({send});
    ASSERT_TRUE(answers.contains(1));
    EXPECT_EQ(answers[1].dump(), R"({"id":1,"ok":"已发送到 Pro Tools「兼容模式」（光标 1|1|000）"})");
    auto requests = recorded();
    EXPECT_EQ(imported(requests, 2), (home_ / "mnt/sfx/Door Slam.wav").string());
    EXPECT_TRUE(std::ranges::none_of(requests, [](const Json& r) { return r["command"] == 43; }));
    EXPECT_THAT(tagged_lines("ptsl"), testing::Contains("  PT 版本 Some(2024) → 老路径 Import(2)"));
}

}  // namespace
}  // namespace corvane_test
