// Computing peaks with the real decoder, on WAV files built here and the committed fixtures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quarn_audio/peaks.hpp"
#include "wav_bytes.hpp"

namespace quarn_audio::peaks {
namespace {

using quarn_core::Error;
using quarn_core::PeakData;
using quarn_core::PeakPair;
using namespace test_wav;

// A signal whose every frame differs, so that a slice cut one frame off shows.
float signal(std::size_t i, unsigned c) {
    const double x = static_cast<double>(i);
    return static_cast<float>(0.9 * std::sin(x * 0.0123 + c) * std::cos(x * 0.00071) + (c ? 0.05 : -0.05));
}

TEST(ComputePeaks, WavBucketsAreTheMinimumAndMaximumOfEverySlice) {
    TempDir dir;
    const std::size_t frames = 144777;  // 144 frames per bucket, the last bucket partial
    const unsigned ch = 2;
    auto path = dir.write("slices.wav", float_wav(48000, ch, frames, signal));

    auto peaks = compute_peaks(path, 1000);
    ASSERT_TRUE(peaks) << peaks.error().display();
    EXPECT_EQ(peaks->sample_rate, 48000u);
    EXPECT_EQ(peaks->channels, ch);
    EXPECT_EQ(peaks->frames, frames);

    const std::size_t per_bucket = frames / 1000;
    const std::size_t buckets = (frames + per_bucket - 1) / per_bucket;
    ASSERT_EQ(peaks->buckets.size(), buckets * ch);
    for (std::size_t b = 0; b < buckets; ++b)
        for (unsigned c = 0; c < ch; ++c) {
            float lo = INFINITY, hi = -INFINITY;
            for (std::size_t i = b * per_bucket; i < std::min(frames, (b + 1) * per_bucket); ++i) {
                lo = std::min(lo, signal(i, c));
                hi = std::max(hi, signal(i, c));
            }
            ASSERT_EQ(peaks->buckets[b * ch + c], (PeakPair{lo, hi})) << "bucket " << b << " channel " << c;
        }
}

TEST(ComputePeaks, BucketCountFollowsTheDeclaredLength) {
    struct Case {
        unsigned channels;
        std::size_t frames;
        std::size_t buckets;  // per channel
    };
    const std::vector<Case> cases{
        {2, 1000000, 1000}, {2, 1500, 1500}, {1, 999, 999}, {1, 1999, 1999}, {1, 1000999, 1001},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto path = dir.write("n.wav", pcm16_wav(44100, c.channels, c.frames));
        auto peaks = compute_peaks(path, 1000);
        ASSERT_TRUE(peaks) << peaks.error().display();
        EXPECT_EQ(peaks->frames, c.frames);
        EXPECT_EQ(peaks->buckets.size(), c.buckets * c.channels) << c.frames << " frames";
    }
}

TEST(ComputePeaks, WithoutADeclaredLengthABucketIsTenMilliseconds) {
    TempDir dir;
    // A data chunk that claims more than the file holds, as a recorder that never finished
    // its header leaves it: the container states no length.
    std::string wav = riff({chunk("fmt ", fmt_body(3, 1, 48000, 32)), chunk_header("data", 0xFFFFFFF0) +
                                                                           float_data(4810, 1, signal)});
    auto peaks = compute_peaks(dir.write("open.wav", wav), 1000);
    ASSERT_TRUE(peaks) << peaks.error().display();
    EXPECT_EQ(peaks->frames, 4810u);
    ASSERT_EQ(peaks->buckets.size(), 11u);  // 480 frames each, the last one 10
    float lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 4800; i < 4810; ++i) lo = std::min(lo, signal(i, 0)), hi = std::max(hi, signal(i, 0));
    EXPECT_EQ(peaks->buckets[10], (PeakPair{lo, hi}));
}

TEST(ComputePeaks, EveryContainerOfTheLibrary) {
    // With a target of 100 buckets: the declared length over 100 frames per bucket, or 10 ms
    // buckets where the container states no length (CAF and MP3 without a Xing header, as
    // their headers are read here). Decoders that add or trim frames (MP3, Vorbis, AAC)
    // make the count differ from the declared length.
    struct Case {
        const char* file;
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint64_t frames;
        std::size_t buckets;  // per channel
    };
    const std::vector<Case> cases{
        {"pcm16.wav", 44100, 1, 8820, 101},  {"pcm24.wav", 48000, 2, 4800, 100},
        {"float32.wav", 22050, 1, 4410, 101}, {"adpcm_ms.wav", 8000, 1, 2036, 102},
        {"tone.aiff", 44100, 1, 8820, 101},  {"tone.caf", 44100, 1, 8820, 20},
        {"tone.flac", 44100, 2, 11025, 101}, {"tone.mp3", 22050, 1, 11025, 88},
        {"noxing.mp3", 22050, 1, 8064, 37},  {"tone.ogg", 22050, 1, 11264, 103},
        {"tone.m4a", 22050, 1, 11264, 103},  {"alac.m4a", 44100, 1, 8820, 101},
    };
    for (const auto& c : cases) {
        auto peaks = compute_peaks(fixture(c.file), 100);
        ASSERT_TRUE(peaks) << c.file << ": " << peaks.error().display();
        EXPECT_EQ(peaks->sample_rate, c.rate) << c.file;
        EXPECT_EQ(peaks->channels, c.channels) << c.file;
        EXPECT_EQ(peaks->frames, c.frames) << c.file;
        EXPECT_EQ(peaks->buckets.size(), c.buckets * c.channels) << c.file;
        float hi = 0;
        for (const PeakPair& p : peaks->buckets) hi = std::max({hi, p.max, -p.min});
        EXPECT_GT(hi, 0.05f) << c.file << ": a tone, not silence";
    }
}

TEST(ComputePeaks, AWavWithADamagedRiffTagGivesThePeaksOfTheSoundFile) {
    TempDir dir;
    std::string wav = float_wav(8000, 1, 800, signal);
    auto good = compute_peaks(dir.write("good.wav", wav), 1000);
    wav.replace(0, 4, std::string(4, '\0'));
    auto repaired = compute_peaks(dir.write("damaged.wav", wav), 1000);
    ASSERT_TRUE(good);
    ASSERT_TRUE(repaired) << repaired.error().display();
    EXPECT_EQ(*repaired, *good);
}

TEST(ComputePeaks, AFileWithNothingToDecodeHasEmptyPeaks) {
    TempDir dir;
    auto path = dir.write("silent.wav", riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)), chunk("data", "")}));
    auto peaks = compute_peaks(path, 1000);
    ASSERT_TRUE(peaks) << peaks.error().display();
    EXPECT_EQ(*peaks, (PeakData{0, 0, 0, {}}));
}

TEST(ComputePeaks, Failures) {
    TempDir dir;
    const auto missing = dir.path() / "gone.wav";
    auto r = compute_peaks(missing, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::not_found("文件不存在：" + missing.string()));

    r = compute_peaks(dir.write("notes.txt", "these are not sounds, just words in a file"), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Other);
    EXPECT_THAT(r.error().display(), ::testing::StartsWith("格式探测失败: "));

    // Through the computer the backfill uses.
    const DecoderPeakComputer computer;
    auto through = computer.compute(missing);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().kind(), Error::Kind::NotFound);
}

}  // namespace
}  // namespace quarn_audio::peaks
