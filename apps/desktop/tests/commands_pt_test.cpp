// The Pro Tools commands against the scripted stand-in: the session facts through the
// dispatcher, polls that share the call in flight, a selection dropped into the session's
// audio folder, and sending a file onto a track by either import path.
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

#include <unistd.h>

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

// The reply body that every session-facts test scripts for the path step.
const std::string SESSION_PATH = R"({"session_path":{"path":"/Users/a/Proj/Proj.ptx"}})";

// Each test gets a fake PTSL service, a connection cache aimed at it and installed as the
// process-wide cache, and a harness. Tests read back the "ptsl" lines of the diagnostic log.
class PtCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fake_ = FakePtsl::start();
        // Without a listening fake service every test would fail, so SetUp stops here.
        ASSERT_TRUE(fake_) << "the stand-in service cannot listen on [::1]";
        use_cache(5s);
        // The harness is built after the cache is installed, so its commands go through this
        // test's cache.
        h_.emplace(data_dir());
    }
    void TearDown() override {
        h_.reset();
        // A fresh default cache is installed, so the process-wide cache no longer points at this
        // test's fake service once it is gone.
        corvane_desktop::set_ptsl_cache(std::make_shared<PtslCache>());
        TempHome::TearDown();
    }

    // Builds a cache for `endpoint`, or for the fake service when it is empty, with `timeout` as
    // the call deadline, and installs it as the process-wide cache.
    void use_cache(quarn_ptsl::Duration timeout, std::string endpoint = "") {
        cache_ = std::make_shared<PtslCache>(PtslCacheOptions{endpoint.empty() ? fake_->endpoint() : endpoint, timeout});
        corvane_desktop::set_ptsl_cache(cache_);
    }

    // Scripts the session facts: command 43 answers the path, 42 the name, 35 the sample rate, 36
    // the bit depth and 38 the timecode rate.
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
    // The audio folder is derived from the session file's folder plus "Audio Files". Its source is
    // tagged as that convention, and SR_96000 and Bit24 become the numbers 96000 and 24.
    EXPECT_EQ(a->dump(),
              R"({"sessionName":"Proj","sessionPath":"/Users/a/Proj/Proj.ptx","audioDir":"/Users/a/Proj/Audio Files",)"
              R"("audioDirSource":"ptsl.audio_dir.convention","sampleRate":96000,"bitDepth":24,"timecodeRate":"STCR_Fps25"})");
    // The first call connects and registers, then logs the facts step with its time in
    // milliseconds.
    EXPECT_THAT(lines(), ElementsAre(StartsWith("#1 get_pt_session(底栏轮询) 连接+注册成功"),
                                     MatchesRegex("  session_info 成功 [0-9]+ms")));
}

TEST_F(PtCommands, SessionWithoutFormatOrFolder) {
    // A bare file name has no folder, so the audio folder is empty and its source is tagged
    // unknown. The failed rate step gives null, and unscripted steps give empty text or null.
    fake_->set(43, Reply::ok(R"({"session_path":{"path":"Proj.ptx"}})"));
    fake_->set(35, Reply::failed(""));
    auto a = h_->call("get_pt_session");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->dump(), R"({"sessionName":"","sessionPath":"Proj.ptx","audioDir":"","audioDirSource":"ptsl.audio_dir.unknown",)"
                         R"("sampleRate":null,"bitDepth":null,"timecodeRate":""})");
}

// An answer nested far past the bound, in a member nothing reads, is one that cannot be read.
TEST_F(PtCommands, ADeeplyNestedAnswerIsABadResponse) {
    const std::string prefix = R"({"session_path":{"path":"/Users/a/Proj/Proj.ptx"},"extra":)";
    // 100000 nested arrays sit in a member that nothing reads, yet the whole answer is still
    // refused.
    fake_->set(43, Reply::ok(prefix + nested_arrays(100'000) + "}"));
    auto a = h_->call("get_pt_session");
    ASSERT_FALSE(a.has_value());
    // The parser stops at its depth bound, and the error column points 256 characters into the
    // brackets past the prefix.
    EXPECT_EQ(a.error(), fmt::format("无法解析 Pro Tools 的响应：recursion limit exceeded at line 1 column {}",
                                     prefix.size() + 256));
}

TEST_F(PtCommands, NoOpenSessionFailsAndKeepsTheClient) {
    // The service answers the path step with a failure saying no session is open.
    fake_->set(43, Reply::failed(R"({"errors":[{"command_error_type":"PT_NoOpenedSession"}]})"));
    for (int i = 0; i < 2; ++i) {
        auto a = h_->call("get_pt_session");
        // This is a failure of the call, not of the link, so the connection is kept.
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error(), "Pro Tools 没有打开工程");
    }
    // The second call's log line shows it reused the kept connection instead of connecting again.
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("连接+注册成功"), MatchesRegex("  session_info 失败 [0-9]+ms：NoOpenedSession"),
                                     StartsWith("#2 get_pt_session(底栏轮询) 复用连接"),
                                     MatchesRegex("  session_info 失败 [0-9]+ms：NoOpenedSession")));
}

TEST_F(PtCommands, BrokenLinkDuringTheFactsIsDropped) {
    // Status code 14 is gRPC UNAVAILABLE, which appears in the error text below.
    fake_->set(43, Reply::aborted(14, "reset"));
    auto a = h_->call("get_pt_session");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "PTSL 调用失败：UNAVAILABLE: reset");
    auto log = lines();
    // Three lines: the connect, the failed facts step, and the note that the cached connection was
    // dropped.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(log[1], StartsWith("  session_info 失败 "));
    EXPECT_THAT(log[1], HasSubstr(R"(：Rpc(Status { code: UNAVAILABLE, message: "reset" }))"));
    EXPECT_EQ(log[2], "  ★ 连接类错误：丢弃缓存的 PTSL 连接，下次重连重注册");
    // After a link error the cache holds no connection, so the next call connects and registers
    // again.
    EXPECT_FALSE(cache_->kept().has_value());
}

TEST_F(PtCommands, ProToolsNotRunning) {
    // A closed local port, with a 2 s deadline, so the connection fails fast.
    use_cache(2s, fmt::format("http://[::1]:{}", quarn_ptsl::test::closed_port()));
    auto a = h_->call("get_pt_session");
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a.error(), MatchesRegex("连不上 Pro Tools（connection to .* failed）：请确认 Pro Tools 正在运行"));
    // Connecting fails, so the log has a single line and no step lines.
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("连接/注册失败")));
}

TEST_F(PtCommands, ConcurrentPollsShareTheCallInFlight) {
    script_session("Proj", "SR_48000", "Bit24");
    // The path step is answered late enough for the later polls to come while it is under
    // way, even as threads of a sanitizer build on busy cores start.
    Reply slow = Reply::ok(SESSION_PATH);
    // A one-second delay on the path reply keeps the first poll in flight while the others start.
    slow.delay = 1s;
    fake_->set(43, slow);
    corvane_desktop::CommandContext ctx{h_->state(), h_->app()};
    std::vector<std::future<std::expected<corvane_desktop::PtSessionDto, std::string>>> polls;
    polls.push_back(std::async(std::launch::async, [&] { return corvane_desktop::commands::get_pt_session(ctx); }));
    // The later polls start only once the path step has reached the fake service, so they find the
    // call in flight and share it.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(fake_->commands(), 43) > 0; }));
    for (int i = 0; i < 3; ++i)
        polls.push_back(std::async(std::launch::async, [&] { return corvane_desktop::commands::get_pt_session(ctx); }));
    for (auto& p : polls) {
        auto r = p.get();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->sample_rate, 48000u);
    }
    auto commands = fake_->commands();
    // The path step went out once, and 70, which `sent` counts as a connection step, also went out
    // once: four polls shared one connection and one call.
    EXPECT_EQ(std::ranges::count(commands, 43), 1);
    EXPECT_EQ(std::ranges::count(commands, 70), 1);
}

TEST_F(PtCommands, ASharedPollStillKeepsItsDeadline) {
    // A deadline a sanitizer build on busy cores keeps for the calls that answer; every step
    // after the path runs into it, so the shared call outlasts a joined poll's deadline by
    // three more.
    use_cache(1s);
    script_session("Proj", "SR_48000", "Bit24");
    // Every step after the path hangs and never answers.
    for (std::int32_t step : {42, 35, 36, 38}) fake_->set(step, Reply::hung());
    corvane_desktop::CommandContext ctx{h_->state(), h_->app()};
    auto leader = std::async(std::launch::async, [&] { return corvane_desktop::commands::get_pt_session(ctx); });
    // The leader is inside the path step before the joining poll starts.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(fake_->commands(), 43) > 0; }));
    const auto start = std::chrono::steady_clock::now();
    // This poll joins the leader's call in flight but keeps its own 1 s deadline.
    auto joined = corvane_desktop::commands::get_pt_session(ctx);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error(), "PTSL 调用超时（1s）：Pro Tools 可能正忙，或弹了模态框");
    // It waited its own deadline, not for the end of the shared call.
    EXPECT_GE(waited, 1s);
    // The leader is still running after the joined poll has given up.
    EXPECT_EQ(leader.wait_for(0s), std::future_status::timeout);
    // The shared call goes on to its own end, where only the path answered.
    auto facts = leader.get();
    ASSERT_TRUE(facts.has_value()) << facts.error();
    // Only the path answered, so the leader's facts come back with an empty name rather than an
    // error.
    EXPECT_EQ(facts->session_name, "");
    // The joined poll did not send its own path request.
    EXPECT_EQ(std::ranges::count(fake_->commands(), 43), 1);
}

// Sending a file, after it is made: both import paths, the track choice and the clean-up.
class PtSend : public PtCommands {
protected:
    // Every send test gets a stereo and a mono 480-frame file, the "Foley" session, a cursor reply
    // padded with spaces and an import reply with two clip ids.
    void SetUp() override {
        PtCommands::SetUp();
        dir_ = home_ / "sfx";
        fs::create_directories(dir_);
        stereo_ = dir_ / "Door Slam.wav";
        mono_ = dir_ / "Mono Hit.wav";
        write_file(stereo_, test_wav::pcm16_wav(48000, 2, 480));
        write_file(mono_, test_wav::pcm16_wav(48000, 1, 480));
        script_session("Foley", "SR_48000", "Bit24");
        // The spaces around the cursor are trimmed; the answers show 1|1|000.
        fake_->set(82, Reply::ok(R"({"in_time":" 1|1|000 "})"));
        fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1","c2"]}]}]})"));
    }

    // Requests are cleared first, so `sent` and `body_of` see only this send. `scratch` marks the
    // file as one to clean up, and `copy` picks copying over referring to the file.
    std::expected<std::string, std::string> send(const fs::path& file, bool scratch = false, bool copy = true) {
        fake_->clear_requests();
        return corvane_desktop::pt_send_detail::send_file(*cache_, FileToSend{file, scratch}, copy);
    }
    // Scripts the track list answer for command 3 from comma-separated track objects.
    void tracks(std::string rows) { fake_->set(3, Reply::ok(R"({"track_list":[)" + rows + "]}")); }
    // The commands sent after connecting.
    std::vector<std::int32_t> sent() {
        auto all = fake_->commands();
        // 70 and 55 are left out as connection steps.
        std::erase_if(all, [](auto c) { return c == 70 || c == 55; });
        return all;
    }
    std::string body_of(std::int32_t command) {
        // Returns the body of the first request for `command`, or empty text when it was never
        // sent.
        for (const auto& r : fake_->requests())
            if (r.command == command) return r.body;
        return "";
    }

    fs::path dir_, stereo_, mono_;
};

TEST_F(PtSend, OlderVersionsImportOntoANewTrack) {
    // A version of 2024, or no version at all, picks the older path.
    const std::pair<const char*, const char*> versions[] = {{R"({"version":2024})", "Some(2024)"}, {"{}", "None"}};
    for (const auto& [answer, shown] : versions) {
        SCOPED_TRACE(shown);
        fake_->set(55, Reply::ok(answer));
        // Failing the cache with a timeout drops the connection, so the next send connects again
        // and asks command 55 once more.
        cache_->ptsl_fail(quarn_ptsl::PtslError::Timeout{1s});  // connect anew, probing again
        auto r = send(stereo_);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, "已发送到 Pro Tools「兼容模式」（光标 1|1|000）");
        // The older path sends only the cursor step and Import (2): no session facts, no track
        // list, no spot.
        EXPECT_EQ(sent(), (std::vector<std::int32_t>{82, 2}));
        // Import carries CopyAudio and the file's path in its list.
        EXPECT_THAT(body_of(2), HasSubstr(R"("audio_operations":"CopyAudio","file_list":[")" + stereo_.string() + R"("])"));
        EXPECT_THAT(body_of(2), HasSubstr(R"({"location":"1|1|000","time_type":"TLType_BarsBeats"})"));
        EXPECT_THAT(lines(), testing::Contains(fmt::format("  PT 版本 {} → 老路径 Import(2)", shown)));
    }
}

TEST_F(PtSend, CurrentVersionMakesATrackNamedAfterTheFile) {
    // "Door Slam" and "Door Slam 2" exist, so the new track takes the next free suffix, "Door Slam
    // 3".
    tracks(R"({"name":"Door Slam","format":"TF_Stereo"},{"name":"Door Slam 2","format":"TF_Stereo"})");
    auto r = send(stereo_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "已发送到 Pro Tools「Foley」（光标 1|1|000）");
    // The current path: session facts, cursor, track list, import (123), new track (72), then spot
    // (124) onto it.
    EXPECT_EQ(sent(), (std::vector<std::int32_t>{43, 42, 35, 36, 38, 82, 3, 123, 72, 124}));
    EXPECT_EQ(body_of(123), R"({"audio_operations":"AOperations_CopyAudio","file_list":[")" + stereo_.string() + R"("]})");
    EXPECT_THAT(body_of(72), HasSubstr(R"("track_format":"TF_Stereo","track_name":"Door Slam 3")"));
    // The spot places the clip ids from the import reply on the new track, starting at the cursor
    // in bars and beats.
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
    // The selected track is used only when its channel count fits the file; otherwise a new track
    // named after the file is made. With two selected, the first selected is chosen. A track whose
    // name differs only in case does not count as a match.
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
        // The expected track name is JSON-encoded, so the quotes in FX "1" match their escaped
        // form in the body.
        EXPECT_THAT(body_of(124), HasSubstr(R"("dst_track_name":)" + Json(c.track).dump()));
        // Command 72 goes out only when a new track had to be made.
        EXPECT_EQ(std::ranges::count(sent(), 72), c.created ? 1 : 0);
        if (c.created) {
            EXPECT_THAT(body_of(72), HasSubstr(c.stereo_file ? R"("TF_Stereo")" : R"("TF_Mono")"));
        }
        EXPECT_THAT(lines(), testing::Contains(c.state_line));
    }
}

TEST_F(PtSend, UnreadableCursorAndTracksAreNoFailure) {
    // A blank cursor and a track list that is not JSON are read as no cursor and no tracks, and
    // the send still goes through.
    fake_->set(82, Reply::ok(R"({"in_time":"  "})"));
    fake_->set(3, Reply::ok("not json"));
    auto r = send(mono_);
    ASSERT_TRUE(r.has_value()) << r.error();
    // With no cursor, the answer says the clip went to the session start and the spot's location
    // is empty.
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
    // The scratch file is deleted only after a successful spot with copy, or once an import that
    // copied has gone through and a later step failed. It stays when referred to, when it is the
    // catalogued file, or when the send failed before the import.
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
        // Each case gets a fresh fake service and cache, so one case's scripted failure does not
        // leak into the next.
        fake_ = FakePtsl::start();
        use_cache(5s);
        script_session("Foley", "SR_48000", "Bit24");
        fake_->set(82, Reply::ok(R"({"in_time":"1|1|000"})"));
        fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1"]}]}]})"));
        c.script(*fake_);
        const fs::path file = dir_ / "scratch.wav";
        write_file(file, test_wav::pcm16_wav(48000, 1, 480));
        // `scratch` marks the file for deletion on success; `copy` picks CopyAudio over AddAudio.
        auto r = send(file, c.scratch, c.copy);
        if (c.answer) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, *c.answer);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(fs::exists(file), c.file_left);
        // A file sent by reference is imported with AddAudio.
        if (!c.copy) {
            EXPECT_THAT(body_of(123), HasSubstr(R"("AOperations_AddAudio")"));
        }
    }
}

TEST_F(PtSend, NoClientLeavesTheScratchFile) {
    // A closed local port with a 2 s deadline: no connection is made.
    use_cache(2s, fmt::format("http://[::1]:{}", quarn_ptsl::test::closed_port()));
    const fs::path file = dir_ / "scratch.wav";
    write_file(file, test_wav::pcm16_wav(48000, 1, 480));
    auto r = send(file, true, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), StartsWith("连不上 Pro Tools"));
    // No connection means nothing was imported, so the scratch file is kept.
    EXPECT_TRUE(fs::exists(file));
}

// A catalogued sound for the commands that resolve one: "sfx/Door Slam.wav" on volume "V",
// 3 s of 44.1 kHz stereo.
class PtAssetCommands : public PtCommands {
protected:
    // Adds a catalogued sound: 3 s of 44.1 kHz stereo on online volume "V", plus an offline volume
    // "W" with no mount.
    void SetUp() override {
        PtCommands::SetUp();
        mount_ = home_ / "mnt";
        fs::create_directories(mount_ / "sfx");
        source_ = mount_ / "sfx/Door Slam.wav";
        write_file(source_, test_wav::pcm16_wav(44100, 2, 44100 * 3));
        ASSERT_TRUE(h_->repo()->upsert_volume(quarn_core::Volume{"V", "Lib", mount_.string(), true, 1}));
        ASSERT_TRUE(h_->repo()->upsert_volume(quarn_core::Volume{"W", "Away", std::nullopt, false, 1}));
    }

    // The selection 0.5 … 2.25 of the sound, with `extra` on top.
    Json args(Json extra = Json::object()) {
        // The defaults describe a 1.75 s stereo selection.
        Json a{{"volumeUuid", "V"}, {"relPath", "sfx/Door Slam.wav"}, {"inSec", 0.5}, {"outSec", 2.25},
               {"exportMono", false}};
        // Keys in `extra` replace or add to the defaults, so a test can also clear in/out or
        // switch volumes.
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        // The error code makes a missing folder yield an empty list instead of throwing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
        // Names are sorted, because directory order is not fixed.
        std::ranges::sort(out);
        return out;
    }

    fs::path mount_, source_;
};

class DropSelection : public PtAssetCommands {
protected:
    void SetUp() override {
        PtAssetCommands::SetUp();
        // The session file is placed under the temporary home, so the derived audio folder is a
        // real path the test can read.
        session_file_ = home_ / "Proj/Proj.ptx";
        audio_dir_ = home_ / "Proj/Audio Files";
        script_session("Proj", "SR_96000", "Bit24");
        // Overrides the path reply from script_session with the real session file.
        fake_->set(43, Reply::ok(Json{{"session_path", {{"path", session_file_.string()}}}}.dump()));
    }
    fs::path session_file_, audio_dir_;
};

TEST_F(DropSelection, IntoA96kSession) {
    auto a = h_->call("drop_selection", args());
    ASSERT_TRUE(a.has_value()) << a.error();
    // A 1.75 s selection rendered at the session's 96 kHz gives 1.75 × 96000 = 168000 frames, with
    // the source's 2 channels.
    const nlohmann::ordered_json expected{
        {"filePath", (audio_dir_ / "Door Slam__0.500-2.250.wav").string()},
        {"frames", 168000},
        {"sampleRate", 96000},
        {"channels", 2},
        {"durationSec", 1.75},
        {"audioDirSource", "ptsl.audio_dir.convention"},
        {"sessionName", "Proj"},
        {"sessionPath", session_file_.string()},
        {"audioDir", audio_dir_.string()},
        {"sourceSampleRate", 44100},
        {"sourceChannels", 2},
        {"sessionSampleRate", 96000},
        {"sessionBitDepth", 24},
        {"timecodeRate", "STCR_Fps25"}};
    EXPECT_EQ(a->dump(), expected.dump());
    // The connection is released after the facts step, before rendering starts.
    EXPECT_THAT(lines(), ElementsAre(StartsWith("#1 drop_selection 连接+注册成功"),
                                     MatchesRegex("  session_info 成功 [0-9]+ms"),
                                     "  已释放 PTSL 连接（渲染阶段不再占用）"));

    // Again: a second file beside the first, over the kept connection.
    auto b = h_->call("drop_selection", args());
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ((*b)["filePath"], (audio_dir_ / "Door Slam__0.500-2.250_2.wav").string());
    EXPECT_THAT(names(audio_dir_), ElementsAre("Door Slam__0.500-2.250.wav", "Door Slam__0.500-2.250_2.wav"));
    // The fourth line is the second call's header, reusing the kept connection.
    EXPECT_THAT(lines()[3], StartsWith("#2 drop_selection 复用连接"));
}

TEST_F(DropSelection, PlaybackSettingsAreLimited) {
    struct Case {
        Json settings;
        std::uint64_t frames;  // of 1.75 s at 96 kHz: 168000
        unsigned channels;
    };
    // Nulls mean defaults. Speed 20 is capped at 8, so 168000 / 8 = 21000. Speed 2 halves the
    // length to 84000, and exportMono gives one channel. A pitch change with linking off leaves
    // the length as it was.
    const Case cases[] = {
        {{{"speed", nullptr}, {"pitch", nullptr}, {"linked", nullptr}, {"reverse", nullptr}}, 168000, 2},
        {{{"speed", 20}}, 21000, 2},
        {{{"speed", 2}, {"reverse", true}, {"exportMono", true}}, 84000, 1},
        {{{"pitch", 0.1}, {"linked", false}}, 168000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        auto a = h_->call("drop_selection", args(c.settings));
        ASSERT_TRUE(a.has_value()) << a.error();
        // A 1% tolerance allows for resampling and time-stretch rounding.
        EXPECT_NEAR((*a)["frames"].get<double>(), static_cast<double>(c.frames), c.frames * 0.01);
        EXPECT_EQ((*a)["channels"], c.channels);
    }
    // The slowest speed is 0.01: 10 ms become a second.
    auto slow = h_->call("drop_selection", args({{"speed", 0}, {"inSec", 0}, {"outSec", 0.01}}));
    ASSERT_TRUE(slow.has_value()) << slow.error();
    // Speed 0 becomes the 0.01 floor, so 0.01 s of source at 96 kHz lasts 1 s, which is 96000
    // frames.
    EXPECT_NEAR((*slow)["frames"].get<double>(), 96000.0, 960.0);
}

TEST_F(DropSelection, SessionWithoutFormatRendersAt48k) {
    // With no sample rate from the session, rendering falls back to 48 kHz, so 1.75 s gives 84000
    // frames and the session fields read 0 or empty.
    fake_->set(35, Reply::failed(""));
    auto a = h_->call("drop_selection", args());
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ((*a)["sampleRate"], 48000);
    EXPECT_EQ((*a)["frames"], 84000);
    EXPECT_EQ((*a)["sessionSampleRate"], 0);
    EXPECT_EQ((*a)["sessionBitDepth"], 0);
    EXPECT_EQ((*a)["timecodeRate"], "");
    // 24-bit: the header, then 3 bytes per sample.
    const auto size = fs::file_size((*a)["filePath"].get<std::string>());
    // 84000 frames × 2 channels × 3 bytes = 504000 bytes of samples, and the header adds less than
    // 1024 more.
    EXPECT_GE(size, 84000u * 6);
    EXPECT_LT(size, 84000u * 6 + 1024);
}

TEST_F(DropSelection, Failures) {
    // An offline volume: no word with Pro Tools at all.
    auto offline = h_->call("drop_selection", args({{"volumeUuid", "W"}}));
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error(), "volume error: 卷离线，无法播放：Away（W）");
    // The offline volume is refused before any connection, so nothing is logged or sent.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(fake_->commands().empty());

    // A session file without a folder: nothing is written.
    fake_->set(43, Reply::ok(R"({"session_path":{"path":"Proj.ptx"}})"));
    auto unknown = h_->call("drop_selection", args());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "无法确定落盘目录：Pro Tools 未打开工程，或工程路径非法");
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("连接+注册成功"), MatchesRegex("  session_info 成功 [0-9]+ms"),
                                     "  已释放 PTSL 连接（渲染阶段不再占用）"));
    // The folder cannot be derived, so nothing is created under the home.
    EXPECT_FALSE(fs::exists(home_ / "Proj"));

    // No open session.
    fake_->set(43, Reply::failed(R"({"errors":[{"command_error_type":"PT_NoOpenedSession"}]})"));
    auto closed = h_->call("drop_selection", args());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), "Pro Tools 没有打开工程");
    // The facts step fails, with the log entry last.
    EXPECT_THAT(lines().back(), MatchesRegex("  session_info 失败 [0-9]+ms：NoOpenedSession"));

    // A selection the renderer refuses, after the client is let go.
    fake_->set(43, Reply::ok(Json{{"session_path", {{"path", session_file_.string()}}}}.dump()));
    // The source lasts 3 s, so an in point at 4 s is refused by the renderer. Since the connection
    // has already been released, that is the last log line.
    auto beyond = h_->call("drop_selection", args({{"inSec", 4}, {"outSec", 5}}));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), "渲染失败：入点 4.000s 超出素材时长 3.000s");
    EXPECT_EQ(lines().back(), "  已释放 PTSL 连接（渲染阶段不再占用）");
    // The refused render leaves no file in the audio folder.
    EXPECT_TRUE(names(audio_dir_).empty());

    // Pro Tools not running.
    use_cache(2s, fmt::format("http://[::1]:{}", quarn_ptsl::test::closed_port()));
    auto down = h_->call("drop_selection", args());
    ASSERT_FALSE(down.has_value());
    EXPECT_THAT(down.error(), StartsWith("连不上 Pro Tools"));
    EXPECT_THAT(lines().back(), HasSubstr("连接/注册失败"));
}

// The whole send: the file made from the arguments, then the send itself.
class PtSendCommand : public PtAssetCommands {
protected:
    void SetUp() override {
        PtAssetCommands::SetUp();
        script_session("Foley", "SR_48000", "Bit24");
        fake_->set(82, Reply::ok(R"({"in_time":"1|1|000"})"));
        fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1"]}]}]})"));
        // Rendered files go to this folder under the data directory before they are sent.
        scratch_ = data_dir() / "render-tmp";
    }
    std::string body_of(std::int32_t command, int nth = 0) {
        for (const auto& r : fake_->requests())
            if (r.command == command && nth-- == 0) return r.body;
        return "";
    }
    // The one file of an import request (123, or the older 2, which nests its list in
    // "audio_data").
    std::string imported(std::int32_t command = 123) {
        // Parsing does not throw, so a missing or bad body gives a discarded value and an empty
        // result.
        auto body = Json::parse(body_of(command), nullptr, false);
        if (command == 2 && body.is_object()) body = body["audio_data"];
        if (!body.is_object() || !body.contains("file_list")) return "";
        return body["file_list"][0].get<std::string>();
    }
    std::string new_track() {
        auto body = Json::parse(body_of(72), nullptr, false);
        // Gives "name format" for the new-track request, or empty text when none was sent.
        return body.is_object() ? body.value("track_name", "") + " " + body.value("track_format", "") : "";
    }

    fs::path scratch_;
};

TEST_F(PtSendCommand, SelectionRenderedThenSent) {
    auto a = h_->call("pt_send", args());
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(*a, "已发送到 Pro Tools「Foley」（光标 1|1|000）");
    // The render is named after the source stem plus the selection's in and out points with three
    // decimals.
    EXPECT_EQ(imported(), (scratch_ / "Door Slam__0.500-2.250.wav").string());
    EXPECT_EQ(new_track(), "Door Slam__0.500-2.250 TF_Stereo");
    // Copied into the session, so the scratch file is gone.
    EXPECT_TRUE(names(scratch_).empty());
    EXPECT_THAT(lines(), testing::Contains(StartsWith("#1 pt_send 连接+注册成功")));

    // The older path: one Import of the same kind of file.
    fake_->set(55, Reply::ok(R"({"version":2024})"));
    // A timeout drops the cached connection, so the next send connects again and asks command 55,
    // which now answers with 2024.
    cache_->ptsl_fail(quarn_ptsl::PtslError::Timeout{1s});
    fake_->clear_requests();
    auto old = h_->call("pt_send", args());
    ASSERT_TRUE(old.has_value()) << old.error();
    EXPECT_EQ(*old, "已发送到 Pro Tools「兼容模式」（光标 1|1|000）");
    EXPECT_EQ(imported(2), (scratch_ / "Door Slam__0.500-2.250.wav").string());
    EXPECT_THAT(body_of(2), HasSubstr(R"("audio_operations":"CopyAudio")"));
    EXPECT_TRUE(names(scratch_).empty());
}

TEST_F(PtSendCommand, WhichFileIsSent) {
    const std::string rendered = (scratch_ / "Door Slam__0.500-2.250.wav").string();
    struct Case {
        const char* what;
        Json extra;
        std::string file;
        std::string track;
        std::string operation;
        std::vector<std::string> left;  // in the scratch folder afterwards
    };
    // useOriginal sends the catalogued file unless mono is asked of a stereo source, which needs a
    // render. A render by reference stays in the scratch folder. copyMode names are
    // case-sensitive, so "Reference" is taken as a copy.
    const Case cases[] = {
        {"the catalogued file", {{"useOriginal", true}}, source_.string(), "Door Slam TF_Stereo",
         "AOperations_CopyAudio", {}},
        {"the catalogued file by reference", {{"useOriginal", true}, {"copyMode", "reference"}}, source_.string(),
         "Door Slam TF_Stereo", "AOperations_AddAudio", {}},
        {"mono asked: a mono render instead", {{"useOriginal", true}, {"exportMono", true}}, rendered,
         "Door Slam__0.500-2.250 TF_Mono", "AOperations_CopyAudio", {}},
        {"a render by reference stays", {{"copyMode", "reference"}}, rendered, "Door Slam__0.500-2.250 TF_Stereo",
         "AOperations_AddAudio", {"Door Slam__0.500-2.250.wav"}},
        {"copy mode names are exact", {{"copyMode", "Reference"}}, rendered, "Door Slam__0.500-2.250 TF_Stereo",
         "AOperations_CopyAudio", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scratch folder is emptied before each case, so `left` counts only that case's files.
        fs::remove_all(scratch_);
        fake_->clear_requests();
        auto a = h_->call("pt_send", args(c.extra));
        ASSERT_TRUE(a.has_value()) << a.error();
        EXPECT_EQ(imported(), c.file);
        EXPECT_EQ(new_track(), c.track);
        EXPECT_THAT(body_of(123), HasSubstr(c.operation));
        EXPECT_EQ(names(scratch_), c.left);
        // The catalogued source is never removed, whatever is sent.
        EXPECT_TRUE(fs::exists(source_));
    }

    // The render honours the limits: speed 20 plays at 8, 84000 frames become 10500.
    fs::remove_all(scratch_);
    // Speed 20 is capped at 8, so 1.75 s at 48 kHz (84000 frames) becomes 84000 / 8 = 10500
    // frames. The render is sent by reference so it stays to be read.
    ASSERT_TRUE(h_->call("pt_send", args({{"speed", 20}, {"copyMode", "reference"}})).has_value());
    const std::string kept = read_file(rendered);
    // The data chunk's byte count is the 4 bytes after its tag. Dividing by 6 (2 channels × 3
    // bytes) gives frames.
    const auto data = kept.find("data");
    ASSERT_NE(data, std::string::npos);
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, kept.data() + data + 4, 4);
    EXPECT_NEAR(bytes / 6.0, 10500.0, 105.0);
}

TEST_F(PtSendCommand, EditedClipUnderTheProcessName) {
    // A clip with an edit is rendered under the process id with an "_edited" suffix, not under the
    // selection.
    const std::string stem = fmt::format("{}_edited", ::getpid());
    // The edit removes 1 s to 2 s of the sound, and the send succeeds even with in and out points
    // set past the 3 s source.
    auto a = h_->call("pt_send", args({{"edit", {{"cuts", {{1, 2}}}}}, {"inSec", 10}, {"outSec", 20}}));
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(imported(), (scratch_ / (stem + ".wav")).string());
    EXPECT_EQ(new_track(), stem + " TF_Stereo");
    EXPECT_TRUE(names(scratch_).empty());

    // By reference the file stays: 2 s left, 48 kHz, 24-bit, both channels.
    ASSERT_TRUE(h_->call("pt_send", args({{"edit", {{"cuts", {{1, 2}}}}}, {"copyMode", "reference"}})).has_value());
    EXPECT_THAT(names(scratch_), ElementsAre(stem + ".wav"));
    const auto size = fs::file_size(scratch_ / (stem + ".wav"));
    // The size bound expects 2 s: the whole 3 s source less the 1 s cut, at 48 kHz, 24-bit stereo,
    // which is 96000 frames × 6 bytes, within a 1% tolerance and the header.
    EXPECT_GE(size, (96000u - 960) * 6);
    EXPECT_LT(size, (96000u - 960) * 6 + 1024);
}

TEST_F(PtSendCommand, EditedSendsGoOneAtATime) {
    // The import waits, so two sends that overlapped would both import before either spots.
    Reply slow = Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1"]}]}]})");
    // Each import is held for 300 ms, so two sends running together would overlap.
    slow.delay = 300ms;
    fake_->set(123, slow);
    // The warm-up connects once, so both sends reuse the connection; clearing requests afterwards
    // leaves only the sends' steps.
    ASSERT_TRUE(cache_->ptsl_connect_logged("warm-up").has_value());
    fake_->clear_requests();
    corvane_desktop::CommandContext ctx{h_->state(), h_->app()};
    // Both sends render to the same process-id file name, so they have to run one after the other.
    auto send = [&](double cut_end) {
        corvane_desktop::EditSpecDto edit;
        edit.cuts = {{0.0, cut_end}};
        return corvane_desktop::commands::pt_send(ctx, "V", "sfx/Door Slam.wav", 0, 1, false, {}, {}, {}, {}, {},
                                                 std::string("copy"), edit);
    };
    auto first = std::async(std::launch::async, send, 1.0);
    auto second = std::async(std::launch::async, send, 2.0);
    for (auto* f : {&first, &second}) {
        auto r = f->get();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, "已发送到 Pro Tools「Foley」（光标 1|1|000）");
    }
    std::vector<std::int32_t> steps;
    for (auto c : fake_->commands())
        if (c == 123 || c == 124) steps.push_back(c);
    // The import and spot steps alternate, so the second send's import waited for the first send's
    // spot.
    EXPECT_EQ(steps, (std::vector<std::int32_t>{123, 124, 123, 124}));
    const std::string file = (scratch_ / fmt::format("{}_edited.wav", ::getpid())).string();
    EXPECT_THAT(body_of(123, 0), HasSubstr(file));
    EXPECT_THAT(body_of(123, 1), HasSubstr(file));
    // Both renders were copied, so none is left in the scratch folder.
    EXPECT_TRUE(names(scratch_).empty());
}

TEST_F(PtSendCommand, FailuresAndTheScratchFile) {
    const std::string refused = R"({"errors":[{"command_error_type":"PT_Refused","command_error_message":"no"}]})";
    struct Case {
        const char* what;
        Json extra;
        std::function<void()> script;
        std::string error;
        bool contacted;
        std::vector<std::string> left;
    };
    // Failures before connecting leave no render. A failed connect or a refused import keeps it. A
    // refused spot deletes a copied render but keeps one sent by reference.
    const Case cases[] = {
        {"unknown volume", {{"volumeUuid", "X"}}, [] {}, "not found: 卷未注册：X", false, {}},
        {"selection refused", {{"inSec", 4}, {"outSec", 5}}, [] {}, "渲染失败：入点 4.000s 超出素材时长 3.000s", false,
         {}},
        {"edit keeps nothing", {{"edit", {{"cuts", {{0, 3}}}}}}, [] {}, "选区为空（出点=入点）", false, {}},
        {"no client", Json::object(),
         [this] { use_cache(2s, fmt::format("http://[::1]:{}", quarn_ptsl::test::closed_port())); },
         "连不上 Pro Tools", false, {"Door Slam__0.500-2.250.wav"}},
        {"import refused", Json::object(), [&] { fake_->set(123, Reply::failed(refused)); },
         "Pro Tools 拒绝了该操作：PT_Refused（no）", true, {"Door Slam__0.500-2.250.wav"}},
        {"spot refused", Json::object(), [&] { fake_->set(124, Reply::failed(refused)); },
         "投放失败：Pro Tools 拒绝了该操作：PT_Refused（no）", true, {}},
        {"spot refused, by reference", {{"copyMode", "reference"}}, [&] { fake_->set(124, Reply::failed(refused)); },
         "投放失败：Pro Tools 拒绝了该操作：PT_Refused（no）", true, {"Door Slam__0.500-2.250.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake service and cache for each case, so the case before cannot affect the
        // command log.
        fake_ = FakePtsl::start();
        use_cache(5s);
        script_session("Foley", "SR_48000", "Bit24");
        fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":["c1"]}]}]})"));
        c.script();
        fs::remove_all(scratch_);
        auto a = h_->call("pt_send", args(c.extra));
        ASSERT_FALSE(a.has_value());
        EXPECT_THAT(a.error(), StartsWith(c.error));
        // `contacted` is whether any command reached the fake service; the closed-port case never
        // reaches it.
        EXPECT_EQ(!fake_->commands().empty(), c.contacted);
        EXPECT_EQ(names(scratch_), c.left);
    }

    // A data folder where the scratch folder cannot be made.
    fs::remove_all(scratch_);
    // A plain file where the scratch folder should be makes creating the folder fail.
    write_file(scratch_, "in the way");
    auto blocked = h_->call("pt_send", args());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error(), StartsWith("建临时目录失败："));
}

}  // namespace
}  // namespace corvane_test
