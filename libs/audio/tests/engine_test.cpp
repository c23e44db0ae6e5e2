#include "quarn_audio/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "quarn_audio/output/guarded_host.hpp"
#include "quarn_audio/output/test_host.hpp"
#include "stretch_tail.hpp"
#include "wav_bytes.hpp"

namespace {

using namespace quarn_audio;
using namespace quarn_audio::engine;
using channels::PcmFrame;
using output::SampleFormat;
using output::StreamConfig;
using output::TestDeviceSpec;
using output::TestHost;
namespace st = messages::status;

// The output callback on its own rings, as a device thread would run it.
struct CallbackRig {
    explicit CallbackRig(std::uint16_t device_channels, std::uint32_t rate = 48000)
        : shared(std::make_shared<SharedState>(rate)), host(TestHost::create()) {
        auto [tx, rx] = ring::make_ring<PcmFrame>(16384);
        auto [stx, srx] = ring::make_ring<EngineStatus>(64);
        frames = std::move(tx);
        statuses = std::move(srx);
        ctx.audio = std::move(rx);
        ctx.statuses = std::move(stx);
        ctx.shared = shared;
        ctx.host = host;
        ctx.channels = device_channels;
    }

    // Queues `n` frames of `source_channels` channels holding `value`, in `generation`.
    void queue(std::size_t n, float value, std::uint8_t source_channels = 1, std::optional<std::uint32_t> generation = {},
               channels::ChannelLayout layout = channels::ChannelLayout::Mono) {
        PcmFrame f;
        for (std::size_t c = 0; c < source_channels; ++c) f.samples[c] = value;
        f.channels = source_channels;
        f.layout = channels::code(layout);
        f.generation = generation.value_or(shared->generation.load());
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(frames.push(f));
    }

    template <typename T>
    std::vector<T> render(std::size_t frames_wanted) {
        std::vector<T> buf(frames_wanted * ctx.channels, T{42});
        render_callback(std::span<T>(buf), ctx);
        return buf;
    }

    std::vector<EngineStatus> drain() {
        std::vector<EngineStatus> out;
        while (auto s = statuses.pop()) out.push_back(*s);
        return out;
    }

    std::shared_ptr<SharedState> shared;
    std::shared_ptr<TestHost> host;
    ring::Producer<PcmFrame> frames;
    ring::Consumer<EngineStatus> statuses;
    CallbackContext ctx;
};

TEST(RenderCallbackTest, EmptyRingPlaysTheFormatsSilenceAndCountsNothing) {
    CallbackRig rig(2);
    EXPECT_THAT(rig.render<float>(64), ::testing::Each(0.0f));
    EXPECT_THAT(rig.render<std::int16_t>(64), ::testing::Each(0));
    EXPECT_THAT(rig.render<std::int32_t>(64), ::testing::Each(0));
    EXPECT_THAT(rig.render<std::uint8_t>(64), ::testing::Each(128));
    EXPECT_THAT(rig.render<std::uint16_t>(64), ::testing::Each(32768));
    EXPECT_EQ(rig.shared->frames_played.load(), 0u);
    EXPECT_EQ(rig.shared->position_secs.load(), 0.0);
    EXPECT_EQ(rig.shared->meter_channels.load(), 2u);
    float levels[8];
    EXPECT_EQ(take_output_level_peak(*rig.shared, levels), 2u);
    EXPECT_EQ(levels[0], 0.0f);
}

TEST(RenderCallbackTest, ConvertsToEverySampleType) {
    struct Case {
        float value;
        std::int16_t i16;
        std::uint16_t u16;
        std::uint8_t u8;
        std::int32_t i32;
    };
    const Case cases[] = {
        {0.5f, 16384, 49152, 192, 1073741824},
        {-0.5f, -16384, 16384, 64, -1073741824},
        {2.0f, 32767, 65535, 255, 2147483647},
        {-2.0f, -32768, 0, 0, -2147483647 - 1},
        {std::numeric_limits<float>::quiet_NaN(), 0, 32768, 128, 0},
    };
    for (const auto& c : cases) {
        CallbackRig rig(1);
        rig.queue(5, c.value);
        EXPECT_EQ(rig.render<std::int16_t>(1)[0], c.i16) << c.value;
        EXPECT_EQ(rig.render<std::uint16_t>(1)[0], c.u16) << c.value;
        EXPECT_EQ(rig.render<std::uint8_t>(1)[0], c.u8) << c.value;
        EXPECT_EQ(rig.render<std::int32_t>(1)[0], c.i32) << c.value;
        auto f = rig.render<float>(1)[0];
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(f));
        else EXPECT_EQ(f, c.value);
    }
}

TEST(RenderCallbackTest, OutputLayoutFollowsTheDeviceOrTheForcedDownmix) {
    using channels::ChannelLayout;
    const std::pair<std::uint16_t, ChannelLayout> cases[] = {
        {1, ChannelLayout::Mono}, {2, ChannelLayout::Stereo},       {3, ChannelLayout::Unmapped},
        {4, ChannelLayout::Quad}, {5, ChannelLayout::Unmapped},     {6, ChannelLayout::FivePointOne},
        {7, ChannelLayout::Unmapped}, {12, ChannelLayout::Unmapped},
    };
    for (auto [ch, want] : cases) {
        EXPECT_EQ(output_layout(ch, false), want) << ch;
        EXPECT_EQ(output_layout(ch, true), ChannelLayout::Stereo) << ch;
    }
    // A stereo source on a ten-channel device: two channels played, the rest silent.
    CallbackRig rig(10);
    rig.queue(1, 0.25f, 2, {}, ChannelLayout::Stereo);
    auto out = rig.render<float>(1);
    EXPECT_THAT(out, ::testing::ElementsAre(0.25f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0));
    // A remainder that is not a whole frame is silence.
    CallbackRig odd(2);
    odd.queue(2, 0.5f);
    std::vector<float> buf(5, 9.0f);
    render_callback(std::span<float>(buf), odd.ctx);
    EXPECT_THAT(buf, ::testing::ElementsAre(0.5f, 0.5f, 0.5f, 0.5f, 0.0f));
}

TEST(RenderCallbackTest, MutedFramesAreConsumedCountedAndMeteredAsSilence) {
    CallbackRig rig(2);
    rig.shared->muted = true;
    rig.queue(480, 0.8f);
    EXPECT_THAT(rig.render<float>(480), ::testing::Each(0.0f));
    EXPECT_EQ(rig.shared->frames_played.load(), 480u);
    EXPECT_DOUBLE_EQ(rig.shared->position_secs.load(), 0.01);
    float levels[8];
    ASSERT_EQ(take_output_level_peak(*rig.shared, levels), 1u);
    EXPECT_EQ(levels[0], 0.0f);
}

TEST(RenderCallbackTest, GainsMultiply) {
    CallbackRig rig(1);
    rig.shared->monitor_gain = 0.5f;
    rig.shared->edit_gain = 0.5f;
    rig.queue(1, 0.8f);
    EXPECT_FLOAT_EQ(rig.render<float>(1)[0], 0.2f);
}

TEST(RenderCallbackTest, MetersFollowTheSourceNotTheDevice) {
    struct Case {
        std::uint16_t device;
        std::uint8_t source;
        bool force;
        std::uint32_t metered;
    };
    const Case cases[] = {{2, 1, false, 1}, {2, 6, false, 6}, {6, 6, true, 2}, {1, 2, true, 1}};
    for (const auto& c : cases) {
        CallbackRig rig(c.device);
        rig.shared->force_downmix = c.force;
        rig.queue(4, 0.5f, c.source, {}, channels::layout_for_count(c.source));
        rig.render<float>(4);
        EXPECT_EQ(rig.shared->meter_channels.load(), c.metered) << c.device << "/" << +c.source;
    }
    // A slice of two on a six-channel meter, taken twice.
    CallbackRig rig(6);
    rig.queue(2, 0.5f, 6, {}, channels::ChannelLayout::FivePointOne);
    rig.render<float>(2);
    float two[2];
    ASSERT_EQ(take_output_level_peak(*rig.shared, two), 2u);
    EXPECT_FLOAT_EQ(two[0], 0.5f);
    EXPECT_FLOAT_EQ(two[1], 0.5f);
    ASSERT_EQ(take_output_level_peak(*rig.shared, two), 2u);
    EXPECT_EQ(two[0], 0.0f);
}

TEST(RenderCallbackTest, FadeOutEndsWithANewGenerationAndSilence) {
    CallbackRig rig(1);
    const std::uint32_t w = rig.shared->fade_len;  // 960 at 48 kHz
    ASSERT_EQ(w, 960u);
    const std::uint32_t g = rig.shared->generation.load();
    rig.queue(3000, 1.0f);
    rig.shared->fade_countdown = w;
    auto out = rig.render<float>(2000);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[w / 2], 0.5f);
    EXPECT_NEAR(out[w - 1], 1.0f / static_cast<float>(w), 1e-6);
    for (std::size_t i = w; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(rig.shared->generation.load(), g + 1);
    EXPECT_EQ(rig.shared->fade_countdown.load(), 0u);
    EXPECT_EQ(rig.shared->frames_played.load(), w);
    // What was queued before the fade ended is never played.
    EXPECT_THAT(rig.render<float>(500), ::testing::Each(0.0f));
}

TEST(RenderCallbackTest, StaleFramesAreSkippedUpToALimit) {
    CallbackRig rig(1);
    const std::uint32_t g = rig.shared->generation.load();
    rig.queue(100, 0.3f, 1, g - 1);
    rig.queue(2, 0.7f);
    auto out = rig.render<float>(3);
    EXPECT_THAT(out, ::testing::ElementsAre(0.7f, 0.7f, 0.0f));

    CallbackRig flood(1);
    flood.queue(9000, 0.3f, 1, g - 1);
    flood.queue(1, 0.7f);
    EXPECT_THAT(flood.render<float>(2), ::testing::Each(0.0f));  // 8192 discarded: the rest is silence
    EXPECT_THAT(flood.render<float>(1), ::testing::ElementsAre(0.7f));
}

TEST(RenderCallbackTest, PositionAdvancesBySourceSeconds) {
    CallbackRig rig(2);
    rig.shared->speed = 2.0f;
    for (int i = 0; i < 4; ++i) rig.queue(12000, 0.1f), rig.render<float>(12000);
    EXPECT_EQ(rig.shared->frames_played.load(), 48000u);
    EXPECT_DOUBLE_EQ(rig.shared->position_secs.load(), 2.0);
}

TEST(RenderCallbackTest, PromotesOncePerStreamAndWarnsWhenRefused) {
    CallbackRig rig(1);
    rig.host->set_promotion_error("Operation not permitted");
    rig.render<float>(4);
    rig.render<float>(4);
    EXPECT_EQ(rig.host->promotions(), 1u);
    auto got = rig.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], EngineStatus(st::Warning{"无法提升音频线程优先级（不影响播放）"}));

    CallbackRig fine(1);
    fine.render<float>(4);
    EXPECT_TRUE(fine.drain().empty());
}

TEST(GainTest, DecibelsToLinear) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(edit_gain_from_db(-120.0f), 0.0f);
    EXPECT_EQ(edit_gain_from_db(nan), 0.0f);
    EXPECT_EQ(edit_gain_from_db(inf), 0.0f);
    EXPECT_NEAR(edit_gain_from_db(30.0f), 7.998f, 1e-3);
    EXPECT_FLOAT_EQ(edit_gain_from_db(0.0f), 1.0f);
    EXPECT_NEAR(edit_gain_from_db(-6.0206f), 0.5f, 1e-5);
    EXPECT_EQ(monitor_gain_from_db(nan), 1.0f);
    EXPECT_EQ(monitor_gain_from_db(-inf), 1.0f);
    EXPECT_EQ(monitor_gain_from_db(-60.0f), 0.0f);
    EXPECT_NEAR(monitor_gain_from_db(40.0f), 3.981f, 1e-3);
    EXPECT_NEAR(monitor_gain_from_db(-20.0f), 0.1f, 1e-6);
}

// ---- the engine on the test host ----

std::string error_text(std::shared_ptr<TestHost> host, std::optional<std::string> name = std::nullopt) {
    auto e = Engine::with_device(std::move(host), 12000, name);
    return e ? std::string("ok") : e.error().display();
}

TEST(EngineTest, BuildFailuresHaveTheirTexts) {
    auto named = TestHost::create({TestDeviceSpec{"Speakers"}, TestDeviceSpec{"Monitor", false},
                                   TestDeviceSpec{std::nullopt}});
    EXPECT_EQ(error_text(named, "Monitor"), "找不到名为 Monitor 的输出设备");  // no outputs
    EXPECT_EQ(error_text(named, "Speakers "), "找不到名为 Speakers  的输出设备");
    EXPECT_EQ(error_text(named, "Speakers"), "ok");
    named->set_enumerate_error("bus error");
    EXPECT_EQ(error_text(named, "Speakers"), "枚举输出设备失败: bus error");
    EXPECT_EQ(error_text(TestHost::create({TestDeviceSpec{}}, std::nullopt)), "未找到可用的音频输出设备");

    TestDeviceSpec no_config;
    no_config.config = std::unexpected(std::string("busy"));
    EXPECT_EQ(error_text(TestHost::create({no_config})), "查询设备默认输出配置失败: busy");
    TestDeviceSpec build;
    build.build_error = "format refused";
    EXPECT_EQ(error_text(TestHost::create({build})), "构建输出流失败: format refused");
    TestDeviceSpec play;
    play.play_error = "device busy";
    EXPECT_EQ(error_text(TestHost::create({play})), "启动输出流失败: device busy");

    for (auto [format, name] : {std::pair{SampleFormat::I24, "I24"}, {SampleFormat::I8, "I8"},
                                {SampleFormat::I64, "I64"}, {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"},
                                {SampleFormat::F64, "F64"}}) {
        TestDeviceSpec d;
        d.config = StreamConfig{2, 48000, format};
        EXPECT_EQ(error_text(TestHost::create({d})), std::string("不支持的采样格式: ") + name);
    }
}

TEST(EngineTest, AudioRingHasAFloorOf1024) {
    auto host = TestHost::create();
    EXPECT_EQ((*Engine::with_device(host, 12000, std::nullopt))->pcm_capacity(), 12000u);
    EXPECT_EQ((*Engine::with_device(host, 500, std::nullopt))->pcm_capacity(), 1024u);
}

TEST(EngineTest, ListsOutputDevicesByReadableName) {
    auto host = TestHost::create({TestDeviceSpec{"A"}, TestDeviceSpec{"In", false}, TestDeviceSpec{std::nullopt},
                                  TestDeviceSpec{"B"}});
    EXPECT_EQ(list_output_devices(*host).value(), (std::vector<std::string>{"A", "B"}));
    host->set_enumerate_error("gone");
    EXPECT_EQ(list_output_devices(*host).error().display(), "枚举输出设备失败: gone");
}

TEST(EngineTest, SettingsReachTheSharedValues) {
    auto host = TestHost::create({TestDeviceSpec{"Out", true, StreamConfig{1, 48000, SampleFormat::F32}}});
    auto engine = std::move(*Engine::with_device(host, 12000, std::nullopt));
    EXPECT_EQ(engine->sample_rate(), 48000u);
    ASSERT_TRUE(host->playing());
    // Nothing queued yet: the device plays silence and the meters read two channels.
    EXPECT_THAT(host->pump<float>(256), ::testing::Each(0.0f));
    float levels[8];
    EXPECT_EQ(engine->take_output_level_peak(levels), 2u);
    EXPECT_FALSE(engine->is_reversed());
    EXPECT_EQ(engine->source_position_secs(), 0.0);
    EXPECT_TRUE(engine->drain_status().empty());
}

TEST(EngineTest, StreamErrorsAreKeptForTheOwner) {
    auto host = TestHost::create();
    auto engine = std::move(*Engine::with_device(host, 12000, std::nullopt));
    EXPECT_EQ(engine->take_stream_error(), std::nullopt);
    testing::internal::CaptureStderr();
    host->fail_stream("device unplugged");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "音频输出流错误: device unplugged\n");
    EXPECT_EQ(engine->take_stream_error(), "device unplugged");
    EXPECT_EQ(engine->take_stream_error(), std::nullopt);
}

TEST(EngineTest, ADeviceThatTakesNoFramesForASecondIsReportedOnce) {
    auto host = TestHost::create();
    auto engine = std::move(*Engine::with_device(host, 12000, std::nullopt));
    host->set_stall(std::chrono::milliseconds(900));
    EXPECT_EQ(engine->take_stream_error(), std::nullopt);
    host->set_stall(std::chrono::seconds(1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(engine->take_stream_error(), "输出设备 1 秒内没有取走音频数据");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "音频输出流错误: 输出设备 1 秒内没有取走音频数据\n");
    EXPECT_EQ(engine->take_stream_error(), std::nullopt);
}

// Real-time scheduling priorities of this process's threads, lowest first.
std::vector<int> realtime_priorities() {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "stat");
        std::string line;
        std::getline(file, line);
        // After the name in parentheses come the fields from the third on; the real-time
        // priority is the 40th, the policy the 41st.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        if (fields.size() < 39) continue;
        const int policy = std::stoi(fields[38]);
        if (policy == SCHED_FIFO || policy == SCHED_RR) out.push_back(std::stoi(fields[37]));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The app's engine reaches its host through the guard. The mixer asks for real-time priority
// only once the output's thread has it, through the host it was given, so that it never
// outranks the thread it feeds; where the output is refused (a desktop user without a
// real-time limit), the mixer is never promoted, and one warning says so.
TEST(EngineTest, TheMixerIsPromotedThroughTheGuardOnlyOnceTheOutputIs) {
    struct Case {
        const char* name;
        std::optional<std::string> refusal;
        std::size_t mixer_promotions;
        std::vector<EngineStatus> statuses;
    };
    const Case cases[] = {
        {"granted", std::nullopt, 1, {}},
        {"refused", "Operation not permitted", 0, {st::Warning{"无法提升音频线程优先级（不影响播放）"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = TestHost::create();
        inner->set_promotion_error(c.refusal);
        auto host = output::GuardedHost::create([inner] { return inner; });
        auto engine = std::move(*Engine::with_device(host, 12000, std::nullopt));
        // The mixer passes every few milliseconds; before the output's first callback it has
        // nothing to follow.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(inner->mixer_promotions(), 0u);
        inner->pump<float>(16);
        inner->pump<float>(16);
        EXPECT_EQ(inner->promotions(), 1u);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (inner->mixer_promotions() < c.mixer_promotions && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(inner->mixer_promotions(), c.mixer_promotions);
        // The test host promotes nothing itself: no thread here runs at real-time priority.
        EXPECT_THAT(realtime_priorities(), ::testing::IsEmpty());
        EXPECT_EQ(engine->drain_status(), c.statuses);
    }
}

// A host that really promotes, where the system allows it, and whose stream the test runs.
class PromotingHost final : public output::Host {
public:
    explicit PromotingHost(std::shared_ptr<TestHost> inner) : inner_(std::move(inner)) {}
    std::expected<std::vector<std::shared_ptr<output::Device>>, std::string> devices() override {
        return inner_->devices();
    }
    std::expected<std::shared_ptr<output::Device>, std::string> default_output_device() override {
        return inner_->default_output_device();
    }

private:
    std::shared_ptr<TestHost> inner_;
};

// Where real-time priority is granted, the output's thread runs above the mixer that feeds
// it, and both below the sound server's threads (PulseAudio's default is 5). The mixer is
// promoted only after the output's thread: before that no thread runs at real-time priority,
// although the mixer has been at work (a stop is answered).
TEST(EngineTest, TheOutputRunsAboveTheMixerAndBothBelowTheSoundServer) {
    std::expected<void, std::string> granted;
    std::thread([&] { granted = output::promote_to_realtime(); }).join();
    if (!granted) GTEST_SKIP() << "real-time priority is refused here: " << granted.error();

    auto inner = TestHost::create();
    auto engine = std::move(*Engine::with_device(std::make_shared<PromotingHost>(inner), 12000, std::nullopt));
    engine->stop();
    std::vector<EngineStatus> answered;
    const auto answer_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::find(answered.begin(), answered.end(), EngineStatus(st::Stopped{})) == answered.end() &&
           std::chrono::steady_clock::now() < answer_deadline) {
        for (auto& s : engine->drain_status()) answered.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_THAT(answered, ::testing::Contains(EngineStatus(st::Stopped{})));
    EXPECT_THAT(realtime_priorities(), ::testing::IsEmpty());

    std::atomic<bool> done{false};
    std::vector<int> seen;
    // The stream's thread: it lives on while the test looks.
    std::thread output([&] {
        inner->pump<float>(16);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((seen = realtime_priorities()).size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done = true;
    });
    output.join();
    ASSERT_TRUE(done.load());
    EXPECT_EQ(seen, (std::vector<int>{output::kMixerPriority, output::kOutputPriority}));
    EXPECT_LT(output::kOutputPriority, 5);
}

TEST(EngineTest, DroppingTheEngineStopsTheStream) {
    auto host = TestHost::create();
    {
        auto engine = std::move(*Engine::with_device(host, 12000, std::nullopt));
        EXPECT_TRUE(host->playing());
    }
    EXPECT_FALSE(host->playing());
    EXPECT_TRUE(host->pump<float>(16).empty());
}

// Runs the test device until `want` is among the statuses (or thirty seconds pass). Each
// call takes at most what the engine has queued: the test may run the device far faster than
// real time, and a mixer that a busy machine holds back must not be heard as a gap.
std::vector<EngineStatus> pump_until(Engine& engine, TestHost& host, const EngineStatus& want,
                                     std::vector<float>* played = nullptr, std::size_t per_call = 480) {
    std::vector<EngineStatus> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::size_t ready = std::min(engine.queued_frames(), per_call); ready > 0) {
            auto out = host.pump<float>(ready);
            if (played) played->insert(played->end(), out.begin(), out.end());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Warnings (a slow step on a loaded machine) are not what these tests look at.
        for (auto& s : engine.drain_status())
            if (!std::holds_alternative<st::Warning>(s)) seen.push_back(s);
        if (std::find(seen.begin(), seen.end(), want) != seen.end()) break;
    }
    return seen;
}

// An engine on a mono 48 kHz float test device, and a folder for the files it plays.
struct MonoEngine {
    test_wav::TempDir dir;
    std::shared_ptr<TestHost> host =
        TestHost::create({TestDeviceSpec{"Out", true, StreamConfig{1, 48000, SampleFormat::F32}}});
    std::unique_ptr<Engine> engine = std::move(*Engine::with_device(host, 12000, std::nullopt));

    // A mono 48 kHz WAV of distinct frame values.
    std::filesystem::path counting_wav(const std::string& name, std::size_t frames) const {
        return dir.write(name, test_wav::float_wav(48000, 1, frames, [](std::size_t i, unsigned) {
            return test_wav::frame_value(i);
        }));
    }
    std::vector<EngineStatus> pump_until(const EngineStatus& want, std::vector<float>* played = nullptr) {
        return ::pump_until(*engine, *host, want, played);
    }
};

TEST(EngineTest, PlaysAShortClipThroughToStopped) {
    MonoEngine e;
    e.engine->play_from(e.counting_wav("clip.wav", 12000), 0.0, 0.25);  // 0.25 s
    std::vector<float> played;
    auto seen = e.pump_until(st::Stopped{}, &played);
    EXPECT_THAT(seen, ::testing::ElementsAre(EngineStatus(st::Playing{0.0}), EngineStatus(st::Stopped{})));
    // Every frame came out once, in order; only the 5 ms ramps at the edges are shaped.
    std::vector<float> sound;
    for (float v : played)
        if (v != 0.0f) sound.push_back(v);
    ASSERT_GE(sound.size(), 11990u);
    const auto first = std::find(played.begin(), played.end(), test_wav::frame_value(240)) - played.begin();
    ASSERT_LT(static_cast<std::size_t>(first), played.size());
    for (std::size_t i = 0; i < 11000; ++i) ASSERT_FLOAT_EQ(played[first + i], test_wav::frame_value(240 + i)) << i;
    EXPECT_NEAR(e.engine->source_position_secs(), 0.25, 1e-9);
}

// Plays a sine of the case's length, speed and pitch, linked or not, to its Stopped: what the
// device played.
std::vector<float> play_stretched(MonoEngine& e, bool linked, const stretch_tail::Case& c) {
    Engine& engine = *e.engine;
    engine.set_stretch_mode(linked);
    engine.set_speed(c.speed);
    engine.set_pitch(c.pitch);
    engine.play_from(e.dir.write("tone.wav", stretch_tail::sine_wav(c, 48000)), 0.0, c.secs);
    std::vector<float> played;
    EXPECT_THAT(e.pump_until(st::Stopped{}, &played), ::testing::Contains(EngineStatus(st::Stopped{})));
    return played;
}

TEST(EngineTest, IndependentStretchPlaysTheSoundToItsLastFrame) {
    MonoEngine e;
    for (const auto& c : stretch_tail::kCases) {
        // Shorter sounds are all ramp: the 5 ms fades at both ends are playback's own.
        if (c.secs < 0.1) continue;
        SCOPED_TRACE(testing::Message() << c.secs << " s at speed " << c.speed << ", pitch " << c.pitch);
        const auto played = play_stretched(e, false, c);
        // Only the fade-out's last frame is silent.
        EXPECT_TRUE(stretch_tail::whole(played, c.out_frames(48000), 1));
        float meter[8];
        ASSERT_EQ(e.engine->take_output_level_peak(meter), 1u);
        EXPECT_GT(meter[0], 0.5f);
    }
}

TEST(EngineTest, StretchedPlayIsHeardWholeOverEveryBlock) {
    // The worker decodes 96000 frames a block: 1 s, 2.5 s and 4.5 s make one, two and three.
    // The stretchers' output runs behind their input, so the end of a sound of several blocks
    // comes out after its last block has begun.
    struct Mode {
        bool linked;
        float speed, pitch;
    };
    const Mode modes[] = {{false, 2.0f, 1.0f}, {false, 1.0f, 2.0f}, {false, 0.5f, 1.0f},
                          {true, 2.0f, 1.0f},  {true, 0.5f, 1.0f}};
    MonoEngine e;
    for (double secs : {1.0, 2.5, 4.5}) {
        for (const Mode& m : modes) {
            const stretch_tail::Case c{secs, m.speed, m.pitch};
            SCOPED_TRACE(testing::Message() << secs << " s at speed " << m.speed << ", pitch " << m.pitch
                                            << (m.linked ? ", linked" : ""));
            EXPECT_TRUE(stretch_tail::whole(play_stretched(e, m.linked, c), c.out_frames(48000), 1));
        }
    }
}

TEST(EngineTest, ReversePlayPastTheEndPlaysNothingAndStopsWhateverTheFormat) {
    MonoEngine e;
    // WAV is read backwards block by block, MP3 (no exact seeking) decoded whole.
    for (const auto& path : {e.counting_wav("one.wav", 48000), test_wav::fixture("tone.mp3")}) {
        SCOPED_TRACE(path.filename());
        e.engine->play_reversed(path, 5.0, 1.0);
        std::vector<EngineStatus> seen = e.pump_until(st::Stopped{});
        std::erase_if(seen, [](const EngineStatus& s) { return std::holds_alternative<st::SampleRateConverted>(s); });
        EXPECT_THAT(seen, ::testing::ElementsAre(EngineStatus(st::Playing{5.0}), EngineStatus(st::Stopped{})));
    }
}

TEST(EngineTest, SpeedsAndPitchesThatMeanNothingPlayAtOneAndThePositionFollows) {
    MonoEngine e;
    Engine& engine = *e.engine;
    const auto path = e.counting_wav("tenth.wav", 4800);
    const float inf = std::numeric_limits<float>::infinity();
    for (bool linked : {true, false}) {
        engine.set_stretch_mode(linked);
        for (float bad : {0.0f, -1.0f, inf, std::numeric_limits<float>::quiet_NaN(), 0.0005f}) {
            SCOPED_TRACE(testing::Message() << bad << (linked ? " linked" : ""));
            engine.set_speed(bad);
            engine.set_pitch(bad);
            engine.play_from(path, 0.0, 0.1);
            std::vector<float> played;
            e.pump_until(st::Stopped{}, &played);
            EXPECT_EQ(played.size(), 4800u);
            EXPECT_NEAR(engine.source_position_secs(), 0.1, 1e-9);
            // Played as it is: the plain path, every frame exact.
            ASSERT_EQ(played.size() > 2400 ? played[2400] : 0.0f, test_wav::frame_value(2400));
        }
    }
}

}  // namespace
