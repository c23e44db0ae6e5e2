#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarn_audio/engine.hpp"
#include "quarn_audio/output/null_host.hpp"
#include "quarn_audio/output/portaudio_host.hpp"
#include "quarn_audio/output/test_host.hpp"
#include "wav_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quarn_audio;
using namespace quarn_audio::output;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(NullHostTest, OneSilentDeviceCallingBackFromItsOwnThread) {
    NullHost host(1ms);
    auto devices = host.devices().value();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->name(), "Null Output");
    EXPECT_TRUE(devices[0]->supports_output());
    EXPECT_EQ(devices[0]->default_output_config().value(), (StreamConfig{2, 48000, SampleFormat::F32}));
    EXPECT_EQ(host.default_output_device(), devices[0]);

    std::atomic<int> calls{0};
    std::atomic<std::size_t> samples{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> other_thread{true};
    auto stream = devices[0]->build_output_stream(
        StreamConfig{2, 48000, SampleFormat::F32},
        [&](void*, std::size_t n) {
            samples = n;
            if (std::this_thread::get_id() == caller) other_thread = false;
            ++calls;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(calls.load(), 0);  // nothing before play
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(wait_for([&] { return calls.load() >= 5; }));
    EXPECT_EQ(samples.load(), 960u);  // 480 frames of two channels
    EXPECT_TRUE(other_thread.load());
    ASSERT_TRUE((*stream)->pause());
    const int paused_at = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), paused_at);
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(wait_for([&] { return calls.load() > paused_at; }));
    stream->reset();
    const int dropped_at = calls.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), dropped_at);
}

TEST(NullHostTest, TheEnginePlaysOnItInItsOwnTime) {
    test_wav::TempDir dir;
    auto path = dir.write("tone.wav", test_wav::pcm16_wav(44100, 2, 4410));
    auto host = std::make_shared<NullHost>(1ms);  // ten times real time
    auto engine = std::move(*engine::Engine::with_device(host, 12000, std::nullopt));
    engine->play_from(path, 0.0, 0.1);
    std::vector<engine::EngineStatus> seen;
    const engine::EngineStatus stopped = messages::status::Stopped{};
    ASSERT_TRUE(wait_for([&] {
        for (auto& s : engine->drain_status()) seen.push_back(s);
        return std::find(seen.begin(), seen.end(), stopped) != seen.end();
    }));
    EXPECT_THAT(seen, ::testing::IsSupersetOf({engine::EngineStatus(messages::status::SampleRateConverted{48000, 44100}),
                                              engine::EngineStatus(messages::status::Playing{0.0})}));
    EXPECT_NEAR(engine->source_position_secs(), 0.1, 1e-9);
}

TEST(PortAudioHostTest, WithoutTheNamedDeviceTheEngineSaysSoClearly) {
    // Runs on machines with or without a sound card and opens nothing.
    auto host = PortAudioHost::create();
    auto listed = engine::list_output_devices(*host);
    auto built = engine::Engine::with_device(host, 12000, std::string("corvane-no-such-device"));
    ASSERT_FALSE(built);
    const std::string text = built.error().display();
    if (listed) EXPECT_EQ(text, "找不到名为 corvane-no-such-device 的输出设备");
    else EXPECT_THAT(text, ::testing::StartsWith("枚举输出设备失败: "));
}

TEST(DefaultHostTest, TheEnvironmentPicksTheNullHost) {
    ::setenv("CORVANE_AUDIO_HOST", "null", 1);
    auto host = default_host();
    EXPECT_NE(dynamic_cast<NullHost*>(host.get()), nullptr);
    ::unsetenv("CORVANE_AUDIO_HOST");
    EXPECT_NE(dynamic_cast<PortAudioHost*>(default_host().get()), nullptr);
}

TEST(TestHostTest, PumpRunsTheNewestPlayingStreamAndFailuresReachItsErrorCallback) {
    auto host = TestHost::create({TestDeviceSpec{"Out", true, StreamConfig{1, 44100, SampleFormat::I16}}});
    auto device = host->default_output_device();
    std::string error;
    int calls = 0;
    auto stream = device->build_output_stream(
        *device->default_output_config(),
        [&](void* data, std::size_t n) {
            ++calls;
            std::fill_n(static_cast<std::int16_t*>(data), n, std::int16_t{7});
        },
        [&](const std::string& e) { error = e; });
    ASSERT_TRUE(stream);
    EXPECT_TRUE(host->pump<std::int16_t>(8).empty());  // not started
    ASSERT_TRUE((*stream)->play());
    EXPECT_EQ(host->playing_config(), (StreamConfig{1, 44100, SampleFormat::I16}));
    EXPECT_THAT(host->pump<std::int16_t>(8), ::testing::ElementsAre(7, 7, 7, 7, 7, 7, 7, 7));
    EXPECT_TRUE(host->pump<float>(8).empty());  // the wrong sample type is refused
    host->fail_stream("unplugged");
    EXPECT_EQ(error, "unplugged");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(host->streams_built(), 1u);
}

}  // namespace
