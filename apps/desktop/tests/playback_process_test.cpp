// Auditioning as a new user would try it: the real program in headless mode on the silent
// null device (CORVANE_AUDIO_HOST=null), which plays in real time, driven line by line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>

#include "headless_session.hpp"
#include "test_support.hpp"
#include "tool_run.hpp"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls the statuses every 20 ms until `want` (by its JSON text) has arrived `times` times
// (0: polls once); warnings (a refused real-time promotion, say) are left out of what it
// answers.
std::vector<std::string> poll_until(HeadlessSession& s, const std::string& want, int times = 1) {
    std::vector<std::string> seen;
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        for (const auto& st : s.ok("poll_audio_status")) {
            if (st.is_object() && st.contains("Warning")) continue;
            seen.push_back(st.dump());
        }
        if (std::count(seen.begin(), seen.end(), want) >= times) break;
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

// Polls the position every 10 ms until `reached` holds for it (15 s at most); answers the
// last position read.
template <typename Reached>
double position_when(HeadlessSession& s, Reached reached) {
    double at = 0.0;
    for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
        if (reached(at = s.ok("get_position").get<double>())) break;
    return at;
}

bool make_sine(const fs::path& path, const std::string& rate, const std::string& channels, const std::string& secs) {
    fs::create_directories(path.parent_path());
    return tool({"sox", "-n", "-r", rate, "-c", channels, "-b", "16", path.string(), "synth", secs, "sine", "440",
                 "vol", "0.5"})
        .has_value();
}

class PlaybackProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        const fs::path mount = home_ / "mnt";
        ASSERT_TRUE(make_sine(mount / "sfx/sine.wav", "44100", "1", "0.5"));
        ASSERT_TRUE(make_sine(mount / "sfx/wide.wav", "48000", "2", "0.2"));
        fs::create_directories(data_dir());
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"V", "Lib", mount.string(), true, 1}));
    }

    std::vector<std::string> history() {
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        return repo->with_connection([](quarn_core::sqlite::Connection& c) {
            std::vector<std::string> out;
            auto st = c.prepare(
                "SELECT i.rel_path FROM workspace_items i JOIN workspace_folders f ON f.id = i.folder_id "
                "WHERE f.is_special = 1 ORDER BY i.rel_path");
            while (*st->step()) out.push_back(*st->get_text(0));
            return out;
        });
    }
};

const Json kSine = {{"volumeUuid", "V"}, {"relPath", "sfx/sine.wav"}, {"seekSecs", 0}, {"windowSecs", 0.5}};
constexpr double kLongSecs = 3.0;
const Json kLong = {{"volumeUuid", "V"}, {"relPath", "sfx/long.wav"}, {"seekSecs", 0}, {"windowSecs", kLongSecs}};
const std::string kPlaying = R"({"Playing":{"start_secs":0.0}})";
const std::string kStopped = R"("Stopped")";
const std::string kConverted = R"({"SampleRateConverted":{"device":48000,"source":44100}})";
// A play while no output device opens.
const std::string kNoDevice = R"({"Error":"音频引擎启动失败：未找到可用的音频输出设备"})";

// What a loop of sine.wav says for `rounds` starts, then its end.
std::vector<std::string> loop_then_end(std::size_t rounds) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rounds; ++i) out.insert(out.end(), {kConverted, kPlaying});
    out.push_back(kStopped);
    return out;
}

TEST_F(PlaybackProgram, AuditionsOnTheNullDevice) {
    ASSERT_TRUE(make_sine(home_ / "mnt/sfx/long.wav", "44100", "1", "3"));
    HeadlessSession s(home_);
    ASSERT_TRUE(s.started());
    EXPECT_EQ(s.ok("list_output_devices"), Json::parse(R"(["Null Output"])"));

    // A 44.1 kHz file on the 48 kHz device, heard for about its length, one level per channel.
    auto t0 = Clock::now();
    EXPECT_EQ(s.ok("play", kSine), Json(nullptr));
    std::vector<std::string> seen;
    bool one_level = false;
    while (Clock::now() - t0 < 15s && std::find(seen.begin(), seen.end(), kStopped) == seen.end()) {
        for (const auto& st : s.ok("poll_audio_status"))
            if (!st.contains("Warning")) seen.push_back(st.dump());
        const Json levels = s.ok("get_level")["levels"];
        if (levels.size() == 1 && levels[0].get<double>() > 0.1) one_level = true;
        std::this_thread::sleep_for(20ms);
    }
    const double normal = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_THAT(seen, ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    EXPECT_GE(normal, 0.45);
    EXPECT_LT(normal, 5.0);
    EXPECT_TRUE(one_level);
    EXPECT_NEAR(s.ok("get_position").get<double>(), 0.5, 1e-3);

    // Pause holds the position; resume goes on from it to the end. The sound is long enough
    // that a busy machine's pause still lands well inside it.
    s.ok("play", kLong);
    poll_until(s, kPlaying);
    const double before = position_when(s, [](double p) { return p >= 0.05; });
    s.ok("pause");
    EXPECT_THAT(poll_until(s, R"("Paused")"), ::testing::Contains(R"("Paused")"));
    const double held = s.ok("get_position").get<double>();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.ok("get_position").get<double>(), held);
    EXPECT_GE(held, before);
    EXPECT_LT(held, kLongSecs - 0.05);
    s.ok("resume");
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kPlaying, kStopped));
    EXPECT_NEAR(s.ok("get_position").get<double>(), kLongSecs, 1e-3);

    // Loop: each round starts as the first did, until loop is off; then the round in hand
    // plays to its end. How many rounds come before the test looks is the machine's pace.
    s.ok("set_loop", {{"enabled", true}});
    s.ok("play", kSine);
    auto looped = poll_until(s, kPlaying, 2);
    s.ok("set_loop", {{"enabled", false}});
    const auto ended = poll_until(s, kStopped);
    looped.insert(looped.end(), ended.begin(), ended.end());
    const auto rounds = static_cast<std::size_t>(std::count(looped.begin(), looped.end(), kPlaying));
    EXPECT_GE(rounds, 2u);
    EXPECT_EQ(looped, loop_then_end(rounds));

    // Twice the speed, half the time: timed from the start of playing, so that opening and
    // decoding the file on a busy machine do not count. At the normal speed it would take the
    // sound's whole length; the bound leaves a busy machine a second on top of half of it.
    s.ok("set_speed", {{"speed", 2.0}});
    s.ok("play", kLong);
    const auto started = poll_until(s, kPlaying);
    t0 = Clock::now();
    if (std::find(started.begin(), started.end(), kStopped) == started.end()) poll_until(s, kStopped);
    const double fast = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LT(fast, kLongSecs / 2 + 1.0);
    EXPECT_NEAR(s.ok("get_position").get<double>(), kLongSecs, 1e-3);
    s.ok("set_speed", {{"speed", 1.0}});

    // Backwards.
    EXPECT_EQ(s.ok("play_reversed", {{"volumeUuid", "V"}, {"relPath", "sfx/sine.wav"}, {"startSecs", 0},
                                     {"durationSecs", 0.5}}),
              Json(nullptr));
    poll_until(s, kPlaying);
    EXPECT_EQ(s.ok("is_reversed"), Json(true));
    poll_until(s, kStopped);

    // Muted: the position runs, and the meter reads zero from the moment the play is under way
    // to its end (what it showed before that was the last play's).
    s.ok("set_mute", {{"muted", true}});
    s.ok("play", {{"volumeUuid", "V"}, {"relPath", "sfx/wide.wav"}, {"seekSecs", 0}, {"windowSecs", 0.2}});
    auto muted = poll_until(s, kPlaying);
    double loudest = 0.0;
    for (t0 = Clock::now(); Clock::now() - t0 < 15s;) {
        const bool ended = std::find(muted.begin(), muted.end(), kStopped) != muted.end();
        const Json levels = s.ok("get_level")["levels"];
        for (const auto& v : levels) loudest = std::max(loudest, v.get<double>());
        if (ended) break;
        const auto more = poll_until(s, "", 0);
        muted.insert(muted.end(), more.begin(), more.end());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(muted, ::testing::ElementsAre(kPlaying, kStopped));
    EXPECT_EQ(loudest, 0.0);
    EXPECT_NEAR(s.ok("get_position").get<double>(), 0.2, 1e-3);
    s.ok("set_mute", {{"muted", false}});

    // The texts of what cannot be played.
    EXPECT_EQ(s.err("play_reversed", {{"volumeUuid", "V"}, {"relPath", "sfx/sine.wav"}, {"startSecs", 0},
                                      {"durationSecs", 301}}),
              "选区 301.0 秒超过反转上限 300 秒，请缩小选区后再反转");
    EXPECT_EQ(s.err("play", {{"volumeUuid", "X"}, {"relPath", "a.wav"}, {"seekSecs", 0}, {"windowSecs", 1}}),
              "not found: 卷未注册：X");
    EXPECT_EQ(s.err("set_output_device", {{"name", 5}}).empty(), false);

    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    // One history row per asset, however often it was played; reverse plays are not kept.
    EXPECT_EQ(history(), (std::vector<std::string>{"sfx/long.wav", "sfx/sine.wav", "sfx/wide.wav"}));
}

// The program on the machine's own output (not the null device), with `preload` put in
// front of the audio libraries.
std::vector<std::string> real_output_env(const fs::path& home, const std::string& preload) {
    std::vector<std::string> env;
    for (auto& v : program_env(home))
        if (!v.starts_with("CORVANE_AUDIO_HOST=") && !v.starts_with("LD_PRELOAD=") && !v.starts_with("ASAN_OPTIONS="))
            env.push_back(std::move(v));
    if (!preload.empty())
        for (auto& v : preload_env(preload)) env.push_back(std::move(v));
    return env;
}

struct BlockedAudioCase {
    const char* name;
    std::string preload;
    bool output_hung;  // the output layer itself never gets an answer
};

// Whatever the audio libraries do (a stale JACK lock makes every jack_client_open wait for
// ever; a hung sound system never answers at all), the program answers at once, says why it
// has no sound, keeps other libraries' chatter off the terminal and ends when its input
// closes.
class AudioLibraries : public TempHome, public ::testing::WithParamInterface<BlockedAudioCase> {};

TEST_P(AudioLibraries, NeverHoldTheProgram) {
    HeadlessSession s(real_output_env(home_, GetParam().preload));
    ASSERT_TRUE(s.started());
    const Json devices = s.ok("list_output_devices");
    EXPECT_TRUE(devices.is_array()) << devices.dump();
    EXPECT_EQ(s.ok("get_version_info")["productVersion"], "0.1.0");
    if (GetParam().output_hung) {
        EXPECT_EQ(devices, Json::array());
        const std::string failed =
            R"({"Error":"音频引擎启动失败：未找到可用的音频输出设备（音频系统 5 秒内没有响应）"})";
        EXPECT_THAT(poll_until(s, failed), ::testing::Contains(failed));
        EXPECT_EQ(s.ok("list_output_devices"), Json::array());
    }

    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    std::istringstream lines(s.stderr_text());
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.starts_with("[corvane] ") || line.starts_with("[Corvane] ")) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Machine, AudioLibraries,
    ::testing::Values(BlockedAudioCase{"AsItIs", "", false}, BlockedAudioCase{"StaleJackLock", BLOCKING_JACK_LIB, false},
                      BlockedAudioCase{"HungSoundSystem", BLOCKING_AUDIO_LIB, true}),
    [](const auto& info) { return std::string(info.param.name); });



// The program on ALSA's silent test devices, read from `alsa_config`, with `stand_in` in front
// of ALSA's playback calls: a device that takes frames in real time, or one that fails.
std::vector<std::string> silent_alsa_env(const fs::path& home, const std::string& stand_in,
                                         const fs::path& alsa_config = ALSA_TEST_DEVICES) {
    auto env = real_output_env(home, stand_in);
    env.push_back("ALSA_CONFIG_PATH=" + alsa_config.string());
    // No JACK server answers under this name, whatever runs on the machine.
    env.push_back("JACK_DEFAULT_SERVER=corvane-test-none");
    return env;
}

std::string stream_error(const std::string& why) { return Json{{"Error", "音频输出流错误: " + why}}.dump(); }

struct WriteFault {
    const char* name;
    std::string stand_in;
    std::string error;  // the status it brings
};
void PrintTo(const WriteFault& fault, std::ostream* os) { *os << fault.name; }

const std::string kStalled = stream_error("输出设备 1 秒内没有取走音频数据");

// A device whose writes fail or hang: each engine reports it once (the one built at start
// too), its stream goes with it, and the next play builds another; nothing holds the program.
class WriteFaults : public PlaybackProgram, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaults, AreReportedOnceAndTheNextPlayBuildsAnotherEngine) {
    HeadlessSession s(silent_alsa_env(home_, GetParam().stand_in));
    ASSERT_TRUE(s.started());
    // Once reported, the engine is gone: nothing more comes until the next play.
    auto nothing_more = [&] {
        std::this_thread::sleep_for(300ms);
        EXPECT_THAT(poll_until(s, "", 0), ::testing::IsEmpty());
    };
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(GetParam().error, kStopped));
    nothing_more();
    s.ok("play", kSine);
    const auto seen = poll_until(s, kStopped);
    std::vector<std::string> errors;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(errors),
                 [](const std::string& st) { return st.starts_with(R"({"Error")"); });
    EXPECT_THAT(errors, ::testing::ElementsAre(GetParam().error)) << ::testing::PrintToString(seen);
    EXPECT_THAT(seen, ::testing::Contains(kStopped));
    nothing_more();
    EXPECT_EQ(s.ok("get_version_info")["productVersion"], "0.1.0");
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    SilentAlsa, WriteFaults,
    ::testing::Values(WriteFault{"Underrun", WRITE_UNDERRUN_LIB, kStalled},
                      WriteFault{"DeviceGone", WRITE_GONE_LIB, stream_error("No such device")},
                      WriteFault{"Hangs", WRITE_BLOCKS_LIB, kStalled}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that, once started, takes a while before it takes its first frames (a sound
// server's sink finishing a long block) is not a device that takes nothing.
TEST_F(PlaybackProgram, ADeviceSlowToStartPlaysWithoutAnError) {
    HeadlessSession s(silent_alsa_env(home_, SLOW_START_LIB));
    ASSERT_TRUE(s.started());
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

// The program on ALSA's silent test devices behind a stand-in that reports to `report`, the
// file it finds in the environment variable `variable`.
std::vector<std::string> reporting_env(const fs::path& home, const std::string& stand_in, const std::string& variable,
                                       const fs::path& report) {
    auto env = silent_alsa_env(home, stand_in);
    env.push_back(variable + "=" + report.string());
    return env;
}

// An underrun near the end of a sound leaves less than a device's buffer to play: the device,
// prepared again, is started with what it holds instead of waiting to be filled.
TEST_F(PlaybackProgram, AnUnderrunNearTheEndStillPlaysTheSoundOut) {
    const fs::path unplayed = home_ / "unplayed.txt";
    HeadlessSession s(reporting_env(home_, LATE_UNDERRUN_LIB, "CORVANE_TEST_UNPLAYED", unplayed));
    ASSERT_TRUE(s.started());
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    // Stopped comes once the device was given the end; it holds at most 80 ms of it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    EXPECT_EQ(read_file(unplayed), "0\n");
}

// A device that is idle holds silence, as much as its buffer takes: the first sound of a play
// goes to the head of the device instead of behind it, so that it is heard at once.
TEST_F(PlaybackProgram, ThePlaysSoundIsNotQueuedBehindTheSilenceOfAnIdleDevice) {
    const fs::path ahead = home_ / "ahead.txt";
    HeadlessSession s(reporting_env(home_, QUEUED_ALSA_LIB, "CORVANE_TEST_SOUND_AHEAD", ahead));
    ASSERT_TRUE(s.started());
    std::this_thread::sleep_for(200ms);  // the device fills with silence
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::Contains(kPlaying));
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    // Frames queued ahead of the first sound: at most the head of the fade-in, which is zero.
    std::istringstream lines(read_file(ahead));
    double first = -1;
    lines >> first;
    EXPECT_GE(first, 0.0) << read_file(ahead);
    EXPECT_LT(first, 48.0);
}

// What the queued stand-in heard, from its report: the frames of sound, each break inside a
// play as "<length> at <frames into the play>", and the plays (sounds parted by a long silence,
// or by the device being emptied).
struct Heard {
    double sound = -1;
    std::vector<std::string> breaks;
    int plays = -1;
};

Heard read_heard(const fs::path& report) {
    Heard out;
    std::istringstream lines(read_file(report));
    std::string word;
    std::size_t count = 0;
    if (!(lines >> word >> out.sound >> word >> count >> word >> out.plays)) return {};
    lines >> std::ws;
    for (std::string b; std::getline(lines, b);) out.breaks.push_back(b);
    return out;
}

struct Setting {
    const char* name;
    bool linked;
    double speed, pitch;
};
void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

// A device that was emptied for sound is started only once it holds enough to ride out a
// late step of the mixer, which a stretched step often is: every play on an idle device, at
// any speed or pitch, sounds without a break of silence inside it. The device plays at a
// quarter of its rate, so that a machine busy with other tests still keeps it fed.
class PlaysOnAnIdleDevice : public PlaybackProgram, public ::testing::WithParamInterface<Setting> {};

TEST_P(PlaysOnAnIdleDevice, SoundWithoutABreak) {
    constexpr int kPlays = 6;
    const fs::path report = home_ / "heard.txt";
    HeadlessSession s(reporting_env(home_, SLOW_QUEUE_LIB, "CORVANE_TEST_HEARD", report));
    ASSERT_TRUE(s.started());
    s.ok("set_linked", {{"linked", GetParam().linked}});
    s.ok("set_speed", {{"speed", GetParam().speed}});
    s.ok("set_pitch", {{"pitch", GetParam().pitch}});
    for (int i = 0; i < kPlays; ++i) {
        std::this_thread::sleep_for(400ms);  // the device plays the end out, then idles
        s.ok("play", kSine);
        EXPECT_THAT(poll_until(s, kStopped), ::testing::Contains(kStopped));
    }
    std::this_thread::sleep_for(400ms);  // the last play is heard out
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    const Heard heard = read_heard(report);
    // Each play is 0.5 s of sound, less what the speed takes off it.
    EXPECT_GT(heard.sound, kPlays * 0.45 * 48000 / GetParam().speed) << read_file(report);
    EXPECT_THAT(heard.breaks, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(QueuedAlsa, PlaysOnAnIdleDevice,
                         ::testing::Values(Setting{"Plain", true, 1.0, 1.0}, Setting{"UnlinkedSpeed2", false, 2.0, 1.0},
                                           Setting{"UnlinkedPitch2", false, 1.0, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A play sent as the program starts, before its device is ready, is heard whole once it is.
TEST_F(PlaybackProgram, APlaySentAtStartIsHeardWholeFromItsFirstFrame) {
    const fs::path report = home_ / "heard.txt";
    HeadlessSession s(reporting_env(home_, SLOW_QUEUE_LIB, "CORVANE_TEST_HEARD", report));
    ASSERT_TRUE(s.started());
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    std::this_thread::sleep_for(400ms);  // heard out
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    const Heard heard = read_heard(report);
    // 0.5 s at 48 kHz; the ramps' first and last frames are silent.
    EXPECT_NEAR(heard.sound, 24000, 4) << read_file(report);
    EXPECT_THAT(heard.breaks, ::testing::IsEmpty());
}

// A device emptied for sound is started once it holds enough to ride out a late step of its
// source, unless the source says the sound has no more to come: a source whose second step
// comes well after its first (a mixer that is late, as it often is for a desktop user, whose
// real-time priority is refused) is waited for, and heard without silence inside the sound.
// Without real-time priority; the device plays at a quarter of its rate, so that a busy
// machine still keeps it fed once it started.
class OutputTiming : public TempHome {};

TEST_F(OutputTiming, ALateSecondStepIsWaitedForAndHeardWithoutABreak) {
    // The output waits up to 250 ms for a late source. A busy machine may hold the probe's
    // second step back well past what it asked, and such a run tells nothing: it is run again.
    constexpr long kWithinTheWait = 200;
    for (const std::string late : {"50", "120"}) {
        SCOPED_TRACE(late);
        fs::path report;
        long late_in_fact = -1;
        for (int run = 0; run < 5 && (late_in_fact < 0 || late_in_fact > kWithinTheWait); ++run) {
            report = home_ / (late + "-" + std::to_string(run) + "-heard.txt");
            const auto env = reporting_env(home_, SLOW_QUEUE_LIB, "CORVANE_TEST_HEARD", report);
            StartedProgram probe(OUTPUT_PROBE_EXE, {"1024", late, "24000"}, home_, env);
            const auto done = probe.finish();
            ASSERT_EQ(done.status, 0) << done.err;
            ASSERT_EQ(std::sscanf(done.out.c_str(), "late %ld", &late_in_fact), 1) << done.out;
        }
        ASSERT_LE(late_in_fact, kWithinTheWait) << "the machine never let the probe keep its timing";
        const Heard heard = read_heard(report);
        EXPECT_NEAR(heard.sound, 24000, 4) << read_file(report);
        EXPECT_THAT(heard.breaks, ::testing::IsEmpty());
        // Not parted either: a device started early runs dry, and the rest of the sound comes
        // after silence, as a new sound on a device emptied for it.
        EXPECT_EQ(heard.plays, 1);
    }
}

// Puts the stand-in sound server in `state` (blocking_audio/alsa_queue.cpp) at once: the file
// written in place is read empty for a moment, which would say the server is down.
void set_server(const fs::path& file, const std::string& state) {
    const fs::path next = fs::path(file) += ".next";
    write_file(next, state);
    fs::rename(next, file);
}

struct ServerCase {
    const char* name;
    std::string stand_in;
    std::string failure;  // what its streams say once it is gone
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

// Restarting the sound server is a common fix, and package upgrades do it. The stream the old
// server left is opened afresh on the new one, so that the next play is heard without an
// error. While no server runs, the stream it left is reported lost and a play says that no
// device opens, instead of seeming to play; once a server runs again, the next play is heard.
class SoundServerRestart : public PlaybackProgram, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(SoundServerRestart, IsHeardAtTheNextPlay) {
    const fs::path report = home_ / "heard.txt";
    const fs::path down = home_ / "server-down";
    auto env = reporting_env(home_, GetParam().stand_in, "CORVANE_TEST_HEARD", report);
    env.push_back("CORVANE_TEST_SERVER_DOWN=" + down.string());
    HeadlessSession s(env);
    ASSERT_TRUE(s.started());
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    std::this_thread::sleep_for(300ms);  // heard out

    // Restarted at once, while the device plays the silence after the sound: its stream is
    // found dead before the next play.
    set_server(down, "restarted");
    std::this_thread::sleep_for(300ms);
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    std::this_thread::sleep_for(300ms);

    set_server(down, "");
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(stream_error(GetParam().failure), kStopped));
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kNoDevice, kStopped));

    fs::remove(down);
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    // The three plays heard, most of each at least (a busy machine may break one up).
    EXPECT_GT(read_heard(report).sound, 3 * 24000 * 0.9) << read_file(report);
}

INSTANTIATE_TEST_SUITE_P(QueuedAlsa, SoundServerRestart,
                         ::testing::Values(ServerCase{"PipeWire", SERVER_GONE_UNDERRUNS_LIB, "Host is down"},
                                           ServerCase{"PulseAudio", SERVER_GONE_FAILS_LIB, "Input/output error"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server caught while it shuts down (or restarted twice in a row) takes the stream opened
// afresh for the one it left, and that one underruns too. The front end hears of a failed
// device, as of any device that takes nothing for a second (or from the stream, which gives the
// device up a little later), the stream goes at once, and once a server runs again the next
// play is heard. Twice over: by the second time, a stream that never went would have its
// device refused until the program restarts.
TEST_F(PlaybackProgram, ASoundServerCaughtWhileItShutsDownIsUsedOnceItRunsAgain) {
    const fs::path report = home_ / "heard.txt";
    const fs::path down = home_ / "server-down";
    auto env = reporting_env(home_, SERVER_GONE_UNDERRUNS_LIB, "CORVANE_TEST_HEARD", report);
    env.push_back("CORVANE_TEST_SERVER_DOWN=" + down.string());
    HeadlessSession s(env);
    ASSERT_TRUE(s.started());
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(300ms);  // heard out
        set_server(down, "closing");
        EXPECT_THAT(poll_until(s, kStopped),
                    ::testing::ElementsAre(::testing::AnyOf(kStalled, stream_error("Broken pipe")), kStopped));
        set_server(down, "");
        s.ok("play", kSine);
        EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kNoDevice, kStopped));
        fs::remove(down);
        s.ok("play", kSine);
        EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    EXPECT_GT(read_heard(report).sound, 3 * 24000 * 0.9) << read_file(report);
}

// Letting an engine go never waits for its stream: one whose stop never returns holds no
// later command.
TEST_F(PlaybackProgram, AStreamThatNeverStopsHoldsNoLaterCommand) {
    HeadlessSession s(silent_alsa_env(home_, DROP_BLOCKS_LIB));
    ASSERT_TRUE(s.started());
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::Contains(kPlaying));
    EXPECT_EQ(s.ok("set_output_device", {{"name", "corvane_six"}}), Json(nullptr));
    EXPECT_EQ(s.ok("set_output_device", {{"name", "nope"}}), Json(nullptr));
    const std::string refused = R"({"Error":"切换输出设备失败：找不到名为 nope 的输出设备"})";
    EXPECT_THAT(poll_until(s, refused), ::testing::Contains(refused));
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::Contains(kPlaying));
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

// ALSA's configuration as a desktop's changes when its sound server starts: a hook loads the
// server's devices, "default" among them, only while it runs. Here the second file appears
// while the program runs, and the first never changes.
TEST_F(PlaybackProgram, ASoundServerThatStartsLaterIsUsedByTheNextListingAndPlay) {
    const fs::path late = home_ / "alsa" / "late.conf";
    fs::create_directories(late.parent_path());
    const fs::path config = home_ / "alsa" / "alsa.conf";
    write_file(config, "@hooks [ { func load files [ \"" + late.string() + "\" ] errors false } ]\n");
    HeadlessSession s(silent_alsa_env(home_, PACED_ALSA_LIB, config));
    ASSERT_TRUE(s.started());
    EXPECT_THAT(poll_until(s, kNoDevice), ::testing::Contains(kNoDevice));
    EXPECT_EQ(s.ok("list_output_devices"), Json::array());

    // Whole at once, as a listing may read it at any moment.
    write_file(home_ / "alsa" / "late.tmp", read_file(ALSA_TEST_DEVICES));
    fs::rename(home_ / "alsa" / "late.tmp", late);
    const auto deadline = Clock::now() + 15s;
    Json devices;
    while (Clock::now() < deadline && (devices = s.ok("list_output_devices")).empty())
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(devices, Json::parse(R"(["default","corvane_silent","corvane_six","corvane_integer"])"));
    s.ok("play", kSine);
    EXPECT_THAT(poll_until(s, kStopped), ::testing::ElementsAre(kConverted, kPlaying, kStopped));
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

}  // namespace
}  // namespace corvane_test
