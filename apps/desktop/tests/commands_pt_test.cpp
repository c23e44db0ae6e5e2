// The Pro Tools commands against the scripted stand-in: the session facts through the
// dispatcher, polls that share the call in flight, and sending a file onto a track by
// either import path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "commands_pt.hpp"
#include "diag_log.hpp"
#include "fake_ptsl.hpp"
#include "ptsl_test_support.hpp"
#include "wav_bytes.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::PtslCache;
using corvane_desktop::PtslCacheOptions;
using corvane_desktop::pt_send_detail::FileToSend;
using quarn_ptsl::fake::FakePtsl;
using quarn_ptsl::fake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string SESSION_PATH = R"({"session_path":{"path":"/Users/a/Proj/Proj.ptx"}})";

class PtCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fake_ = FakePtsl::start();
        ASSERT_TRUE(fake_) << "the stand-in service cannot listen on [::1]";
        use_cache(5s);
        h_.emplace(data_dir());
    }
    void TearDown() override {
        h_.reset();
        corvane_desktop::set_ptsl_cache(std::make_shared<PtslCache>());
        TempHome::TearDown();
    }

    void use_cache(quarn_ptsl::Duration timeout, std::string endpoint = "") {
        cache_ = std::make_shared<PtslCache>(PtslCacheOptions{endpoint.empty() ? fake_->endpoint() : endpoint, timeout});
        corvane_desktop::set_ptsl_cache(cache_);
    }

    void script_session(std::string name, std::string rate, std::string depth) {
        fake_->set(43, Reply::ok(SESSION_PATH));
        fake_->set(42, Reply::ok(R"({"session_name":")" + name + R"("})"));
        fake_->set(35, Reply::ok(R"({"sample_rate":")" + rate + R"("})"));
        fake_->set(36, Reply::ok(R"({"current_setting":")" + depth + R"("})"));
        fake_->set(38, Reply::ok(R"({"current_setting":"STCR_Fps25"})"));
    }

    std::vector<std::string> lines() { return tagged_lines("ptsl"); }

    std::unique_ptr<FakePtsl> fake_;
    std::shared_ptr<PtslCache> cache_;
    std::optional<Harness> h_;
};

TEST_F(PtCommands, SessionFactsOfAnOpenSession) {
    script_session("Proj", "SR_96000", "Bit24");
    auto a = h_->call("get_pt_session");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->dump(),
              R"({"sessionName":"Proj","sessionPath":"/Users/a/Proj/Proj.ptx","audioDir":"/Users/a/Proj/Audio Files",)"
              R"("audioDirSource":"ptsl.audio_dir.convention","sampleRate":96000,"bitDepth":24,"timecodeRate":"STCR_Fps25"})");
    EXPECT_THAT(lines(), ElementsAre(StartsWith("#1 get_pt_session(底栏轮询) 连接+注册成功"),
                                     MatchesRegex("  session_info 成功 [0-9]+ms")));
}

TEST_F(PtCommands, SessionWithoutFormatOrFolder) {
    fake_->set(43, Reply::ok(R"({"session_path":{"path":"Proj.ptx"}})"));
    fake_->set(35, Reply::failed(""));
    auto a = h_->call("get_pt_session");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->dump(), R"({"sessionName":"","sessionPath":"Proj.ptx","audioDir":"","audioDirSource":"ptsl.audio_dir.unknown",)"
                         R"("sampleRate":null,"bitDepth":null,"timecodeRate":""})");
}

TEST_F(PtCommands, NoOpenSessionFailsAndKeepsTheClient) {
    fake_->set(43, Reply::failed(R"({"errors":[{"command_error_type":"PT_NoOpenedSession"}]})"));
    for (int i = 0; i < 2; ++i) {
        auto a = h_->call("get_pt_session");
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error(), "Pro Tools 没有打开工程");
    }
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("连接+注册成功"), MatchesRegex("  session_info 失败 [0-9]+ms：NoOpenedSession"),
                                     StartsWith("#2 get_pt_session(底栏轮询) 复用连接"),
                                     MatchesRegex("  session_info 失败 [0-9]+ms：NoOpenedSession")));
}

TEST_F(PtCommands, BrokenLinkDuringTheFactsIsDropped) {
    fake_->set(43, Reply::aborted(14, "reset"));
    auto a = h_->call("get_pt_session");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "PTSL 调用失败：UNAVAILABLE: reset");
    auto log = lines();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(log[1], StartsWith("  session_info 失败 "));
    EXPECT_THAT(log[1], HasSubstr(R"(：Rpc(Status { code: UNAVAILABLE, message: "reset" }))"));
    EXPECT_EQ(log[2], "  ★ 连接类错误：丢弃缓存的 PTSL 连接，下次重连重注册");
    EXPECT_FALSE(cache_->kept().has_value());
}

TEST_F(PtCommands, ProToolsNotRunning) {
    use_cache(2s, fmt::format("http://[::1]:{}", quarn_ptsl::test::closed_port()));
    auto a = h_->call("get_pt_session");
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error(), MatchesRegex("连不上 Pro Tools（connection to .* failed）：请确认 Pro Tools 正在运行"));
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("连接/注册失败")));
}

TEST_F(PtCommands, ConcurrentPollsShareTheCallInFlight) {
    script_session("Proj", "SR_48000", "Bit24");
    Reply slow = Reply::ok(SESSION_PATH);
    slow.delay = 300ms;
    fake_->set(43, slow);
    corvane_desktop::CommandContext ctx{h_->state(), h_->app()};
    std::vector<std::future<std::expected<corvane_desktop::PtSessionDto, std::string>>> polls;
    polls.push_back(std::async(std::launch::async, [&] { return corvane_desktop::commands::get_pt_session(ctx); }));
    for (int i = 0; i < 500 && fake_->commands().size() < 3; ++i) std::this_thread::sleep_for(2ms);
    for (int i = 0; i < 3; ++i)
        polls.push_back(std::async(std::launch::async, [&] { return corvane_desktop::commands::get_pt_session(ctx); }));
    for (auto& p : polls) {
        auto r = p.get();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->sample_rate, 48000u);
    }
    auto commands = fake_->commands();
    EXPECT_EQ(std::ranges::count(commands, 43), 1);
    EXPECT_EQ(std::ranges::count(commands, 70), 1);
}

TEST_F(PtCommands, ASharedPollStillKeepsItsDeadline) {
    use_cache(300ms);
    script_session("Proj", "SR_48000", "Bit24");
    fake_->set(42, Reply::hung());
    fake_->set(35, Reply::hung());
    corvane_desktop::CommandContext ctx{h_->state(), h_->app()};
    auto leader = std::async(std::launch::async, [&] { return corvane_desktop::commands::get_pt_session(ctx); });
    for (int i = 0; i < 500 && std::ranges::count(fake_->commands(), 43) == 0; ++i) std::this_thread::sleep_for(2ms);
    const auto start = std::chrono::steady_clock::now();
    auto joined = corvane_desktop::commands::get_pt_session(ctx);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), "PTSL 调用超时（0.3s）：Pro Tools 可能正忙，或弹了模态框");
    EXPECT_LT(waited, 550ms);
    // The shared call goes on to its own end: the name and rate steps time out, the rest
    // answers.
    auto facts = leader.get();
    ASSERT_TRUE(facts.has_value()) << facts.error();
    EXPECT_EQ(facts->session_name, "");
    EXPECT_EQ(std::ranges::count(fake_->commands(), 43), 1);
}

// Sending a file, after it is made: both import paths, the track choice and the clean-up.
class PtSend : public PtCommands {
protected:
    void SetUp() override {
        PtCommands::SetUp();
        dir_ = home_ / "sfx";
        fs::create_directories(dir_);
        stereo_ = dir_ / "Door Slam.wav";
        mono_ = dir_ / "Mono Hit.wav";
        write_file(stereo_, test_wav::pcm16_wav(48000, 2, 480));
        write_file(mono_, test_wav::pcm16_wav(48000, 1, 480));
        script_session("Foley", "SR_48000", "Bit24");
        fake_->set(82, Reply::ok(R"({"in_time":" 1|1|000 "})"));
        fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1","c2"]}]}]})"));
    }

    std::expected<std::string, std::string> send(const fs::path& file, bool scratch = false, bool copy = true) {
        fake_->clear_requests();
        return corvane_desktop::pt_send_detail::send_file(*cache_, FileToSend{file, scratch}, copy);
    }
    void tracks(std::string rows) { fake_->set(3, Reply::ok(R"({"track_list":[)" + rows + "]}")); }
    // The commands sent after connecting.
    std::vector<std::int32_t> sent() {
        auto all = fake_->commands();
        std::erase_if(all, [](auto c) { return c == 70 || c == 55; });
        return all;
    }
    std::string body_of(std::int32_t command) {
        for (const auto& r : fake_->requests())
            if (r.command == command) return r.body;
        return "";
    }

    fs::path dir_, stereo_, mono_;
};

TEST_F(PtSend, OlderVersionsImportOntoANewTrack) {
    const std::pair<const char*, const char*> versions[] = {{R"({"version":2024})", "Some(2024)"}, {"{}", "None"}};
    for (const auto& [answer, shown] : versions) {
        SCOPED_TRACE(shown);
        fake_->set(55, Reply::ok(answer));
        cache_->ptsl_fail(quarn_ptsl::PtslError::Timeout{1s});  // connect anew, probing again
        auto r = send(stereo_);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, "已发送到 Pro Tools「兼容模式」（光标 1|1|000）");
        EXPECT_EQ(sent(), (std::vector<std::int32_t>{82, 2}));
        EXPECT_THAT(body_of(2), HasSubstr(R"("audio_operations":"CopyAudio","file_list":[")" + stereo_.string() + R"("])"));
        EXPECT_THAT(body_of(2), HasSubstr(R"({"location":"1|1|000","time_type":"TLType_BarsBeats"})"));
        EXPECT_THAT(lines(), testing::Contains(fmt::format("  PT 版本 {} → 老路径 Import(2)", shown)));
    }
}

TEST_F(PtSend, CurrentVersionMakesATrackNamedAfterTheFile) {
    tracks(R"({"name":"Door Slam","format":"TF_Stereo"},{"name":"Door Slam 2","format":"TF_Stereo"})");
    auto r = send(stereo_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "已发送到 Pro Tools「Foley」（光标 1|1|000）");
    EXPECT_EQ(sent(), (std::vector<std::int32_t>{43, 42, 35, 36, 38, 82, 3, 123, 72, 124}));
    EXPECT_EQ(body_of(123), R"({"audio_operations":"AOperations_CopyAudio","file_list":[")" + stereo_.string() + R"("]})");
    EXPECT_THAT(body_of(72), HasSubstr(R"("track_format":"TF_Stereo","track_name":"Door Slam 3")"));
    EXPECT_EQ(body_of(124), R"({"dst_location_data":{"location":{"location":"1|1|000","time_type":"TLType_BarsBeats"},)"
                            R"("location_type":"SLType_Start"},"dst_track_name":"Door Slam 3","src_clips":["c1","c2"]})");
    auto log = lines();
    EXPECT_THAT(log, testing::Contains(R"(  光标="1|1|000" 选中轨=None 现有轨=2)"));
    EXPECT_THAT(log, testing::Contains(R"(  建新轨 "Door Slam 3"（立体声）)"));
}

TEST_F(PtSend, ChoosesTheSelectedTrackWhenItsChannelsFit) {
    struct Case {
        const char* name;
        bool stereo_file;
        std::string rows;
        std::string track;
        bool created;
        std::string state_line;
    };
    const Case cases[] = {
        {"mono file, selected mono track", false,
         R"({"name":"VO","format":"TF_Mono","track_attributes":{"is_selected":"SetExplicitly"}})", "VO", false,
         R"(  光标="1|1|000" 选中轨=Some(("VO", true)) 现有轨=1)"},
        {"stereo file, selected mono track", true,
         R"({"name":"VO","format":"TF_Mono","track_attributes":{"is_selected":"SetExplicitly"}})", "Door Slam", true,
         R"(  光标="1|1|000" 选中轨=Some(("VO", true)) 现有轨=1)"},
        {"stereo file, first of two selected", true,
         R"({"name":"A","format":"TF_Mono","track_attributes":{"is_selected":"None"}},)"
         R"({"name":"FX \"1\"","format":"TF_Stereo","track_attributes":{"is_selected":"x"}},)"
         R"({"name":"VO","format":"TF_Mono","track_attributes":{"is_selected":"x"}})",
         "FX \"1\"", false, R"(  光标="1|1|000" 选中轨=Some(("FX \"1\"", false)) 现有轨=3)"},
        {"mono file, another name in other case", false, R"({"name":"mono hit","format":"TF_Mono"})", "Mono Hit", true,
         R"(  光标="1|1|000" 选中轨=None 现有轨=1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracks(c.rows);
        auto r = send(c.stereo_file ? stereo_ : mono_);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_THAT(body_of(124), HasSubstr(R"("dst_track_name":)" + Json(c.track).dump()));
        EXPECT_EQ(std::ranges::count(sent(), 72), c.created ? 1 : 0);
        if (c.created) {
            EXPECT_THAT(body_of(72), HasSubstr(c.stereo_file ? R"("TF_Stereo")" : R"("TF_Mono")"));
        }
        EXPECT_THAT(lines(), testing::Contains(c.state_line));
    }
}

TEST_F(PtSend, UnreadableCursorAndTracksAreNoFailure) {
    fake_->set(82, Reply::ok(R"({"in_time":"  "})"));
    fake_->set(3, Reply::ok("not json"));
    auto r = send(mono_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "已发送到 Pro Tools「Foley」（工程起点）");
    EXPECT_THAT(body_of(124), HasSubstr(R"({"location":"","time_type":"TLType_BarsBeats"})"));
    EXPECT_THAT(lines(), testing::Contains(R"(  光标="" 选中轨=None 现有轨=0)"));
    EXPECT_THAT(lines(), testing::Contains(R"(  建新轨 "Mono Hit"（单声道）)"));

    // A cursor lost with the link: the client is dropped, the send goes on.
    fake_->set(82, Reply::aborted(14, "reset"));
    r = send(mono_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "已发送到 Pro Tools「Foley」（工程起点）");
    EXPECT_THAT(lines(), testing::Contains("  ★ 连接类错误：丢弃缓存的 PTSL 连接，下次重连重注册"));
    EXPECT_FALSE(cache_->kept().has_value());
}

TEST_F(PtSend, ScratchFileKeptOrDeletedByOutcome) {
    const std::string refused = R"({"errors":[{"command_error_type":"PT_Refused","command_error_message":"no"}]})";
    struct Case {
        const char* name;
        std::function<void(FakePtsl&)> script;
        bool scratch;
        bool copy;
        std::optional<std::string> answer;  // else the error text
        std::string error;
        bool file_left;
    };
    const Case cases[] = {
        {"spot done, copied", [](FakePtsl&) {}, true, true, "已发送到 Pro Tools「Foley」（光标 1|1|000）", "", false},
        {"spot done, referred to", [](FakePtsl&) {}, true, false, "已发送到 Pro Tools「Foley」（光标 1|1|000）", "", true},
        {"spot done, the catalogued file", [](FakePtsl&) {}, false, true, "已发送到 Pro Tools「Foley」（光标 1|1|000）", "",
         true},
        {"spot refused, copied", [&](FakePtsl& f) { f.set(124, Reply::failed(refused)); }, true, true, std::nullopt,
         "投放失败：Pro Tools 拒绝了该操作：PT_Refused（no）", false},
        {"spot refused, referred to", [&](FakePtsl& f) { f.set(124, Reply::failed(refused)); }, true, false, std::nullopt,
         "投放失败：Pro Tools 拒绝了该操作：PT_Refused（no）", true},
        {"import refused", [&](FakePtsl& f) { f.set(123, Reply::failed(refused)); }, true, true, std::nullopt,
         "Pro Tools 拒绝了该操作：PT_Refused（no）", true},
        {"track refused", [&](FakePtsl& f) { f.set(72, Reply::failed(refused)); }, true, true, std::nullopt,
         "Pro Tools 拒绝了该操作：PT_Refused（no）", true},
        {"no session", [](FakePtsl& f) { f.set(43, Reply::ok("{}")); }, true, true, std::nullopt,
         "Pro Tools 没有打开工程", true},
        {"older import refused, copied",
         [&](FakePtsl& f) {
             f.set(55, Reply::ok(R"({"version":2024})"));
             f.set(2, Reply::failed(refused));
         },
         true, true, std::nullopt, "投放失败：Pro Tools 拒绝了该操作：PT_Refused（no）", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = FakePtsl::start();
        use_cache(5s);
        script_session("Foley", "SR_48000", "Bit24");
        fake_->set(82, Reply::ok(R"({"in_time":"1|1|000"})"));
        fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1"]}]}]})"));
        c.script(*fake_);
        const fs::path file = dir_ / "scratch.wav";
        write_file(file, test_wav::pcm16_wav(48000, 1, 480));
        auto r = send(file, c.scratch, c.copy);
        if (c.answer) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.answer);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(fs::exists(file), c.file_left);
        if (!c.copy) {
            EXPECT_THAT(body_of(123), HasSubstr(R"("AOperations_AddAudio")"));
        }
    }
}

TEST_F(PtSend, NoClientLeavesTheScratchFile) {
    use_cache(2s, fmt::format("http://[::1]:{}", quarn_ptsl::test::closed_port()));
    const fs::path file = dir_ / "scratch.wav";
    write_file(file, test_wav::pcm16_wav(48000, 1, 480));
    auto r = send(file, true, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), StartsWith("连不上 Pro Tools"));
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace corvane_test
