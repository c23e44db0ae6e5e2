// The playback commands through the dispatcher, with the audio thread playing on the
// scripted test device, which the test runs by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "commands_playback.hpp"
#include "corvane_desktop/audio_bridge.hpp"
#include "corvane_desktop/prefs.hpp"
#include "gate.hpp"
#include "quarn_audio/output/guarded_host.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using quarn_audio::output::SampleFormat;
using quarn_audio::output::StreamConfig;
using quarn_audio::output::TestDeviceSpec;
using quarn_audio::output::TestHost;

// Waits until `done` holds (ten seconds at most), doing `step` between looks; answers whether
// it came to hold.
bool wait_until(const std::function<bool()>& done, const std::function<void()>& step = [] {}) {
    // The deadline is fixed once, before the first look, so the whole wait stays within ten
    // seconds however long each `step` takes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        // The deadline is checked only after `done` has failed, so a condition that holds at the
        // last look still counts as success.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // `step` runs before the sleep, so a step that pumps the device moves playback forward
        // between two looks at `done`.
        step();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A 16-bit PCM WAV holding a 440 Hz sine at half scale.
void write_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
    // Appends `v` as `bytes` little-endian bytes, low byte first; for example v = 0x1234 with
    // bytes = 2 appends 0x34 then 0x12.
    auto le = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string data;
    // Channels are interleaved, with every channel of a frame getting the same sample. The sample
    // goes through int16 before uint16 so a negative value keeps its two's-complement bit pattern.
    // At 48000 Hz, frame i has phase i·2π·440/48000.
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(16383 * std::sin(i * 2 * M_PI * 440 / rate))), 2);
    // This is the canonical 44-byte PCM header: a RIFF chunk wrapping a 16-byte fmt chunk and one
    // data chunk.
    std::string wav = "RIFF";
    // The RIFF size counts everything after this field: 4 for "WAVE", 8 for the fmt chunk header,
    // 16 for its body and 8 for the data chunk header, which is 36 plus the sample bytes.
    le(wav, static_cast<std::uint32_t>(36 + data.size()), 4);
    wav += "WAVEfmt ";
    le(wav, 16, 4);
    // Format tag 1 is integer PCM, as the WAV standard defines it.
    le(wav, 1, 2);
    le(wav, channels, 2);
    le(wav, rate, 4);
    // Byte rate is rate × channels × 2 bytes; for 48000 Hz stereo that gives 192000.
    le(wav, rate * channels * 2, 4);
    // Block align is the size of one frame: 2 bytes per channel, so 4 for stereo.
    le(wav, channels * 2, 2);
    le(wav, 16, 2);
    wav += "data";
    le(wav, static_cast<std::uint32_t>(data.size()), 4);
    // The target paths sit in subfolders such as sfx/, so those folders must exist before the
    // write.
    fs::create_directories(path.parent_path());
    write_file(path, wav + data);
}

// Gives each test a temporary home and a harness whose audio thread plays on a test host with two
// scripted devices. The test drives that host by hand through `pump`.
class PlaybackCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Tests that count streams expect the first build to be on one of these two devices, and
        // they switch between the two by name.
        start(TestHost::create({TestDeviceSpec{"Speakers"}, TestDeviceSpec{"Headphones"}}));
    }
    void TearDown() override {
        // The harness is dropped before the temporary home is removed, so its threads and database
        // shut down while the data directory still exists.
        h_.reset();
        TempHome::TearDown();
    }

    // Replaces the harness with one built on `host`. When `access` is given, it is handed to the
    // harness as the host for device access, so a test can put a guarded or held host in front of
    // the test host.
    void start(std::shared_ptr<TestHost> host, std::shared_ptr<quarn_audio::output::Host> access = nullptr) {
        // The old harness goes first, so two harnesses never run at once over the same data
        // directory.
        h_.reset();
        h_ = std::make_unique<Harness>(data_dir(), corvane_desktop::command_list(), nullptr, host, access);
        mount_ = home_ / "mnt";
        write_wav(mount_ / "sfx/tone.wav", 48000, 1, 4800);   // 0.1 s mono
        write_wav(mount_ / "sfx/wide.wav", 48000, 2, 4800);   // 0.1 s stereo
        auto repo = h_->repo();
        // "V" is online and mounted at `mount_`. "OFF" has no mount path and is marked offline,
        // which the locate tests rely on.
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"V", "Lib", mount_.string(), true, 1}));
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"OFF", "Away", std::nullopt, false, 1}));
    }

    corvane_desktop::Answer call(const std::string& name, std::string_view args = "{}") {
        return h_->call_json(name, args);
    }

    // Runs the device and gathers statuses until one whose JSON text is `want` (or 10 s).
    // Warnings (a slow step on a loaded machine) are left out.
    std::vector<std::string> pump_until(const std::string& want) { return poll_until(want, true); }
    // The same without running the device (a device that takes nothing).
    std::vector<std::string> poll_until(const std::string& want, bool pump = false) {
        std::vector<std::string> seen;
        wait_until([&] {
            // Each look pumps 480 frames, which is 10 ms at 48 kHz, before polling.
            if (pump) h_->audio_host().pump<float>(480);
            // A poll hands back the statuses queued since the last poll and takes them, so they
            // are gathered across looks into `seen`.
            const Json polled = call("poll_audio_status").value();
            for (const auto& s : polled)
                if (!s.contains("Warning")) seen.push_back(s.dump());
            // Statuses are compared as dumped JSON text, so `want` must match the serializer's
            // exact form, key order and number format included.
            return std::find(seen.begin(), seen.end(), want) != seen.end();
        });
        return seen;
    }

    // Reads the rows of the special workspace folder as (rel_path, added_at) pairs, ordered by
    // path so tests can index them.
    std::vector<std::pair<std::string, std::int64_t>> history() {
        return h_->repo()->with_connection([](quarn_core::sqlite::Connection& c) {
            std::vector<std::pair<std::string, std::int64_t>> out;
            auto st = c.prepare(
                "SELECT i.rel_path, i.added_at FROM workspace_items i JOIN workspace_folders f ON f.id = i.folder_id "
                "WHERE f.is_special = 1 ORDER BY i.rel_path");
            while (*st->step()) out.emplace_back(*st->get_text(0), *st->get_i64(1));
            return out;
        });
    }

    std::unique_ptr<Harness> h_;
    fs::path mount_;
};

TEST_F(PlaybackCommands, PlayRunsToStoppedAndRecordsOneHistoryRowPerAsset) {
    // A successful play answers JSON null, not an object.
    ASSERT_EQ(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"), Json(nullptr));
    auto seen = pump_until(R"("Stopped")");
    // Warnings are filtered out, so this is the exact sequence the engine sent for one complete
    // play.
    EXPECT_THAT(seen, ::testing::ElementsAre(R"({"Playing":{"start_secs":0.0}})", R"("Stopped")"));
    // The 0.1 s window equals the file's length, so the final position is exactly 0.1.
    EXPECT_NEAR(call("get_position")->get<double>(), 0.1, 1e-9);
    EXPECT_EQ(call("poll_audio_status"), Json::array());  // taken by the last poll

    // tone.wav is played a second time here. It must not add a second row, because the test
    // expects two rows for three plays.
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/wide.wav","seekSecs":0,"windowSecs":0.1})"));
    auto rows = history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "sfx/tone.wav");
    EXPECT_EQ(rows[1].first, "sfx/wide.wav");
    // The timestamp is checked against a large lower bound, so a zero or unset added_at would fail
    // here.
    EXPECT_GT(rows[0].second, 1700000000000);
}

TEST_F(PlaybackCommands, AssetsThatCannotBeLocatedAreRefusedAndNotRecorded) {
    // The error text has a kind prefix ("volume error", "not found") followed by the message for
    // that kind.
    EXPECT_EQ(call("play", R"({"volumeUuid":"OFF","relPath":"a.wav","seekSecs":0,"windowSecs":1})").error(),
              "volume error: 卷离线，无法播放：Away（OFF）");
    EXPECT_EQ(call("play", R"({"volumeUuid":"NOPE","relPath":"a.wav","seekSecs":0,"windowSecs":1})").error(),
              "not found: 卷未注册：NOPE");
    EXPECT_EQ(call("play_reversed", R"({"volumeUuid":"OFF","relPath":"a.wav","startSecs":0,"durationSecs":1})").error(),
              "volume error: 卷离线，无法播放：Away（OFF）");
    EXPECT_TRUE(history().empty());
    // Gives the audio thread time to post anything a refused call might have queued; the empty
    // poll that follows then shows that nothing was sent.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(call("poll_audio_status"), Json::array());  // nothing reached the engine
    // seekSecs given as a string fails argument parsing, so the call answers with an error.
    EXPECT_FALSE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":"0","windowSecs":1})"));
}

TEST_F(PlaybackCommands, ReversePlaysSelectionsUpToFiveMinutes) {
    // Zero and negative lengths are refused, and so is 301 s. The later play of exactly 300 s
    // succeeds, so the 300 s bound is inclusive.
    const std::pair<const char*, std::string> refused[] = {
        {"0", "选区长度必须大于 0"},
        {"-1", "选区长度必须大于 0"},
        {"301", "选区 301.0 秒超过反转上限 300 秒，请缩小选区后再反转"},
    };
    for (const auto& [secs, text] : refused)
        EXPECT_EQ(call("play_reversed", std::string(R"({"volumeUuid":"V","relPath":"sfx/tone.wav","startSecs":0,"durationSecs":)") +
                                            secs + "}")
                      .error(),
                  text)
            << secs;
    EXPECT_EQ(call("is_reversed"), Json(false));
    ASSERT_EQ(call("play_reversed", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","startSecs":0,"durationSecs":300})"),
              Json(nullptr));
    auto seen = pump_until(R"("Stopped")");
    EXPECT_THAT(seen, ::testing::Contains(R"({"Playing":{"start_secs":0.0}})"));
    EXPECT_EQ(call("is_reversed"), Json(true));
    EXPECT_TRUE(history().empty());  // reverse plays are not auditions
}

TEST_F(PlaybackCommands, LevelsFollowTheSourceChannels) {
    // Before anything plays the engine meters two channels.
    Json before;
    // The level list can be empty until the engine has started, so the test waits for the first
    // non-empty reading.
    wait_until([&] { return !(before = call("get_level").value())["levels"].empty(); });
    EXPECT_EQ(before, Json::parse(R"({"levels":[0.0,0.0]})"));
    // tone.wav is mono, so once it sounds the meter shrinks to a single channel.
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    EXPECT_TRUE(wait_until(
        [&] {
            const Json levels = call("get_level").value()["levels"];
            // The half-scale sine can push the single channel's level past 0.1 only while frames
            // are being pumped.
            return levels.size() == 1 && levels[0].get<double>() > 0.1;
        },
        [&] { h_->audio_host().pump<float>(480); }));
}

TEST_F(PlaybackCommands, MuteCountsButSilencesAndSettingsAnswerNull) {
    // Every setting and transport command answers null, including pause, resume and stop with
    // nothing playing.
    for (auto [cmd, args] : {std::pair{"set_loop", R"({"enabled":false})"}, {"set_speed", R"({"speed":1})"},
                             {"set_pitch", R"({"pitch":1})"}, {"set_linked", R"({"linked":true})"},
                             {"set_gain_db", R"({"db":0})"}, {"set_edit_gain_db", R"({"db":0})"},
                             {"set_force_downmix", R"({"enabled":false})"}, {"set_mute", R"({"muted":true})"},
                             {"pause", "{}"}, {"resume", "{}"}, {"stop", "{}"}})
        EXPECT_EQ(call(cmd, args), Json(nullptr)) << cmd;
    // A string where a boolean is expected is refused by argument parsing.
    EXPECT_FALSE(call("set_mute", R"({"muted":"yes"})"));
    // The stop above posts Stopped. Draining it here keeps the loop below from ending on that
    // earlier Stopped.
    pump_until(R"("Stopped")");  // the Stop above
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    float loudest = 0.0f;
    std::vector<std::string> seen;
    // The loop is written by hand rather than using pump_until, because it also keeps the largest
    // absolute sample of every pumped buffer.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::find(seen.begin(), seen.end(), R"("Stopped")") == seen.end() &&
           std::chrono::steady_clock::now() < deadline) {
        for (float v : h_->audio_host().pump<float>(480)) loudest = std::max(loudest, std::abs(v));
        const Json polled = call("poll_audio_status").value();
        for (const auto& s : polled) seen.push_back(s.dump());
        std::this_thread::sleep_for(2ms);
    }
    // While muted, every pumped sample is exactly zero, yet the position still reaches 0.1, so
    // muted playback still advances in time.
    EXPECT_EQ(loudest, 0.0f);
    EXPECT_NEAR(call("get_position")->get<double>(), 0.1, 1e-9);
}

TEST_F(PlaybackCommands, SpeedsAndPitchesThatMeanNothingPlayAtOneAndThePositionFollows) {
    // Each counts as 1.0, tested on the number as given (0.001 would pass as a float).
    for (const char* settings : {R"({"speed":0})", R"({"speed":-1})", R"({"speed":1e39})", R"({"speed":0.001})",
                                 R"({"pitch":0})"}) {
        SCOPED_TRACE(settings);
        // The command is picked from the key in the settings object, so one list can cover both
        // speed and pitch.
        const std::string cmd = Json::parse(settings).contains("speed") ? "set_speed" : "set_pitch";
        ASSERT_EQ(call(cmd, settings), Json(nullptr));
        // Playback is unlinked before each play, so the speed or pitch just set is used on its
        // own.
        ASSERT_EQ(call("set_linked", R"({"linked":false})"), Json(nullptr));
        ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
        // At speed 0.001, a 0.1 s window would need 100 s of audio. Reaching Stopped within the
        // ten-second wait therefore shows the play ran at 1.0.
        EXPECT_THAT(pump_until(R"("Stopped")"), ::testing::Contains(R"("Stopped")"));
        const Json position = call("get_position").value();
        ASSERT_TRUE(position.is_number()) << position.dump();
        EXPECT_NEAR(position.get<double>(), 0.1, 1e-9);
        // One args object with both keys resets either command to 1 before the next case.
        ASSERT_EQ(call(cmd, R"({"speed":1,"pitch":1})"), Json(nullptr));
    }
    // Type errors name the argument, the command, the JSON value given and the expected type.
    EXPECT_EQ(call("set_speed", R"({"speed":"fast"})").error(),
              "invalid args `speed` for command `set_speed`: invalid type: string \"fast\", expected f32");
}

TEST_F(PlaybackCommands, OutputDeviceChoiceIsSavedAndSwitchedWithTheSettingsInForce) {
    // Devices are listed in the order the test host was given them.
    EXPECT_EQ(call("list_output_devices"), Json::parse(R"(["Speakers","Headphones"])"));
    // No saved choice reads back as null.
    EXPECT_EQ(call("get_output_device"), Json(nullptr));

    // An unknown name is still accepted and saved. The switch failure comes later, as an Error
    // status.
    EXPECT_EQ(call("set_output_device", R"({"name":"Nowhere"})"), Json(nullptr));
    EXPECT_EQ(call("get_output_device"), Json("Nowhere"));
    auto seen = pump_until(R"({"Error":"切换输出设备失败：找不到名为 Nowhere 的输出设备"})");
    EXPECT_THAT(seen, ::testing::Contains(R"({"Error":"切换输出设备失败：找不到名为 Nowhere 的输出设备"})"));
    // The failed switch builds no stream, so the engine keeps the stream it first opened.
    EXPECT_EQ(h_->audio_host().streams_built(), 1u);  // still on the first device

    // Settings given before a switch hold on the new device.
    ASSERT_TRUE(call("set_mute", R"({"muted":true})"));
    ASSERT_TRUE(call("set_output_device", R"({"name":"Headphones"})"));
    // The switch runs on the audio thread, so the test waits until the second stream has been
    // built.
    ASSERT_TRUE(wait_until([&] { return h_->audio_host().streams_built() == 2; }));
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    float loudest = 0.0f;
    // The wait ends once the position reaches 0.1, within the tolerance; each look pumps the new
    // device and records the loudest sample.
    wait_until([&] { return call("get_position")->get<double>() > 0.1 - 1e-9; },
               [&] {
                   for (float v : h_->audio_host().pump<float>(480)) loudest = std::max(loudest, std::abs(v));
               });
    EXPECT_NEAR(call("get_position")->get<double>(), 0.1, 1e-9);
    // The mute given before the switch still holds on the new device.
    EXPECT_EQ(loudest, 0.0f);

    // Clearing the choice with null is saved as well, so prefs on disk read back no device.
    EXPECT_EQ(call("set_output_device", R"({"name":null})"), Json(nullptr));
    EXPECT_EQ(call("get_output_device"), Json(nullptr));
    EXPECT_EQ(corvane_desktop::prefs::load_prefs().output_device, std::nullopt);

    // No device named is written as the file's form writes an absent field, null; the other
    // settings, the backup key included, stay as they were, and so does the file's privacy.
    const fs::path prefs = corvane_desktop::prefs::prefs_path();
    const std::string key(64, 'e');
    // The prefs are written with fields in an order different from the serializer's, so the
    // rewrite shows that every field is kept.
    write_file(prefs, R"({"marks_backup_key":")" + key + R"(","output_device":"Headphones","models_dir":"/m"})");
    EXPECT_EQ(call("set_output_device", R"({"name":null})"), Json(nullptr));
    // The rewritten file uses two-space indentation and the serializer's own field order, with
    // output_device written as null and the other values unchanged.
    EXPECT_EQ(read_file(prefs), "{\n  \"models_dir\": \"/m\",\n  \"output_device\": null,\n  \"marks_backup_key\": \"" +
                                    key + "\"\n}");
    // Only the owner's read and write bits are set after the rewrite.
    EXPECT_EQ(fs::status(prefs).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(call("get_output_device"), Json(nullptr));
}

TEST_F(PlaybackCommands, ALostDeviceIsReportedAndTheEngineRebuiltOnTheNextPlay) {
    // 96000 frames at 48 kHz is 2 s, long enough that the sound is still playing when the stream
    // fails.
    write_wav(mount_ / "sfx/long.wav", 48000, 1, 96000);  // 2 s
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/long.wav","seekSecs":0,"windowSecs":2})"));
    // Waits for the engine to report that the long file has started.
    pump_until(R"({"Playing":{"start_secs":0.0}})");
    // Lost while it sounds: the meter shows it up to then.
    ASSERT_TRUE(wait_until([&] { return call("get_level").value()["levels"][0].get<double>() > 0.1; },
                           [&] { h_->audio_host().pump<float>(480); }));
    h_->audio_host().pump<float>(480);
    // The stream error is also printed to stderr, which is captured here so the text can be
    // checked.
    testing::internal::CaptureStderr();
    h_->audio_host().fail_stream("device unplugged");
    // The failed stream takes no frames, so the test polls without pumping.
    auto seen = poll_until(R"("Stopped")");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "音频输出流错误: device unplugged\n");
    EXPECT_THAT(seen, ::testing::ElementsAre(R"({"Error":"音频输出流错误: device unplugged"})", R"("Stopped")"));
    // The loss does not rebuild a stream; that waits for the next play.
    EXPECT_EQ(h_->audio_host().streams_built(), 1u);
    // With the engine gone nothing sounds: the meter does not hold the last level.
    EXPECT_EQ(call("get_level"), Json::parse(R"({"levels":[0.0]})"));
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    EXPECT_THAT(pump_until(R"("Stopped")"), ::testing::ElementsAre(R"({"Playing":{"start_secs":0.0}})", R"("Stopped")"));
    // The play after the loss builds the second stream.
    EXPECT_EQ(h_->audio_host().streams_built(), 2u);
}

// A sound server that hangs: the device takes no frames. The front end hears of it within
// about a second, and nothing sent meanwhile sounds once the server answers again.
TEST_F(PlaybackCommands, ADeviceThatTakesNothingIsReportedAndWhatWasSentMeanwhileNeverSounds) {
    // The engine reports a device that takes nothing for one second as a stream error.
    const std::string stalled = R"({"Error":"音频输出流错误: 输出设备 1 秒内没有取走音频数据"})";
    const std::string playing = R"({"Playing":{"start_secs":0.0}})";
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    pump_until(playing);
    // Another sound, queued for the device, which then takes nothing more.
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/wide.wav","seekSecs":0,"windowSecs":0.1})"));
    poll_until(playing);
    testing::internal::CaptureStderr();
    // Stalling for 2 s outlasts the one-second bound, so the stall is reported and the play ends.
    h_->audio_host().set_stall(2s);
    auto seen = poll_until(R"("Stopped")");
    EXPECT_THAT(seen, ::testing::ElementsAre(stalled, R"("Stopped")"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "音频输出流错误: 输出设备 1 秒内没有取走音频数据\n");

    // The server answers again: the stream that waited for it is gone, and with it the play.
    h_->audio_host().set_stall(0s);
    // Once the stall is lifted the stream is gone: the host is not playing and a pump yields no
    // samples.
    EXPECT_FALSE(h_->audio_host().playing());
    EXPECT_TRUE(h_->audio_host().pump<float>(480).empty());
    // No status is queued after the stall's Error and Stopped.
    EXPECT_EQ(call("poll_audio_status"), Json::array());
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    EXPECT_THAT(pump_until(R"("Stopped")"), ::testing::ElementsAre(playing, R"("Stopped")"));
    // The play after the stall builds a second stream.
    EXPECT_EQ(h_->audio_host().streams_built(), 2u);
}

TEST_F(PlaybackCommands, WithoutAnEngineTheThreadStaysAndTriesAgainOnADeviceChoice) {
    // A host with no devices, so the engine cannot start.
    auto host = TestHost::create({}, std::nullopt);
    testing::internal::CaptureStderr();
    start(host);
    const std::string failed = R"({"Error":"音频引擎启动失败：未找到可用的音频输出设备"})";
    // The start failure is the only status until a play is made.
    EXPECT_THAT(pump_until(failed), ::testing::ElementsAre(failed));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[corvane] 音频引擎启动失败：未找到可用的音频输出设备\n");
    // Each play says so again; the commands still answer.
    ASSERT_EQ(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"), Json(nullptr));
    EXPECT_THAT(pump_until(R"("Stopped")"), ::testing::ElementsAre(failed, R"("Stopped")"));
    // Commands that read engine state still answer with defaults.
    EXPECT_EQ(call("is_reversed"), Json(false));

    // A device appears later. Choosing it by name makes the audio thread try to start the engine
    // again.
    host->set_devices({TestDeviceSpec{"Late"}});
    ASSERT_TRUE(call("set_output_device", R"({"name":"Late"})"));
    // The engine is up once the host reports a playing stream.
    ASSERT_TRUE(wait_until([&] { return host->playing(); }));
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    EXPECT_THAT(pump_until(R"("Stopped")"), ::testing::ElementsAre(R"({"Playing":{"start_secs":0.0}})", R"("Stopped")"));
}

TEST_F(PlaybackCommands, AnAudioSystemThatDoesNotAnswerHoldsNothingAndIsUsedOnceItDoes) {
    auto gate = std::make_shared<test_gate::Gate>();
    auto inner = TestHost::create({TestDeviceSpec{"Speakers"}});
    // Opening overruns a short bound (it waits at the gate); what must answer later has one
    // that no machine misses.
    auto guarded = quarn_audio::output::GuardedHost::create(
        [gate, inner] {
            gate->wait();
            return inner;
        },
        50ms);
    testing::internal::CaptureStderr();
    start(inner, guarded);
    const std::string failed = R"({"Error":"音频引擎启动失败：未找到可用的音频输出设备（音频系统 0.05 秒内没有响应）"})";
    EXPECT_THAT(pump_until(failed), ::testing::ElementsAre(failed));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[corvane] 音频引擎启动失败：未找到可用的音频输出设备（音频系统 0.05 秒内没有响应）\n");

    // Device commands answer as on a machine without devices.
    EXPECT_EQ(call("list_output_devices"), Json::array());
    // The choice is accepted at once; the switch failure comes later as a status with the same
    // timeout note.
    ASSERT_EQ(call("set_output_device", R"({"name":"Speakers"})"), Json(nullptr));
    const std::string switch_failed =
        R"({"Error":"切换输出设备失败：未找到可用的音频输出设备（音频系统 0.05 秒内没有响应）"})";
    EXPECT_THAT(pump_until(switch_failed), ::testing::ElementsAre(switch_failed));
    ASSERT_EQ(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"), Json(nullptr));
    EXPECT_THAT(pump_until(R"("Stopped")"), ::testing::ElementsAre(failed, R"("Stopped")"));

    // Once it answers, the next play opens the chosen device.
    guarded->set_limit(std::chrono::hours(1));
    gate->open();
    // The audio thread picks up the answering system on its own; the test waits until the listing
    // shows its device.
    EXPECT_TRUE(wait_until([&] { return call("list_output_devices") == Json::parse(R"(["Speakers"])"); }));
    ASSERT_TRUE(call("play", R"({"volumeUuid":"V","relPath":"sfx/tone.wav","seekSecs":0,"windowSecs":0.1})"));
    EXPECT_THAT(pump_until(R"("Stopped")"), ::testing::ElementsAre(R"({"Playing":{"start_secs":0.0}})", R"("Stopped")"));
}

// A host over the test host whose listing waits at a gate while `hold` is set.
class HeldListing final : public quarn_audio::output::Host {
public:
    // Holds the test host it forwards to.
    explicit HeldListing(std::shared_ptr<TestHost> inner) : inner_(std::move(inner)) {}
    // While `hold` is set, each listing adds one to `held` and then waits at the gate; after that
    // it returns the inner host's list. The counter lets a test see that the device thread is
    // inside a listing.
    std::expected<std::vector<std::shared_ptr<quarn_audio::output::Device>>, std::string> devices() override {
        if (hold.load()) {
            ++held;
            gate.wait();
        }
        return inner_->devices();
    }
    // Asking for the default device never waits, whatever `hold` is.
    std::expected<std::shared_ptr<quarn_audio::output::Device>, std::string> default_output_device() override {
        return inner_->default_output_device();
    }

    test_gate::Gate gate;
    // Read on each listing, so clearing it before opening the gate keeps later listings from
    // waiting.
    std::atomic<bool> hold{false};
    // Counts the listings that reached the gate while held.
    std::atomic<int> held{0};

private:
    std::shared_ptr<TestHost> inner_;
};

TEST_F(PlaybackCommands, ListingDevicesAnswersWhatTheDeviceThreadKnowsWithoutWaiting) {
    auto inner = TestHost::create({TestDeviceSpec{"Speakers"}});
    auto listing = std::make_shared<HeldListing>(inner);
    listing->hold = true;
    // Bounds of an hour: a listing that waited for the audio system beyond its first answer
    // would hold the test.
    start(inner, quarn_audio::output::GuardedHost::create([listing] { return listing; }, std::chrono::hours(1),
                                                          std::chrono::hours(1)));
    // Right after start, while the device thread lists for the first time, a listing waits for
    // that answer (a front end fills its menu at start).
    auto first = std::async(std::launch::async, [&] { return call("list_output_devices"); });
    // Waits until the device thread has entered its first listing and is blocked at the gate.
    ASSERT_TRUE(wait_until([&] { return listing->held.load() > 0; }));
    // Hold is cleared before the gate opens, so the thread's later listings go straight through.
    listing->hold = false;
    listing->gate.open();
    // The call made during the first listing gets that listing's answer.
    EXPECT_EQ(first.get(), Json::parse(R"(["Speakers"])"));
    // The counter is reset and the gate closed for the second phase, so the next hold blocks
    // again.
    listing->held = 0;
    listing->gate.close();

    // The audio system stops answering, and then a device comes.
    listing->hold = true;
    // While the device thread is blocked, each look checks that listing still answers at once with
    // the last known list.
    ASSERT_TRUE(wait_until([&] {
        EXPECT_EQ(call("list_output_devices"), Json::parse(R"(["Speakers"])"));
        return listing->held.load() > 0;
    }));
    inner->set_devices({TestDeviceSpec{"Speakers"}, TestDeviceSpec{"Headphones"}});
    // A device added while the thread is blocked does not show up; listing answers what the thread
    // last learned.
    EXPECT_EQ(call("list_output_devices"), Json::parse(R"(["Speakers"])"));
    // Other commands still answer while the listing is held.
    EXPECT_EQ(call("get_version_info").value()["productVersion"], "0.1.0");

    listing->hold = false;
    listing->gate.open();
    // Once released, the thread's next listing brings in the new device.
    EXPECT_TRUE(wait_until([&] { return call("list_output_devices") == Json::parse(R"(["Speakers","Headphones"])"); }));
}

// The wait for the device thread's first listing holds no front door: the main thread (the
// test's) answers other commands meanwhile.
TEST_F(PlaybackCommands, ListingRightAfterStartLeavesTheMainThreadFree) {
    auto inner = TestHost::create({TestDeviceSpec{"Speakers"}});
    auto listing = std::make_shared<HeldListing>(inner);
    listing->hold = true;
    start(inner, quarn_audio::output::GuardedHost::create([listing] { return listing; }, std::chrono::hours(1),
                                                          std::chrono::hours(1)));
    // The device thread is now inside its first listing.
    ASSERT_TRUE(wait_until([&] { return listing->held.load() > 0; }));
    // The first listing comes once the main thread has answered meanwhile, or after ten
    // seconds, so that a listing that holds the main thread fails the test instead of hanging it.
    std::atomic<bool> answered_meanwhile{false};
    // A helper thread opens the gate only after the main thread has answered another command, or
    // after ten seconds. It reports which of the two happened.
    auto first_listing = std::async(std::launch::async, [&] {
        const bool in_time = wait_until([&] { return answered_meanwhile.load(); });
        listing->hold = false;
        listing->gate.open();
        return in_time;
    });
    // `send` queues the command and returns a handle without waiting for the answer.
    auto devices = h_->send("list_output_devices");
    EXPECT_EQ(call("get_version_info").value()["productVersion"], "0.1.0");
    // The listing is still pending because the gate is closed, yet the version command above has
    // already been answered.
    EXPECT_FALSE(devices->done.load());
    answered_meanwhile = true;
    EXPECT_TRUE(first_listing.get()) << "the listing held the main thread";
    // `wait` blocks until the queued listing has its answer.
    EXPECT_EQ(h_->wait(devices), Json::parse(R"(["Speakers"])"));
}

TEST(AudioBridgeTest, ASavedDeviceThatIsGoneFallsBackToTheDefault) {
    auto host = TestHost::create({TestDeviceSpec{"Speakers"}});
    testing::internal::CaptureStderr();
    // The saved choice "Gone" does not exist, so the bridge starts on the host's default device
    // and logs a warning.
    auto bridge = corvane_desktop::AudioBridge::spawn_with_host(host, std::string("Gone"));
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(wait_until([&] { return host->playing(); }));
    // Gives the bridge time to finish writing its warning after the stream starts, before stderr
    // is read.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[corvane] 指定输出设备启动失败：找不到名为 Gone 的输出设备，回退系统默认设备\n");
}

// 300 statuses plus one Stopped makes 301. Keeping the newest 256 drops the oldest 45 (Playing 0
// through 44), so the list starts at Playing 45 and ends at Stopped.
TEST(AudioBridgeTest, StatusesKeepTheNewest256) {
    corvane_desktop::Mutex<std::vector<corvane_desktop::EngineStatus>> list;
    std::vector<corvane_desktop::EngineStatus> many;
    for (int i = 0; i < 300; ++i) many.push_back(quarn_audio::messages::status::Playing{static_cast<double>(i)});
    corvane_desktop::append_statuses(list, std::move(many));
    corvane_desktop::append_statuses(list, {quarn_audio::messages::status::Stopped{}});
    auto all = list.with([](auto& v) { return v; });
    ASSERT_EQ(all.size(), 256u);
    EXPECT_EQ(all.front(), corvane_desktop::EngineStatus(quarn_audio::messages::status::Playing{45.0}));
    EXPECT_EQ(all.back(), corvane_desktop::EngineStatus(quarn_audio::messages::status::Stopped{}));
}

// Variants without fields are written as a bare string. The others are an object keyed by the
// variant name, holding its fields or, for Warning and Error, the message itself.
TEST(EngineStatusJsonTest, ExternallyTaggedForms) {
    namespace st = quarn_audio::messages::status;
    using corvane_desktop::commands::engine_status_json;
    EXPECT_EQ(engine_status_json(st::Playing{1.5}).dump(), R"({"Playing":{"start_secs":1.5}})");
    EXPECT_EQ(engine_status_json(st::Paused{}).dump(), R"("Paused")");
    EXPECT_EQ(engine_status_json(st::Stopped{}).dump(), R"("Stopped")");
    EXPECT_EQ(engine_status_json(st::SampleRateConverted{48000, 44100}).dump(),
              R"({"SampleRateConverted":{"device":48000,"source":44100}})");
    EXPECT_EQ(engine_status_json(st::Warning{"解码侧耗时超过半预算"}).dump(), R"({"Warning":"解码侧耗时超过半预算"})");
    EXPECT_EQ(engine_status_json(st::Error{"x"}).dump(), R"({"Error":"x"})");
}

}  // namespace
}  // namespace corvane_test
