// The mixer and the decode worker turn by turn on the test's thread, with a fake clock and
// the real output callback standing in for the device.
#include "quarn_audio/mixer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <cmath>
#include <functional>

#include "quarn_audio/output/test_host.hpp"
#include "wav_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quarn_audio;
using namespace quarn_audio::engine;
using channels::PcmFrame;
namespace st = messages::status;
namespace cmd = messages::cmd;
using test_wav::frame_value;

class FakeClock final : public Clock {
public:
    TimePoint now() override {
        t += per_now;
        return t;
    }
    void sleep_for(std::chrono::microseconds d) override {
        t += d;
        if (on_sleep) on_sleep(d);
    }
    TimePoint t{};
    duration per_now{0};
    std::function<void(std::chrono::microseconds)> on_sleep;
};

constexpr std::uint32_t kRate = 48000;

struct Rig {
    explicit Rig(std::size_t request_capacity = 16, std::size_t response_capacity = 16)
        : shared(std::make_shared<SharedState>(kRate)),
          pitch(std::make_shared<std::atomic<float>>(1.0f)),
          stretch_mode(std::make_shared<std::atomic<std::uint32_t>>(1)),
          running(std::make_shared<std::atomic<bool>>(true)) {
        auto [cmd_tx, cmd_rx] = ring::make_ring<EngineCommand>(64);
        auto [pcm_tx, pcm_rx] = ring::make_ring<PcmFrame>(12000);
        auto [req_tx, req_rx] = ring::make_ring<DecodeRequest>(request_capacity);
        auto [resp_tx, resp_rx] = ring::make_ring<DecodeResponse>(response_capacity);
        auto [ms_tx, ms_rx] = ring::make_ring<EngineStatus>(64);
        auto [cs_tx, cs_rx] = ring::make_ring<EngineStatus>(64);
        commands = cmd_tx;
        requests = req_tx;
        responses = resp_tx;
        mixer_statuses = std::move(ms_rx);
        callback_statuses = std::move(cs_rx);
        ctx.audio = std::move(pcm_rx);
        ctx.statuses = std::move(cs_tx);
        ctx.shared = shared;
        ctx.host = output::TestHost::create();
        ctx.channels = 1;
        mixer = std::make_unique<Mixer>(
            MixerRings{std::move(cmd_rx), std::move(pcm_tx), std::move(req_tx), std::move(resp_rx), std::move(ms_tx),
                       doorbell},
            running, static_cast<float>(kRate), MixerControl{shared, pitch, stretch_mode, shared->fade_len, {}}, clock);
        worker = std::make_unique<DecodeWorker>(std::move(req_rx), std::move(resp_tx), running, clock);
        // A mixer waiting on a full ring is a device that has stopped: give up rather than hang.
        clock.on_sleep = [this](std::chrono::microseconds) {
            if (++sleeps > 100000) running->store(false);
        };
    }

    void send(EngineCommand c) { ASSERT_TRUE(commands.push(c)); }
    void play(const std::filesystem::path& p, double start, double dur, bool reversed = false) {
        shared->frames_played = 0;
        shared->position_secs = 0.0;
        send(cmd::Play{p, start, dur, reversed});
    }

    // The device plays `frames` frames.
    void render(std::size_t frames) {
        std::vector<float> buf(frames * ctx.channels);
        render_callback(std::span<float>(buf), ctx);
        played.insert(played.end(), buf.begin(), buf.end());
    }

    // One turn: the worker answers what waits, the mixer passes, the device plays.
    void turn(std::size_t device_frames = 1024) {
        worker->pass();
        mixer->pass();
        if (device_frames) render(device_frames);
        collect();
    }

    void collect() {
        while (auto s = mixer_statuses.pop()) seen.push_back(*s);
        while (auto s = callback_statuses.pop()) seen.push_back(*s);
    }

    // Turns until `want` has been seen (at most `limit` turns); true when it was.
    bool turn_until(const EngineStatus& want, int limit = 2000, std::size_t device_frames = 1024) {
        for (int i = 0; i < limit; ++i) {
            if (std::find(seen.begin(), seen.end(), want) != seen.end()) return true;
            turn(device_frames);
        }
        return std::find(seen.begin(), seen.end(), want) != seen.end();
    }

    std::vector<EngineStatus> take_seen() { return std::exchange(seen, {}); }
    // The sound that came out, with the silence around it removed.
    std::vector<float> sound() const {
        std::vector<float> out;
        for (float v : played)
            if (v != 0.0f) out.push_back(v);
        return out;
    }

    FakeClock clock;
    std::shared_ptr<output::Doorbell> doorbell = std::make_shared<output::Doorbell>();
    std::shared_ptr<SharedState> shared;
    std::shared_ptr<std::atomic<float>> pitch;
    std::shared_ptr<std::atomic<std::uint32_t>> stretch_mode;
    std::shared_ptr<std::atomic<bool>> running;
    ring::Producer<EngineCommand> commands;
    ring::Producer<DecodeRequest> requests;
    ring::Producer<DecodeResponse> responses;
    ring::Consumer<EngineStatus> mixer_statuses;
    ring::Consumer<EngineStatus> callback_statuses;
    CallbackContext ctx;
    std::unique_ptr<Mixer> mixer;
    std::unique_ptr<DecodeWorker> worker;
    std::vector<float> played;
    std::vector<EngineStatus> seen;
    int sleeps = 0;
};

// A mono float WAV whose frame i holds frame_value(i), so every frame is recognisable.
std::filesystem::path counting_wav(const test_wav::TempDir& dir, const std::string& name, std::size_t frames,
                                   std::uint32_t rate = kRate, unsigned channels = 1) {
    return dir.write(name, test_wav::float_wav(rate, channels, frames,
                                               [](std::size_t i, unsigned c) { return frame_value(i, c); }));
}

EngineStatus playing(double s) { return st::Playing{s}; }
const EngineStatus kStopped = st::Stopped{};
const EngineStatus kPaused = st::Paused{};

// Index in `v` of the frame value of source frame k (exact), or npos.
std::size_t find_frame(const std::vector<float>& v, std::size_t k, std::size_t from = 0) {
    auto it = std::find(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), frame_value(k));
    return it == v.end() ? std::string::npos : static_cast<std::size_t>(it - v.begin());
}

TEST(MixerTest, ShortClipPlaysOnceWithRampsAndStopsAfterThePlayOut) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "short.wav", 9600);  // 0.2 s: one block
    Rig rig;
    rig.play(path, 0.0, 0.2);
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kStopped));
    EXPECT_FALSE(rig.mixer->playing());
    // Ramp in over R = 240 frames, then every frame as it is, then the ramp out.
    const auto& out = rig.played;
    const std::size_t at = find_frame(out, 240);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out[at - 240], 0.0f);                                      // ramp_in(0)
    EXPECT_FLOAT_EQ(out[at - 120], frame_value(120) * 120.0f / 239.0f);  // ramp_in(120)
    for (std::size_t i = 240; i < 9600 - 240; ++i) ASSERT_EQ(out[at - 240 + i], frame_value(i)) << i;
    EXPECT_EQ(out[at - 240 + 9599], 0.0f);  // ramp_out(0) on the last frame
    EXPECT_EQ(rig.shared->frames_played.load(), 9600u);
}

TEST(MixerTest, FramesMadeInThePassThatStartedTheirGenerationArePlayed) {
    // The Play and its first block meet in one pass: the frames of that pass carry the new
    // generation, so they are heard and the clip still ends.
    Rig rig;
    rig.send(cmd::Play{"/nowhere.wav", 0.0, 0.05, false});
    messages::response::Block block;
    block.path = "/nowhere.wav";
    block.samples.assign(2400, 0.5f);
    block.rate = kRate;
    block.layout = 0;
    block.id = 1;  // the first Play's id
    block.last = true;
    ASSERT_TRUE(rig.responses.push(std::move(block)));
    rig.mixer->pass();
    rig.render(1024);
    EXPECT_FLOAT_EQ(rig.played[500], 0.5f);
    ASSERT_TRUE(rig.turn_until(kStopped, 50));
    EXPECT_EQ(rig.shared->frames_played.load(), 2400u);
}

// An output waiting for sound sleeps on its doorbell: the mixer rings it when it queues
// frames, and only while the output waits.
TEST(MixerTest, QueuedSoundRingsTheDoorbellOfAnOutputThatWaits) {
    Rig rig;
    auto rung = [&] {
        pollfd p{rig.doorbell->fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    rig.doorbell->arm();
    rig.send(cmd::Play{"/nowhere.wav", 0.0, 0.5, false});
    rig.mixer->pass();
    EXPECT_FALSE(rung());  // asked for the block; nothing queued yet
    messages::response::Block block;
    block.path = "/nowhere.wav";
    block.samples.assign(24000, 0.5f);
    block.rate = kRate;
    block.id = 1;
    block.last = true;
    ASSERT_TRUE(rig.responses.push(std::move(block)));
    rig.mixer->pass();
    EXPECT_TRUE(rung());
    rig.doorbell->clear();
    EXPECT_FALSE(rung());
    // Once rung it is disarmed: the output has been told, and asks on its own from here on.
    rig.mixer->pass();
    EXPECT_FALSE(rung());
    rig.doorbell->arm();
    rig.mixer->pass();
    EXPECT_TRUE(rung());
}

// An output that finds nothing queued must tell a late mixer from a sound that ended: the
// sound has more to come from before its first frames are queued (every time a frame is
// queued, the flag is up) until its last frame was queued; then the output is told at once,
// by the doorbell, also when it waits. A pause or a stop has nothing more to come.
TEST(MixerTest, TheOutputIsToldWhileTheSoundHasMoreToCome) {
    test_wav::TempDir dir;
    Rig rig;
    auto rung = [&] {
        pollfd p{rig.doorbell->fd(), POLLIN, 0};
        const bool r = ::poll(&p, 1, 0) == 1;
        rig.doorbell->clear();
        return r;
    };
    bool queued_without_more = false;
    std::size_t before = 0;
    rig.clock.on_sleep = [&](std::chrono::microseconds) {
        const std::size_t queued = rig.ctx.audio.read_available();
        if (queued > before && !rig.doorbell->more_to_come()) queued_without_more = true;
        before = queued;
    };
    EXPECT_FALSE(rig.doorbell->more_to_come());
    rig.play(counting_wav(dir, "a.wav", 4800), 0.0, 0.1);  // less than the ring holds
    while (!rig.mixer->has_clip()) rig.turn(0);
    EXPECT_TRUE(rig.doorbell->more_to_come());
    for (int i = 0; i < 20 && rig.ctx.audio.read_available() < 4800; ++i) rig.mixer->pass();
    EXPECT_EQ(rig.ctx.audio.read_available(), 4800u);
    EXPECT_FALSE(queued_without_more);
    // Every frame is queued; the mixer finds the end at its next step, and the output that
    // waits hears of it.
    EXPECT_TRUE(rig.doorbell->more_to_come());
    (void)rung();
    rig.doorbell->arm();
    rig.mixer->pass();
    EXPECT_FALSE(rig.doorbell->more_to_come());
    EXPECT_TRUE(rung());
    rig.render(4800);

    // Paused and stopped sounds have nothing more to come.
    rig.play(counting_wav(dir, "b.wav", 96000), 0.0, 2.0);
    for (int i = 0; i < 50 && !rig.doorbell->more_to_come(); ++i) rig.turn(0);
    EXPECT_TRUE(rig.doorbell->more_to_come());
    rig.send(cmd::Pause{});
    rig.mixer->pass();
    EXPECT_FALSE(rig.doorbell->more_to_come());
    ASSERT_TRUE(rig.turn_until(kPaused));
    rig.send(cmd::Resume{});
    rig.turn();
    EXPECT_TRUE(rig.doorbell->more_to_come());
    rig.send(cmd::Stop{});
    rig.mixer->pass();
    EXPECT_FALSE(rig.doorbell->more_to_come());
}

// At real-time priority the mixer must leave its processor to others regularly: it never makes
// two steps without a pause in between, however far ahead of the device it is.
TEST(MixerTest, PausesAfterEachStep) {
    test_wav::TempDir dir;
    Rig rig;
    rig.play(counting_wav(dir, "a.wav", 9600), 0.0, 0.2);  // less than the ring holds
    while (!rig.mixer->has_clip()) rig.turn(0);
    std::size_t at_last_pause = rig.ctx.audio.read_available(), most = 0;
    rig.clock.on_sleep = [&](std::chrono::microseconds) {
        const std::size_t queued = rig.ctx.audio.read_available();
        most = std::max(most, queued - at_last_pause);
        at_last_pause = queued;
    };
    for (int i = 0; i < 20; ++i) rig.mixer->pass();
    EXPECT_EQ(rig.ctx.audio.read_available(), 9600u);
    EXPECT_EQ(most, Mixer::kStep);
}

TEST(MixerTest, PauseBeforeTheFirstBlockIsIgnoredAndStopDropsTheLateBlock) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "a.wav", 4800);
    Rig rig;
    rig.play(path, 0.0, 0.1);
    rig.send(cmd::Pause{});
    rig.mixer->pass();  // Play and Pause seen before any block
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kStopped));

    rig.play(path, 0.0, 0.1);
    rig.send(cmd::Stop{});
    rig.mixer->pass();  // waiting, then stopped at once
    rig.collect();
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(kStopped));
    for (int i = 0; i < 5; ++i) rig.turn();
    EXPECT_TRUE(rig.take_seen().empty());  // the late block is dropped: nothing awaits it
    EXPECT_FALSE(rig.mixer->playing());
}

TEST(MixerTest, OnlyTheNewestOfTwoPlaysIsAnswered) {
    test_wav::TempDir dir;
    auto a = counting_wav(dir, "a.wav", 4800);
    auto b = counting_wav(dir, "b.wav", 4800);
    Rig rig;
    rig.play(a, 0.0, 0.1);
    rig.play(b, 0.05, 0.05);
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.05), kStopped));
    EXPECT_NE(find_frame(rig.played, 2400 + 1000), std::string::npos);
    EXPECT_EQ(rig.shared->frames_played.load(), 2400u);
}

TEST(MixerTest, PauseFadesThenResumeGoesOnFromWhatWasHeard) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "long.wav", 48000);
    Rig rig;
    rig.play(path, 0.0, 1.0);
    // Let the mixer run well ahead of the device: the ring holds what was not yet heard.
    for (int i = 0; i < 20; ++i) rig.turn(i < 2 ? 0 : 512);
    rig.send(cmd::Pause{});
    rig.send(cmd::Resume{});  // ignored: the pause is still fading
    ASSERT_TRUE(rig.turn_until(kPaused, 50, 256));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kPaused));
    EXPECT_TRUE(rig.mixer->paused());
    // Frames 0 … heard − 1 came out before the fade ended; the ring still held more.
    const std::size_t heard = rig.shared->frames_played.load();
    ASSERT_GT(heard, 9000u);
    rig.played.clear();

    rig.send(cmd::Resume{});
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kStopped));
    // Fades in over 240 frames and carries on right after the last frame heard: nothing the
    // ring dropped at the pause is skipped. The block in hand still held those frames, so the
    // sound is back in the very turn of the Resume: no silent frames before the ramp.
    const std::size_t at = find_frame(rig.played, heard + 240);
    ASSERT_NE(at, std::string::npos) << heard;
    EXPECT_EQ(at, 240u) << "silent frames between Resume and the sound";
    EXPECT_EQ(rig.played[at - 240], 0.0f);
    EXPECT_NEAR(rig.played[at - 239], frame_value(heard + 1) / 239.0f, 1e-9);
    EXPECT_NEAR(rig.shared->position_secs.load(), 1.0, 1.0 / kRate);
}

TEST(MixerTest, APauseOnceTheWholeClipIsQueuedResumesWithTheRest) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "short.wav", 9600);  // 0.2 s: the ring takes all of it
    Rig rig;
    rig.play(path, 0.0, 0.2);
    // The mixer has made the last frame and waits for the device to play it out.
    for (int i = 0; i < 20; ++i) rig.turn(0);
    ASSERT_EQ(rig.ctx.audio.read_available(), 9600u);
    for (int i = 0; i < 4; ++i) rig.turn(512);
    rig.send(cmd::Pause{});
    ASSERT_TRUE(rig.turn_until(kPaused, 50, 256));
    const std::size_t heard = rig.shared->frames_played.load();
    ASSERT_LT(heard + 240, 9600u - 240);
    rig.played.clear();
    rig.take_seen();

    rig.send(cmd::Resume{});
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kStopped));
    EXPECT_NE(find_frame(rig.played, heard + 240), std::string::npos) << heard;
    EXPECT_NEAR(rig.shared->position_secs.load(), 0.2, 1.0 / kRate);
}

TEST(MixerTest, PendingActionsCompleteAfterThreeHundredMillisecondsWithoutTheDevice) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "long.wav", 48000);
    Rig rig;
    rig.play(path, 0.0, 1.0);
    for (int i = 0; i < 3; ++i) rig.turn();
    rig.send(cmd::Stop{});
    rig.turn(0);
    rig.send(cmd::Pause{});  // during the stop's fade: it becomes a pause
    rig.turn(0);
    EXPECT_TRUE(rig.mixer->playing());
    rig.clock.t += 301ms;
    rig.turn(0);
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kPaused));
    rig.send(cmd::Stop{});  // paused: stops at once
    rig.turn(0);
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(kStopped));
    EXPECT_FALSE(rig.mixer->paused());
}

// A clip of two blocks (96000 and 24000 frames), playing.
class MixerTwoBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.play(counting_wav(dir, "two_blocks.wav", 120000), 0.0, 2.5);
        ASSERT_TRUE(rig.turn_until(playing(0.0)));
    }
    test_wav::TempDir dir;
    Rig rig;
};

TEST_F(MixerTwoBlocksTest, PauseKeepsTheAwaitedBlockAndResumeContinues) {
    // Use the first block up, with the device keeping up.
    while (rig.mixer->has_clip()) rig.turn();
    ASSERT_TRUE(rig.mixer->waiting_for_block());
    rig.send(cmd::Pause{});
    rig.mixer->pass();  // the pause starts while the next block is awaited
    ASSERT_TRUE(rig.turn_until(kPaused, 50, 256));
    rig.take_seen();
    for (int i = 0; i < 3; ++i) rig.turn(0);  // the block arrives and is held
    EXPECT_TRUE(rig.take_seen().empty());
    EXPECT_TRUE(rig.mixer->paused());
    rig.send(cmd::Resume{});
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kStopped));
    EXPECT_NE(find_frame(rig.played, 119000), std::string::npos);
}

TEST_F(MixerTwoBlocksTest, ResumeReachingBackBeforeTheBlockInHandAsksForTheRest) {
    // The mixer runs eight steps ahead of the device, then both keep pace until the ring
    // holds the end of the first block and the start of the second.
    for (int i = 0; i < 8; ++i) rig.turn(0);
    while (rig.shared->frames_played.load() < 90000) rig.turn();
    rig.send(cmd::Pause{});
    ASSERT_TRUE(rig.turn_until(kPaused, 50, 256));
    const std::size_t heard = rig.shared->frames_played.load();
    ASSERT_LT(heard, 96000u);  // what was not heard began in the first block
    rig.played.clear();
    rig.take_seen();

    rig.send(cmd::Resume{});
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), kStopped));
    // After the ramp, every frame from the one after the last heard to the final ramp.
    const std::size_t at = find_frame(rig.played, heard + 240);
    ASSERT_NE(at, std::string::npos) << heard;
    EXPECT_EQ(rig.played[at - 240], 0.0f);
    for (std::size_t k = 0; heard + 240 + k < 120000 - 240; ++k)
        ASSERT_EQ(rig.played[at + k], frame_value(heard + 240 + k)) << k;
}

TEST(MixerTest, LoopPlaysEveryBlockThenRestartsAndStopsOnlyAfterThePlayOut) {
    test_wav::TempDir dir;
    // 44.1 kHz on the 48 kHz device: three blocks of converted audio.
    auto path = counting_wav(dir, "three.wav", 200000, 44100);
    Rig rig;
    rig.send(cmd::SetLoop{true});
    rig.play(path, 0.0, 200000.0 / 44100);
    const EngineStatus converted = st::SampleRateConverted{48000, 44100};
    int requests_seen = 0;
    std::vector<EngineStatus> order;
    for (int i = 0; i < 1000 && std::count(rig.seen.begin(), rig.seen.end(), playing(0.0)) < 2; ++i) {
        if (rig.mixer->waiting_for_block()) ++requests_seen;
        rig.turn();
    }
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(converted, playing(0.0), converted, playing(0.0)));
    EXPECT_GE(requests_seen, 3);
    const std::uint64_t sent_first_round = (200000ull * 48000 + 44099) / 44100;
    EXPECT_GE(rig.shared->frames_played.load() + 12000, sent_first_round);
    // Loop off during the second round: the end comes once everything queued has played.
    rig.send(cmd::SetLoop{false});
    ASSERT_TRUE(rig.turn_until(kStopped));
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(kStopped));
    EXPECT_EQ(rig.ctx.audio.read_available(), 0u);
}

TEST(MixerTest, DecodeFailureReportsTheErrorAndStops) {
    test_wav::TempDir dir;
    auto bad = dir.write("bad.wav", "not audio at all");
    Rig rig;
    testing::internal::CaptureStderr();
    rig.play(bad, 0.0, 1.0);
    ASSERT_TRUE(rig.turn_until(kStopped, 10));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::StartsWith("Corvane 解码失败（path=" + bad.string() + "）: "));
    auto seen = rig.take_seen();
    ASSERT_EQ(seen.size(), 2u);
    const auto* e = std::get_if<st::Error>(&seen[0]);
    ASSERT_NE(e, nullptr);
    EXPECT_THAT(e->text, ::testing::StartsWith("解码失败："));
    EXPECT_THAT(e->text, ::testing::EndsWith("（path=" + bad.string() + "）"));
    EXPECT_EQ(seen[1], kStopped);
}

TEST(MixerTest, AFullRequestRingStopsTheTransport) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "two_blocks.wav", 120000);
    const EngineStatus full = st::Warning{"解码请求队列已满（worker 忙），请稍后重试"};
    {
        Rig rig(1);
        ASSERT_TRUE(rig.requests.push(DecodeRequest{}));  // the worker is busy
        rig.play(path, 0.0, 2.5);
        rig.mixer->pass();
        rig.collect();
        EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(full, kStopped));
    }
    Rig rig(1);
    rig.play(path, 0.0, 2.5);
    ASSERT_TRUE(rig.turn_until(playing(0.0)));
    ASSERT_TRUE(rig.requests.push(DecodeRequest{}));  // the ring is full when the block runs out
    for (int i = 0; i < 200 && rig.mixer->has_clip(); ++i) {
        rig.mixer->pass();
        rig.render(1024);
    }
    rig.collect();
    EXPECT_THAT(rig.take_seen(), ::testing::ElementsAre(playing(0.0), full, kStopped));
    EXPECT_FALSE(rig.mixer->playing());
}

TEST(MixerTest, SlowStepsWarnAndUnknownLayoutsAreReported) {
    test_wav::TempDir dir;
    auto three = counting_wav(dir, "three_ch.wav", 4800, kRate, 3);
    Rig rig;
    rig.ctx.channels = 2;
    rig.clock.per_now = 6ms;  // every step seems to take longer than half the budget
    rig.play(three, 0.0, 0.1);
    ASSERT_TRUE(rig.turn_until(kStopped));
    const EngineStatus unknown = st::Warning{"素材声道布局未知（可能 7.1 / 未声明），下混退化为取前 N 声道"};
    const EngineStatus slow = st::Warning{"解码侧耗时超过半预算"};
    auto seen = rig.take_seen();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], unknown);
    EXPECT_EQ(seen[1], playing(0.0));
    EXPECT_EQ(seen[2], slow);
    EXPECT_EQ(seen.back(), kStopped);
}

TEST(MixerTest, SpeedTwoPlaysTheClipInHalfTheFrames) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "tone.wav", 48000);
    for (bool linked : {true, false}) {
        Rig rig;
        rig.shared->speed = 2.0f;
        rig.stretch_mode->store(linked ? 1 : 0);
        rig.play(path, 0.0, 1.0);
        ASSERT_TRUE(rig.turn_until(kStopped)) << linked;
        EXPECT_EQ(rig.shared->frames_played.load(), 24000u) << linked;
        EXPECT_NEAR(rig.shared->position_secs.load(), 1.0, 1e-9) << linked;
    }
}

TEST(MixerTest, UnitSpeedAndPitchTakeThePlainPath) {
    test_wav::TempDir dir;
    auto path = counting_wav(dir, "a.wav", 4800);
    Rig rig;
    rig.shared->speed = 2.0f;
    rig.shared->speed = 1.0f;
    rig.play(path, 0.0, 0.1);
    ASSERT_TRUE(rig.turn_until(kStopped));
    // Bit-exact frames come only from the plain path.
    EXPECT_NE(find_frame(rig.played, 2400), std::string::npos);
}

struct WorkerRig {
    explicit WorkerRig(std::size_t response_capacity = 16) : running(std::make_shared<std::atomic<bool>>(true)) {
        auto [req_tx, req_rx] = ring::make_ring<DecodeRequest>(16);
        auto [resp_tx, resp_rx] = ring::make_ring<DecodeResponse>(response_capacity);
        requests = req_tx;
        responses_in = resp_tx;
        responses = std::move(resp_rx);
        worker = std::make_unique<DecodeWorker>(std::move(req_rx), std::move(resp_tx), running, clock);
    }
    messages::response::Block block() {
        auto r = responses.pop();
        EXPECT_TRUE(r.has_value());
        if (!r) return {};
        auto* b = std::get_if<messages::response::Block>(&*r);
        EXPECT_NE(b, nullptr);
        return b ? std::move(*b) : messages::response::Block{};
    }

    FakeClock clock;
    std::shared_ptr<std::atomic<bool>> running;
    ring::Producer<DecodeRequest> requests;
    ring::Producer<DecodeResponse> responses_in;
    ring::Consumer<DecodeResponse> responses;
    std::unique_ptr<DecodeWorker> worker;
};

TEST(DecodeWorkerTest, ForwardBlocksComeInChunksOf96000Frames) {
    test_wav::TempDir dir;
    auto wav = counting_wav(dir, "fwd.wav", 100000);
    WorkerRig w;
    w.requests.push(DecodeRequest{wav, 0.0, 100000.0 / kRate, 3, kRate, 0, false});
    w.worker->pass();
    auto b0 = w.block();
    EXPECT_EQ(b0.samples.size(), 96000u);
    EXPECT_FALSE(b0.last);
    EXPECT_EQ(b0.rate, kRate);
    EXPECT_EQ(b0.id, 3u);
    w.requests.push(DecodeRequest{wav, 0.0, 100000.0 / kRate, 3, kRate, 1, false});
    w.worker->pass();
    auto b1 = w.block();
    EXPECT_EQ(b1.samples.size(), 4000u);
    EXPECT_TRUE(b1.last);
    EXPECT_EQ(b1.samples[0], frame_value(96000));
}

TEST(DecodeWorkerTest, ReverseReadsSeekableFilesInBlocksAndOthersWhole) {
    test_wav::TempDir dir;
    auto wav = counting_wav(dir, "rev.wav", 144000);  // 3 s: two blocks backwards
    WorkerRig w;
    w.requests.push(DecodeRequest{wav, 0.0, 3.0, 7, kRate, 0, true});
    w.worker->pass();
    auto b0 = w.block();
    EXPECT_EQ(b0.samples.size(), 96000u);
    EXPECT_EQ(b0.samples.front(), frame_value(143999));
    EXPECT_FALSE(b0.last);
    w.requests.push(DecodeRequest{wav, 0.0, 3.0, 7, kRate, 1, true});
    w.worker->pass();
    auto b1 = w.block();
    EXPECT_EQ(b1.samples.size(), 48000u);
    EXPECT_EQ(b1.samples.back(), frame_value(0));
    EXPECT_TRUE(b1.last);

    // MP3 cannot seek exactly: the whole clip comes as one reversed block.
    w.requests.push(DecodeRequest{test_wav::fixture("tone.mp3"), 0.0, 0.5, 8, kRate, 0, true});
    w.worker->pass();
    auto mp3 = w.block();
    EXPECT_TRUE(mp3.last);
    EXPECT_EQ(mp3.rate, 22050u);
    EXPECT_NEAR(static_cast<double>(mp3.samples.size()), 24000.0, 1200.0);
}

TEST(DecodeWorkerTest, AForwardBlockWaitsForRoomUnlessSomethingNewerIsAsked) {
    test_wav::TempDir dir;
    auto wav = counting_wav(dir, "fwd.wav", 4800);
    const DecodeRequest req{wav, 0.0, 0.1, 1, kRate, 0, false};
    {
        WorkerRig w(1);
        ASSERT_TRUE(w.responses_in.push(messages::response::Block{}));  // the ring is full
        int sleeps = 0;
        w.clock.on_sleep = [&](std::chrono::microseconds d) {
            EXPECT_EQ(d, 2ms);
            if (++sleeps == 3) w.responses.pop();  // the mixer makes room
        };
        w.requests.push(DecodeRequest(req));
        w.worker->pass();
        EXPECT_EQ(sleeps, 3);
        EXPECT_EQ(w.block().samples.size(), 4800u);
    }
    WorkerRig w(1);
    ASSERT_TRUE(w.responses_in.push(messages::response::Block{}));
    w.clock.on_sleep = [&](std::chrono::microseconds) {
        DecodeRequest newer = req;
        newer.id = 2;
        w.requests.push(newer);
    };
    w.requests.push(DecodeRequest(req));
    w.worker->pass();  // gives the block up for the newer request
    w.responses.pop();
    w.worker->pass();
    EXPECT_EQ(w.block().id, 2u);
}

}  // namespace
