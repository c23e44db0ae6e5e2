/*
 * Tests the two time stretchers: a resampling one that changes speed and pitch together through a
 * rate converter, and a spectral one that sets them apart. `run` drives both with the push, drain
 * and finish order the renders use. The tests check exact output length, alignment with the input,
 * measured frequency, how bad ratios are handled, and how output not yet read is handed over.
 * `pull_from_clip` and `frames_to_come` are tested together so that the frames handed out plus the
 * frames still to come always equal the finished length. The last test covers copying interleaved
 * floats into fixed eight-slot frames.
 */
#include "quarn_audio/stretcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using namespace quarn_audio;
using namespace quarn_audio::stretcher;

constexpr std::uint32_t kRate = 48000;

std::vector<float> sine_block(std::size_t frames, double hz, std::size_t channels = 1, std::size_t from = 0) {
    // Frames before `from` stay zero, which gives silence followed by a tone. Each channel of a
    // frame holds the same 0.5-peak sine.
    std::vector<float> s(frames * channels, 0.0f);
    for (std::size_t i = from; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            s[i * channels + c] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    return s;
}

// Drives a stretcher as the renders do: pushes of at most 1024 frames, one drain of up to
// 2048 frames after each, then finish and drain until nothing comes.
std::vector<float> run(TimeStretcher& s, const std::vector<float>& input, std::size_t channels,
                       std::size_t chunk = 1024) {
    // The drain buffer holds 2048 frames of all channels.
    std::vector<float> out, buf(2048 * channels);
    for (std::size_t pos = 0; pos < input.size(); pos += chunk * channels) {
        const std::size_t n = std::min(chunk * channels, input.size() - pos);
        s.push(std::span<const float>(input).subspan(pos, n));
        // One drain per push, so output the stretcher still holds waits until later pushes or the
        // finish.
        std::size_t got = s.drain_output(buf);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * channels));
    }
    s.finish();
    // After finish, keeps draining until a drain returns 0 frames.
    while (std::size_t got = s.drain_output(buf))
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * channels));
    return out;
}

std::size_t loudest(const std::vector<float>& s) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > std::abs(s[best])) best = i;
    return best;
}

std::size_t first_above(const std::vector<float>& s, float level) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > level) return i;
    // Returns s.size() when no sample is above the level.
    return s.size();
}

// Frequency from the zero crossings of [from, to).
double crossing_hz(const std::vector<float>& s, std::size_t from, std::size_t to) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0.0f) != (s[i] < 0.0f)) ++crossings;
    // A 440 Hz tone over 0.6 s (28800 frames) gives 528 crossings, and 528 / 2 / 0.6 = 440.
    return crossings / 2.0 / (static_cast<double>(to - from) / kRate);
}

std::unique_ptr<ResamplingStretcher> resampling(std::uint8_t channels = 1) {
    auto s = ResamplingStretcher::create(kRate, channels);
    // If creation fails, the test is marked failed with the converter's error text.
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::move(*s);
}

TEST(ResamplingStretcherTest, FinishedStreamHoldsExactlyInputOverSpeed) {
    for (double speed : {1.0, 2.0, 0.5}) {
        for (std::size_t channels : {1u, 2u}) {
            auto s = resampling(static_cast<std::uint8_t>(channels));
            s->set_speed(static_cast<float>(speed));
            auto out = run(*s, sine_block(48000, 440, channels), channels);
            // Output is ceil(input ÷ speed) frames: 48000 frames give 24000 at speed 2 and 96000
            // at speed 0.5, for each channel count.
            EXPECT_EQ(out.size() / channels, static_cast<std::size_t>(std::ceil(48000 / speed)))
                << "speed " << speed << " channels " << channels;
        }
    }
}

TEST(ResamplingStretcherTest, OutputIsAlignedWithTheInput) {
    // An impulse at input frame 10000 must come out at 10000 / speed: no start-up delay
    // to skip, no shift from the converter.
    for (double speed : {1.0, 2.0, 0.5, 0.1}) {
        auto s = resampling();
        s->set_speed(static_cast<float>(speed));
        std::vector<float> in(48000, 0.0f);
        // The loudest output sample must be within 2 frames of 10000 ÷ speed, for example 5000 at
        // speed 2 and 100000 at speed 0.1.
        in[10000] = 1.0f;
        auto out = run(*s, in, 1);
        EXPECT_NEAR(static_cast<double>(loudest(out)), 10000 / speed, 2.0) << "speed " << speed;
    }
}

TEST(ResamplingStretcherTest, GlidesWithinEightTimesAndRebuildsBeyond) {
    auto s = resampling();
    // The ratio is 1/speed. The converter changes ratio smoothly as long as the new ratio stays
    // within 8 times its base ratio, in either direction.
    s->set_speed(0.125f);  // ratio 8: exactly 8 × the base ratio 1.0
    EXPECT_DOUBLE_EQ(s->base_ratio(), 1.0);
    EXPECT_DOUBLE_EQ(s->ratio(), 8.0);
    s->set_speed(0.1f);  // ratio 10: out of range, a new converter with base 10
    EXPECT_NEAR(s->base_ratio(), 10.0, 1e-6);
    s->set_speed(1.0f);  // ratio 1 is below 10 ÷ 8: rebuilt again
    EXPECT_DOUBLE_EQ(s->base_ratio(), 1.0);
    // A rebuilt stretcher still streams exactly.
    auto out = run(*s, sine_block(10000, 440), 1);
    // At speed 1, 10000 frames in give 10000 frames out.
    EXPECT_EQ(out.size(), 10000u);
}

TEST(ResamplingStretcherTest, FinishAimsAtTheLastRatioWhenTheSpeedChanged) {
    auto s = resampling();
    std::vector<float> out, buf(2048);
    auto in = sine_block(24000, 440);
    // The first 24000 frames go in at speed 1 and are drained without finishing, so the converter
    // may still hold some of them.
    s->push(in);
    while (std::size_t got = s->drain_output(buf)) out.insert(out.end(), buf.begin(), buf.begin() + got);
    s->set_speed(2.0f);
    s->push(in);
    s->finish();
    while (std::size_t got = s->drain_output(buf)) out.insert(out.end(), buf.begin(), buf.begin() + got);
    EXPECT_EQ(out.size(), 24000u);  // 48000 pushed × the last ratio 0.5
}

TEST(ResamplingStretcherTest, PushDrainAndFinishEdges) {
    auto s = resampling(2);
    std::vector<float> five(5, 0.25f);
    // 5 samples on 2 channels make only 2 whole frames, which is what push accepts.
    EXPECT_EQ(s->push(five), 2u);  // whole frames; the odd sample is kept
    float one[1];
    // A buffer of one float cannot hold a whole stereo frame, so nothing is drained.
    EXPECT_EQ(s->drain_output(one), 0u);
    s->finish();
    s->finish();  // once only
    std::vector<float> buf(4096);
    std::size_t total = 0;
    while (std::size_t got = s->drain_output(buf)) total += got;
    // Exactly the 2 frames pushed, at speed 1.
    EXPECT_EQ(total, 2u);
    std::vector<float> tail;
    // After a full drain there is nothing left to take.
    EXPECT_EQ(s->take_tail_into(tail), 0u);
}

TEST(ResamplingStretcherTest, ResetStartsAFreshStreamAtTheSameSpeed) {
    auto s = resampling();
    s->set_speed(2.0f);
    run(*s, sine_block(5000, 440), 1);
    // reset drops the stream but keeps speed 2, so 48000 frames give 24000.
    s->reset();
    EXPECT_DOUBLE_EQ(s->speed(), 2.0);
    EXPECT_EQ(run(*s, sine_block(48000, 440), 1).size(), 24000u);
}

TEST(ResamplingStretcherTest, TakeTailHandsOverWhatIsNotYetHandedOut) {
    auto in = sine_block(4096, 440);
    auto whole = resampling();
    whole->push(in);
    std::vector<float> all(1024);
    // Reference: the first 1024 frames a stream hands out without finishing.
    all.resize(whole->drain_output(all));

    auto s = resampling();
    s->push(in);
    std::vector<float> head(100);
    ASSERT_EQ(s->drain_output(head), 100u);
    std::vector<float> tail;
    // Moves all output not yet drained into `tail` and returns its count; a second call finds
    // nothing.
    const std::size_t moved = s->take_tail_into(tail);
    ASSERT_GT(moved, 0u);
    EXPECT_EQ(tail.size(), moved);
    // Carries on from the first frame not handed out; nothing is repeated.
    EXPECT_EQ(std::vector<float>(tail.begin(), tail.begin() + 200), std::vector<float>(all.begin() + 100, all.begin() + 300));
    EXPECT_EQ(s->take_tail_into(tail), 0u);
}

TEST(StretcherTest, InvalidSpeedsAndPitchesCountAsOne) {
    // Each bad value resets the speed to 1, not to the 2 set before. The bad values are zero, a
    // negative, NaN, infinity, and 0.0005, which is below the 0.001 floor.
    const float bad[] = {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         0.0005f};
    for (float v : bad) {
        auto r = resampling();
        r->set_speed(2.0f);
        r->set_speed(v);
        EXPECT_DOUBLE_EQ(r->speed(), 1.0) << v;
        SpectralStretcher s(kRate, 1);
        s.set_speed(2.0f);
        s.set_speed(v);
        EXPECT_DOUBLE_EQ(s.speed(), 1.0) << v;
        s.set_pitch(2.0f);
        s.set_pitch(v);
        EXPECT_FLOAT_EQ(s.pitch(), 1.0f) << v;
    }
    // Changes too small to matter are not passed on.
    auto r = resampling();
    r->set_speed(1.0f + 1e-10f);
    EXPECT_DOUBLE_EQ(r->speed(), 1.0);
    SpectralStretcher s(kRate, 1);
    s.set_pitch(1.0f + 5e-8f);
    EXPECT_FLOAT_EQ(s.pitch(), 1.0f);
}

TEST(StretcherTest, LimitsAreTestedOnTheValueAsGiven) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double given;
        float want;
    };
    const Case cases[] = {
        {2.0, 2.0f}, {0.5, 0.5f}, {0.0011, 0.0011f}, {3e38, 3e38f},
        // 0.001 narrowed first would be 0.0010000000475 and pass for a 1000-fold stretch.
        {0.001, 1.0f}, {0.0009999999, 1.0f}, {0.0, 1.0f}, {-1.0, 1.0f}, {nan, 1.0f}, {inf, 1.0f}, {-inf, 1.0f},
        {1e39, 1.0f},  // finite, but no float holds it
    };
    for (const Case& c : cases) {
        // sane_ratio_f32 tests the value as a double before narrowing it. 1e39 passes as a double
        // but no float can hold it, so it gives 1.
        EXPECT_EQ(sane_ratio_f32(c.given), c.want) << c.given;
        // sane_ratio keeps any finite value above 0.001 and gives 1 otherwise.
        EXPECT_EQ(sane_ratio(c.given), std::isfinite(c.given) && c.given > 0.001 ? c.given : 1.0) << c.given;
    }
}

TEST(SpectralStretcherTest, FinishedStreamHoldsRoundedInputOverSpeed) {
    SpectralStretcher s(kRate, 2);
    s.set_speed(1.25f);
    auto out = run(s, sine_block(48000, 440, 2), 2);
    // 48000 / 1.25 = 38400 frames per channel.
    EXPECT_EQ(out.size() / 2, 38400u);
}

TEST(SpectralStretcherTest, OnsetKeepsItsPlace) {
    // Silence, then a tone from frame 12000: at speed 1.25 it must start at 9600, within 2 ms.
    SpectralStretcher s(kRate, 1);
    s.set_speed(1.25f);
    auto out = run(s, sine_block(48000, 440, 1, 12000), 1);
    const double at = static_cast<double>(first_above(out, 0.05f));
    // 12000 / 1.25 = 9600; 2 ms at 48000 Hz allows 96 frames either way.
    EXPECT_NEAR(at, 9600.0, 0.002 * kRate);
}

TEST(SpectralStretcherTest, PitchTwoDoublesASine) {
    SpectralStretcher s(kRate, 1);
    s.set_pitch(2.0f);
    auto out = run(s, sine_block(48000, 440), 1);
    // Pitch alone leaves the length at 48000 frames.
    ASSERT_EQ(out.size(), 48000u);
    // Measured over frames 9600 to 38400, away from both ends.
    EXPECT_NEAR(crossing_hz(out, 9600, 38400), 880.0, 5.0);
}

TEST(SpectralStretcherTest, ResetAndEmptyStreams) {
    SpectralStretcher s(kRate, 1);
    s.finish();
    std::vector<float> buf(1024);
    EXPECT_EQ(s.drain_output(buf), 0u);  // nothing pushed, nothing owed
    s.reset();
    auto out = run(s, sine_block(4800, 440), 1);
    // After reset, 4800 frames in at speed 1 give 4800 out.
    EXPECT_EQ(out.size(), 4800u);
    std::vector<float> tail;
    EXPECT_EQ(s.take_tail_into(tail), 0u);
}

TEST(StretcherTest, FactoryPicksByLink) {
    auto linked = make_stretcher(true, kRate, 2);
    ASSERT_TRUE(linked);
    EXPECT_NE(dynamic_cast<ResamplingStretcher*>(linked->get()), nullptr);
    // Unlinked with 0 channels still gets a one-channel spectral stretcher.
    auto apart = make_stretcher(false, kRate, 0);
    ASSERT_TRUE(apart);
    auto* spectral = dynamic_cast<SpectralStretcher*>(apart->get());
    ASSERT_NE(spectral, nullptr);
    EXPECT_EQ(spectral->channels(), 1);
    auto wide = make_stretcher(false, kRate, 12);
    // A request for 12 channels is capped at 8.
    EXPECT_EQ(dynamic_cast<SpectralStretcher*>(wide->get())->channels(), 8);
}

TEST(PullFromClipTest, EdgesOfTheFeed) {
    auto s = resampling();
    decode::DecodedClip clip;
    clip.samples = sine_block(3000, 440);
    std::vector<float> scratch(8192);
    std::size_t cursor = 0;
    // An empty output span takes nothing: the result is {0, false} and the cursor does not move.
    EXPECT_EQ(pull_from_clip(*s, clip, cursor, scratch, std::span<float>(), 1, false),
              (std::pair<std::size_t, bool>{0, false}));

    // Without finishing, the stream keeps what the converter holds back for the next block.
    std::vector<float> out(1024);
    std::size_t total = 0;
    for (;;) {
        // Each call feeds the clip from `cursor` into the stretcher and fills `out`; the flag
        // reports that the clip is used up.
        auto [n, ended] = pull_from_clip(*s, clip, cursor, scratch, out, 1, false);
        total += n;
        if (ended) break;
    }
    EXPECT_EQ(cursor, 3000u);
    // Without finishing, the frames the converter holds back never come out, so the total is at
    // most 3000.
    EXPECT_LE(total, 3000u);

    // With finish at the end the clip comes out whole.
    auto f = resampling();
    cursor = 0;
    total = 0;
    for (;;) {
        auto [n, ended] = pull_from_clip(*f, clip, cursor, scratch, out, 1, true);
        total += n;
        if (ended) break;
    }
    EXPECT_EQ(total, 3000u);
}

TEST(PullFromClipTest, FramesToComeIsWhatFollowsAtEveryStep) {
    // Fed as the mixer feeds it, a stretcher knows at every step how much output is still to
    // come from what it holds and what the clip has left: the playback's fade-out ends on it.
    struct Case {
        bool linked;
        float speed, pitch;
        std::size_t total;
    };
    // Each total is 30000 ÷ speed: 15000, 40000, 60000, 30000 (pitch alone) and 24000.
    const Case cases[] = {{true, 2.0f, 1.0f, 15000},  {true, 0.75f, 1.0f, 40000},  {false, 2.0f, 1.0f, 15000},
                          {false, 0.5f, 1.0f, 60000}, {false, 1.0f, 2.0f, 30000}, {false, 1.25f, 0.8f, 24000}};
    decode::DecodedClip clip;
    clip.samples = sine_block(30000, 440);
    std::vector<float> scratch(8192), out(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << ", pitch " << c.pitch << (c.linked ? ", linked" : ""));
        auto s = std::move(*make_stretcher(c.linked, kRate, 1));
        s->set_speed(c.speed);
        s->set_pitch(c.pitch);
        EXPECT_EQ(s->frames_to_come(30000), c.total);
        std::size_t cursor = 0, handed = 0;
        for (bool ended = false; !ended;) {
            auto [n, used_up] = pull_from_clip(*s, clip, cursor, scratch, out, 1, true);
            handed += n;
            ended = used_up;
            // The frames handed out plus the frames still to come from the rest of the clip must
            // equal the total after every call.
            ASSERT_EQ(handed + s->frames_to_come(30000 - cursor), c.total) << "after " << handed;
        }
        EXPECT_EQ(handed, c.total);
    }
}

TEST(InterleavedToPcmFramesTest, FillsWholeFramesOnly) {
    std::vector<float> samples(10);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1);
    std::vector<channels::PcmFrame> frames(1024);
    for (auto& f : frames) f.samples.fill(9.0f);
    frames[0].generation = 7;
    frames[0].layout = 3;
    // 10 samples at 3 channels make 3 whole frames; the 10th sample is dropped.
    ASSERT_EQ(interleaved_to_pcm_frames(samples, frames, 3), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].channels, 3);
        // Slots past the channel count are zeroed, up to the eight slots of a frame.
        for (std::size_t c = 0; c < 8; ++c) EXPECT_FLOAT_EQ(frames[i].samples[c], c < 3 ? samples[i * 3 + c] : 0.0f);
    }
    EXPECT_EQ(frames[0].generation, 7u);  // the caller's fields stay
    EXPECT_EQ(frames[0].layout, 3);
    // Frame 3 is never written and keeps its fill value.
    EXPECT_FLOAT_EQ(frames[3].samples[0], 9.0f);
}

}  // namespace
