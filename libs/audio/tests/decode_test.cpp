#include "quarn_audio/decode.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>

#include "wav_bytes.hpp"

// A file whose middle cannot be reached by seeking, as on a failing disk or network share:
// while armed, every absolute seek of a file into [from, to) fails. The decoder reaches files
// only through its own reads and seeks, so this stands in for the device.
namespace seek_failure {
std::atomic<off_t> from{0}, to{0};
std::atomic<int> failed{0};
}  // namespace seek_failure

extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
    using Lseek = off_t (*)(int, off_t, int);
    static const auto real = reinterpret_cast<Lseek>(dlsym(RTLD_NEXT, "lseek"));
    if (whence == SEEK_SET && offset >= seek_failure::from.load() && offset < seek_failure::to.load()) {
        seek_failure::failed.fetch_add(1);
        errno = EIO;
        return -1;
    }
    return real(fd, offset, whence);
}

namespace {

using namespace quarn_audio::decode;
using quarn_audio::channels::ChannelLayout;
using quarn_audio::channels::PcmFrame;
using namespace test_wav;

constexpr double kToEnd = std::numeric_limits<double>::infinity();

// Runs a stream to its end in chunks of `chunk` frames.
std::vector<float> drain(StreamDecoder& dec, std::size_t chunk) {
    std::vector<float> out;
    for (int guard = 0; guard < 100000; ++guard) {
        auto got = dec.next_chunk(out, chunk);
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().display());
        if (!got || got->second || got->first == 0) break;
        EXPECT_LE(got->first, chunk);
    }
    return out;
}

TEST(StreamDecoderTest, DecodesAWholeFileAtItsOwnRate) {
    TempDir dir;
    const auto path = dir.write("a.wav", float_wav(44100, 2, 10000, frame_value));
    auto dec = StreamDecoder::open(path, 44100, false, 0.0, kToEnd);
    ASSERT_TRUE(dec.has_value());
    const auto out = drain(*dec, 4096);
    EXPECT_EQ(dec->channels(), 2);
    EXPECT_EQ(dec->source_rate(), 44100u);
    EXPECT_EQ(dec->layout(), ChannelLayout::Stereo);
    ASSERT_EQ(out.size(), 20000u);
    for (std::size_t i = 0; i < 10000; ++i) {
        ASSERT_EQ(out[2 * i], frame_value(i, 0)) << i;
        ASSERT_EQ(out[2 * i + 1], frame_value(i, 1)) << i;
    }
    std::vector<float> more;
    auto again = dec->next_chunk(more, 100);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::pair(std::size_t{0}, true));
}

TEST(StreamDecoderTest, ConvertedStreamHandsOutExactlyTheConvertedLength) {
    TempDir dir;
    auto signal = [](std::size_t i, unsigned c) { return 0.4f * std::sin(0.01f * static_cast<float>(i) + c); };
    const auto cd = dir.write("cd.wav", float_wav(44100, 2, 3 * 44100, signal));
    const auto dat = dir.write("dat.wav", float_wav(48000, 1, 3 * 48000, signal));
    struct Case {
        std::filesystem::path path;
        std::uint32_t out_rate;
        double start, duration;
        std::size_t chunk, want_frames;
    };
    const Case cases[] = {
        {cd, 48000, 0.0, 1.5, 96000, 72000},  // 66150 source frames
        {cd, 48000, 0.0, 1.5, 1000, 72000},
        {cd, 48000, 1.0, 1.5, 96000, 72000},
        {cd, 48000, 2.0, kToEnd, 96000, 48000},
        {dat, 44100, 0.0, 1.5, 96000, 66150},
        {dat, 44100, 0.0, kToEnd, 7, 3 * 44100},
    };
    for (const auto& c : cases) {
        auto dec = StreamDecoder::open(c.path, c.out_rate, false, c.start, c.duration);
        ASSERT_TRUE(dec.has_value());
        const auto out = drain(*dec, c.chunk);
        EXPECT_EQ(out.size() / dec->channels(), c.want_frames)
            << c.path.filename() << " start " << c.start << " chunk " << c.chunk;
    }
}

TEST(StreamDecoderTest, ConvertedStreamIsAlignedFromItsFirstFrame) {
    // A cosine starts at its peak: a stream that began with converted silence, or was
    // shifted by the converter's delay, would not follow it from frame 0.
    TempDir dir;
    const double f = 1000.0;
    const auto path = dir.write("cos.wav", float_wav(48000, 1, 48000, [&](std::size_t i, unsigned) {
        return static_cast<float>(0.5 * std::cos(2 * std::numbers::pi * f * static_cast<double>(i) / 48000.0));
    }));
    auto dec = StreamDecoder::open(path, 44100, false, 0.0, kToEnd);
    ASSERT_TRUE(dec.has_value());
    const auto out = drain(*dec, 96000);
    ASSERT_EQ(out.size(), 44100u);
    EXPECT_GT(out[0], 0.4f);
    for (std::size_t k = 16; k < 4000; ++k)
        ASSERT_NEAR(out[k], 0.5 * std::cos(2 * std::numbers::pi * f * static_cast<double>(k) / 44100.0), 0.01) << k;
}

TEST(StreamDecoderTest, StartsOnTheExactFrame) {
    TempDir dir;
    const auto path = dir.write("ramp.wav", float_wav(8000, 1, 8000, frame_value));
    for (bool skip : {false, true}) {
        auto dec = StreamDecoder::open(path, 8000, skip, 0.25, 0.5);
        ASSERT_TRUE(dec.has_value());
        const auto out = drain(*dec, 96000);
        ASSERT_EQ(out.size(), 4000u) << skip;
        EXPECT_EQ(out.front(), frame_value(2000)) << skip;
        EXPECT_EQ(out.back(), frame_value(5999)) << skip;
    }
}

TEST(StreamDecoderTest, StreamsEveryContainerOfTheCatalogue) {
    struct Case {
        const char* file;
        std::uint32_t rate;
        std::uint8_t channels;
        std::size_t frames;  // what ffprobe reports, as frames
        std::size_t slack;   // lossy codecs: encoder padding that the container does not trim
    };
    const Case cases[] = {
        {"pcm16.wav", 44100, 1, 8820, 0},   {"pcm24.wav", 48000, 2, 4800, 0},    {"pcm32.wav", 48000, 2, 4800, 0},
        {"float32.wav", 22050, 1, 4410, 0}, {"bwf.wav", 48000, 2, 4800, 0},      {"tone.aiff", 44100, 1, 8820, 0},
        {"tone.flac", 44100, 2, 11025, 0},  {"tone.caf", 44100, 1, 8820, 0},     {"alac.m4a", 44100, 1, 8820, 0},
        {"tone.m4a", 22050, 1, 11025, 1024}, {"tone.ogg", 22050, 1, 11025, 1024}, {"tone.mp3", 22050, 1, 11025, 1152},
        {"adpcm_ms.wav", 8000, 1, 2036, 0}, {"adpcm_ima.wav", 8000, 1, 2041, 0},
    };
    for (const auto& c : cases) {
        auto dec = StreamDecoder::open(fixture(c.file), c.rate, false, 0.0, kToEnd);
        ASSERT_TRUE(dec.has_value()) << c.file << ": " << dec.error().display();
        const auto out = drain(*dec, 96000);
        EXPECT_EQ(dec->channels(), c.channels) << c.file;
        ASSERT_GT(dec->channels(), 0) << c.file;
        const std::size_t frames = out.size() / dec->channels();
        EXPECT_GE(frames, c.frames) << c.file;
        EXPECT_LE(frames, c.frames + c.slack) << c.file;
        float peak = 0;
        for (float v : out) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.05f) << c.file;  // a tone, not silence
    }
}

TEST(StreamDecoderTest, KeepsTheFirstPacketsChannelCount) {
    // A mono MP3 followed by a stereo one: the stream stays mono and reads past the change.
    auto dec = StreamDecoder::open(fixture("chmix.mp3"), 22050, false, 0.0, kToEnd);
    ASSERT_TRUE(dec.has_value());
    const auto out = drain(*dec, 96000);
    EXPECT_EQ(dec->channels(), 1);
    EXPECT_GT(out.size(), static_cast<std::size_t>(0.38 * 22050));

    auto clip = decode_file_to_clip_inner(fixture("chmix.mp3"), 22050, false, 0.0, kToEnd);
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->channels, 1);
    EXPECT_EQ(clip->samples.size(), out.size());

    // Stereo first, then mono: the stream stays stereo and the missing channel is silent.
    auto rev = decode_file_to_clip_inner(fixture("chmix_rev.mp3"), 22050, false, 0.0, kToEnd);
    ASSERT_TRUE(rev.has_value());
    ASSERT_EQ(rev->channels, 2);
    const std::size_t frames = rev->frames();
    ASSERT_GT(frames, static_cast<std::size_t>(0.38 * 22050));
    float left = 0, right = 0;
    for (std::size_t i = frames - 2000; i < frames; ++i) {
        left = std::max(left, std::fabs(rev->samples[2 * i]));
        right = std::max(right, std::fabs(rev->samples[2 * i + 1]));
    }
    EXPECT_GT(left, 0.05f);
    EXPECT_EQ(right, 0.0f);
}

TEST(DecodeClipTest, DecodesARangeAtTheRequestedRate) {
    TempDir dir;
    const auto path = dir.write("ramp.wav", float_wav(44100, 1, 2 * 44100, frame_value));

    auto same = decode_file_to_clip_inner(path, 44100, true, 0.5, 0.25);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->source_rate, 44100u);
    EXPECT_EQ(same->layout, ChannelLayout::Mono);
    ASSERT_EQ(same->frames(), 11025u);
    EXPECT_EQ(same->samples.front(), frame_value(22050));

    auto converted = decode_file_to_clip_inner(path, 48000, true, 0.0, 1.5);
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->source_rate, 44100u);
    EXPECT_EQ(converted->frames(), 72000u);

    auto empty = decode_file_to_clip_inner(path, 44100, true, 0.5, 0.0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->samples.empty());
}

TEST(DecodeClipTest, StartIsExactAfterAPacketBoundarySeek) {
    // FLAC seeks land on frame boundaries; both ways to the start must match a whole decode.
    const auto path = fixture("tone.flac");
    auto whole = decode_file_to_clip_inner(path, 44100, false, 0.0, kToEnd);
    ASSERT_TRUE(whole.has_value());
    for (bool skip : {false, true}) {
        auto part = decode_file_to_clip_inner(path, 44100, skip, 0.1, 0.05);
        ASSERT_TRUE(part.has_value());
        ASSERT_EQ(part->frames(), 2205u);
        for (std::size_t i = 0; i < part->samples.size(); ++i)
            ASSERT_EQ(part->samples[i], whole->samples[4410 * 2 + i]) << "skip " << skip << " sample " << i;
    }
}

TEST(DecodeClipTest, TenChannelsKeepTheFirstEight) {
    TempDir dir;
    const auto path = dir.write("ten.wav", riff({chunk("fmt ", fmt_extensible_body(10, 48000, 32, 0x3FF, 3)),
                                                 chunk("data", float_data(100, 10, frame_value))}));
    auto clip = decode_file_to_clip_inner(path, 48000, false, 0.0, kToEnd);
    ASSERT_TRUE(clip.has_value()) << clip.error().display();
    EXPECT_EQ(clip->channels, 8);
    ASSERT_EQ(clip->frames(), 100u);
    EXPECT_EQ(clip->samples[8 * 7 + 5], frame_value(7, 5));
    EXPECT_EQ(probe_channels(path), std::uint8_t{10});

    auto stream = StreamDecoder::open(path, 48000, false, 0.0, kToEnd);
    ASSERT_TRUE(stream.has_value());
    const auto out = drain(*stream, 96000);
    EXPECT_EQ(stream->channels(), 8);
    EXPECT_EQ(out.size(), 800u);
}

TEST(DecodeClipTest, FrontAndSidePairsAreAQuadWhoseRightSurroundReachesStereo) {
    TempDir dir;
    // Sound only in the fourth channel, the right side speaker of mask 0x603.
    const auto path = dir.write("quad.wav", riff({chunk("fmt ", fmt_extensible_body(4, 48000, 32, 0x603, 3)),
                                                  chunk("data", float_data(64, 4, [](std::size_t, unsigned c) {
                                                            return c == 3 ? 0.5f : 0.0f;
                                                        }))}));
    auto clip = decode_file_to_clip_inner(path, 48000, false, 0.0, kToEnd);
    ASSERT_TRUE(clip.has_value()) << clip.error().display();
    EXPECT_EQ(clip->layout, ChannelLayout::Quad);
    auto stream = StreamDecoder::open(path, 48000, false, 0.0, kToEnd);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(drain(*stream, 64).size(), 256u);
    EXPECT_EQ(stream->layout(), ChannelLayout::Quad);

    PcmFrame frame;
    ASSERT_EQ(clip->read_into({&frame, 1}, 10, 1), 1u);
    float out[2];
    quarn_audio::channels::downmix_frame_into(frame, out, ChannelLayout::Stereo);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.25f);
}

TEST(DecodeClipTest, DamagedRiffTagDecodes) {
    TempDir dir;
    std::string wav = float_wav(8000, 1, 800, frame_value);
    wav.replace(0, 4, std::string(4, '\0'));
    const auto path = dir.write("damaged.wav", wav);
    auto clip = decode_file_to_clip_inner(path, 8000, false, 0.0, kToEnd);
    ASSERT_TRUE(clip.has_value()) << clip.error().display();
    ASSERT_EQ(clip->frames(), 800u);
    EXPECT_EQ(clip->samples[799], frame_value(799));
}

TEST(DecodeClipTest, FailuresCarryTheirKinds) {
    TempDir dir;
    const auto no_audio = dir.write("empty.wav", riff({chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk("data", "")}));
    const auto text = dir.write("notes.wav", std::string(2000, 'x'));
    struct Case {
        std::filesystem::path path;
        DecodeError::Kind kind;
        std::string display_prefix;
    };
    const Case cases[] = {
        {dir.path() / "missing.wav", DecodeError::Kind::Io,
         "文件无法打开或读取: No such file or directory (os error 2)"},
        {text, DecodeError::Kind::Format, "音频格式无法识别或解码失败: "},
        {no_audio, DecodeError::Kind::NoAudioTrack, "文件中没有可解码的音频轨道"},
    };
    for (const auto& c : cases) {
        auto clip = decode_file_to_clip_inner(c.path, 8000, false, 0.0, kToEnd);
        ASSERT_FALSE(clip.has_value()) << c.path;
        EXPECT_EQ(clip.error().kind(), c.kind) << c.path;
        EXPECT_TRUE(clip.error().display().starts_with(c.display_prefix)) << clip.error().display();
    }
    EXPECT_EQ(DecodeError::resample("bad ratio").display(), "重采样失败: bad ratio");
}

TEST(DecodeClipTest, ARangePastTheEndIsEmpty) {
    TempDir dir;
    const auto wav = dir.write("one.wav", float_wav(48000, 1, 48000, frame_value));
    // Formats that seek exactly and those that do not, seeking or decoding up to the start.
    for (const auto& path : {wav, fixture("tone.mp3"), fixture("tone.ogg"), fixture("tone.flac")}) {
        for (bool skip : {false, true}) {
            SCOPED_TRACE(testing::Message() << path.filename() << (skip ? " skipping" : " seeking"));
            auto clip = decode_file_to_clip_inner(path, 48000, skip, 5.0, 1.0);
            ASSERT_TRUE(clip.has_value()) << clip.error().display();
            EXPECT_EQ(clip->frames(), 0u);
            EXPECT_EQ(clip->channels, 1);
        }
    }
}

TEST(ReverseReaderTest, BlocksRunBackwardsFromTheEndOfTheRange) {
    TempDir dir;
    const auto path = dir.write("five.wav", float_wav(48000, 1, 5 * 48000, frame_value));
    const auto reader = ReverseReader::over(path, 0.0, 5.0, 48000);
    EXPECT_DOUBLE_EQ(reader.block_secs, 2.0);
    EXPECT_EQ(reader.block_count, 3u);

    struct Case {
        std::uint32_t index;
        std::size_t first_frame, frames;  // the block's range, forwards
        bool last;
    };
    for (const Case c : {Case{0, 3 * 48000, 2 * 48000, false}, Case{1, 48000, 2 * 48000, false},
                         Case{2, 0, 48000, true}}) {
        auto block = reader.block(c.index);
        ASSERT_TRUE(block.has_value());
        const auto& clip = block->first;
        ASSERT_EQ(clip.frames(), c.frames) << c.index;
        EXPECT_EQ(clip.samples.front(), frame_value(c.first_frame + c.frames - 1)) << c.index;
        EXPECT_EQ(clip.samples.back(), frame_value(c.first_frame)) << c.index;
        EXPECT_EQ(block->second, c.last) << c.index;
    }
    auto beyond = reader.block(3);
    ASSERT_TRUE(beyond.has_value());
    EXPECT_TRUE(beyond->first.samples.empty());
    EXPECT_EQ(beyond->first.source_rate, 48000u);
    EXPECT_TRUE(beyond->second);

    EXPECT_EQ(ReverseReader::over(path, 0.0, 0.0, 0).block_count, 1u);
}

// 16-bit stereo PCM whose left channel counts the frames modulo 32768 and whose right channel
// counts the wraps, so that every frame of a long file is told apart exactly.
std::string counting_pcm16_wav(std::uint32_t rate, std::size_t frames) {
    std::string data(frames * 4, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
        const auto left = static_cast<std::uint16_t>(i % 32768), right = static_cast<std::uint16_t>(i / 32768);
        std::memcpy(data.data() + 4 * i, &left, 2);
        std::memcpy(data.data() + 4 * i + 2, &right, 2);
    }
    return riff({chunk("fmt ", fmt_body(1, 2, rate, 16)), chunk("data", data)});
}
float counted(std::size_t frame, unsigned channel) {
    return static_cast<float>(channel == 0 ? frame % 32768 : frame / 32768) / 32768.0f;
}

// What this process has read from files so far ("rchar" of /proc/self/io), when it can be read.
std::optional<std::uint64_t> bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

TEST(SeekTest, AStartFarIntoAWavIsExactAndReadsOnlyAroundIt) {
    // The decoding library re-examines 16-bit PCM for another codec after a seek; it used to
    // read up to 5 MB for that before the first packet, which made a start in the middle of a
    // long WAV (and the file with a damaged tag, read through the repaired source) slow.
    TempDir dir;
    std::string wav = counting_pcm16_wav(44100, 24 * 44100);  // 4 MB
    const auto plain = dir.write("long.wav", wav);
    wav.replace(0, 4, std::string(4, '\0'));
    const auto damaged = dir.write("damaged.wav", wav);
    for (const auto& path : {plain, damaged}) {
        const auto before = bytes_read();
        auto dec = StreamDecoder::open(path, 44100, false, 12.5, 0.1);
        ASSERT_TRUE(dec.has_value()) << dec.error().display();
        const auto out = drain(*dec, 96000);
        const auto after = bytes_read();
        ASSERT_EQ(out.size(), 2u * 4410) << path.filename();
        for (std::size_t i = 0; i < 4410; ++i) {
            ASSERT_EQ(out[2 * i], counted(551250 + i, 0)) << path.filename() << " frame " << i;
            ASSERT_EQ(out[2 * i + 1], counted(551250 + i, 1)) << path.filename() << " frame " << i;
        }
        if (before && after) {
            EXPECT_LT(*after - *before, 512u * 1024) << path.filename();
        }
    }
}

TEST(SeekTest, LossyStartsMatchADecodeFromTheBeginning) {
    // MP3, Vorbis and AAC frames build on the ones before them: right after a seek the output
    // is wrong for a while (MP3's bit reservoir, the transforms' overlap). A start must give
    // what a decode from the beginning gives at the same place. A rising chirp has no two
    // places alike, so a start off by a frame would show too.
    constexpr std::uint32_t kRate = 22050;
    for (const char* file : {"chirp.mp3", "chirp_noxing.mp3", "chirp.ogg", "chirp.m4a"}) {
        auto whole_dec = StreamDecoder::open(fixture(file), kRate, false, 0.0, kToEnd);
        ASSERT_TRUE(whole_dec.has_value()) << file;
        const auto whole = drain(*whole_dec, 96000);
        ASSERT_GE(whole.size(), 4u * kRate) << file;
        // 0.5 s lies within the lead-in, so it is reached from the beginning; the others are
        // sought, one of them on an odd frame.
        for (double start : {0.5, 2.25 + 7.0 / kRate, 3.3}) {
            auto dec = StreamDecoder::open(fixture(file), kRate, false, start, 0.25);
            ASSERT_TRUE(dec.has_value()) << file;
            const auto part = drain(*dec, 96000);
            const auto offset = static_cast<std::size_t>(start * kRate);
            ASSERT_GE(part.size(), 5000u) << file << " from " << start;
            for (std::size_t i = 0; i < part.size() && offset + i < whole.size(); ++i)
                ASSERT_NEAR(part[i], whole[offset + i], 1e-3) << file << " from " << start << ", frame " << i;
        }
    }
}

TEST(SeekTest, AFailedSeekStartsFromTheBeginningOfTheFile) {
    // The seek of an MP3 reads its first packet before the library's search, and the search
    // reads on; when it fails, the start must still come out as a decode from the beginning
    // gives it, not from wherever the reader was left.
    constexpr std::uint32_t kRate = 22050;
    TempDir dir;
    std::ifstream in(fixture("chirp_noxing.mp3"), std::ios::binary);
    const std::string one((std::istreambuf_iterator<char>(in)), {});
    // 64 s, 256 KiB, far beyond what one read holds: the frames of the chirp sixteen times
    // after one empty ID3 tag (its first 20 bytes).
    std::string many = one;
    for (int i = 1; i < 16; ++i) many += one.substr(20);
    const auto path = dir.write("long.mp3", many);
    auto whole_dec = StreamDecoder::open(path, kRate, false, 0.0, kToEnd);
    ASSERT_TRUE(whole_dec.has_value());
    const auto whole = drain(*whole_dec, 96000);
    ASSERT_GE(whole.size(), 63u * kRate);

    for (bool clip : {false, true}) {
        SCOPED_TRACE(clip ? "whole-range decode" : "stream");
        constexpr double kStart = 32.0;  // the middle of the file: the search has to seek there
        seek_failure::failed = 0;
        seek_failure::from = static_cast<off_t>(many.size() / 4);
        seek_failure::to = static_cast<off_t>(many.size() * 3 / 4);
        std::vector<float> part;
        if (clip) {
            auto got = decode_file_to_clip_inner(path, kRate, false, kStart, 0.25);
            if (got) part = std::move(got->samples);
        } else if (auto dec = StreamDecoder::open(path, kRate, false, kStart, 0.25)) {
            part = drain(*dec, 96000);
        }
        seek_failure::from = seek_failure::to = 0;
        ASSERT_GT(seek_failure::failed.load(), 0) << "the seek did not fail";
        const auto offset = static_cast<std::size_t>(kStart * kRate);
        ASSERT_GE(part.size(), 5000u);
        for (std::size_t i = 0; i < part.size(); ++i)
            ASSERT_NEAR(part[i], whole[offset + i], 1e-3) << "frame " << i;
    }
}

TEST(ClipHelpersTest, ReverseFramesLeavesATrailingPartialFrame) {
    std::vector<float> s{1, 2, 3, 4, 5, 6, 7};
    reverse_frames_in_place(s, 2);
    EXPECT_EQ(s, (std::vector<float>{5, 6, 3, 4, 1, 2, 7}));
    std::vector<float> mono{1, 2, 3};
    reverse_frames_in_place(mono, 0);
    EXPECT_EQ(mono, (std::vector<float>{3, 2, 1}));
}

TEST(ClipHelpersTest, ReadIntoFillsFramesFromAStart) {
    DecodedClip clip;
    clip.channels = 3;
    clip.layout = ChannelLayout::Unmapped;
    clip.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<PcmFrame> out(5);
    out[0].generation = 42;
    out[0].samples.fill(9.0f);
    EXPECT_EQ(clip.read_into(out, 1, 10), 2u);
    EXPECT_EQ(out[0].samples[0], 4.0f);
    EXPECT_EQ(out[0].samples[2], 6.0f);
    EXPECT_EQ(out[0].samples[3], 0.0f);
    EXPECT_EQ(out[0].channels, 3);
    EXPECT_EQ(out[0].layout, 4);
    EXPECT_EQ(out[0].generation, 42u);  // the caller's field
    EXPECT_EQ(out[1].samples[0], 7.0f);
    EXPECT_EQ(clip.read_into(out, 3, 10), 0u);
    EXPECT_EQ(clip.read_into(std::span(out).first(1), 0, 10), 1u);
}

TEST(QueriesTest, SeekExactnessFollowsTheCodec) {
    struct Case {
        const char* file;
        bool exact;
    };
    for (const auto& c : {Case{"pcm16.wav", true}, Case{"tone.flac", true}, Case{"alac.m4a", true},
                          Case{"tone.aiff", true}, Case{"tone.mp3", false}, Case{"tone.ogg", false},
                          Case{"tone.m4a", false}, Case{"missing.wav", false}})
        EXPECT_EQ(seek_is_sample_exact(fixture(c.file)), c.exact) << c.file;
}

TEST(QueriesTest, ProbeChannelsAnswersCountsOrTexts) {
    TempDir dir;
    const auto text = dir.write("notes.wav", std::string(2000, 'x'));
    EXPECT_EQ(probe_channels(fixture("tone.flac")), std::uint8_t{2});
    EXPECT_EQ(probe_channels(fixture("tone.mp3")), std::uint8_t{1});
    EXPECT_EQ(probe_channels(dir.path() / "missing.wav"),
              std::unexpected(std::string(
                  "打开失败：Os { code: 2, kind: NotFound, message: \"No such file or directory\" }")));
    auto garbage = probe_channels(text);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().starts_with("无法识别音频格式：")) << garbage.error();
}

TEST(ResampleTest, WholeBufferConversionKeepsTheScaledLength) {
    std::vector<float> stereo(2 * 44100, 0.25f);
    auto up = resample_interleaved(stereo, 2, 44100, 48000);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->size(), 2u * 48000);
    EXPECT_NEAR((*up)[2 * 24000], 0.25f, 1e-3);

    auto odd = resample_interleaved(std::vector<float>(1001, 0.1f), 1, 48000, 44100);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->size(), 920u);  // round(1001 × 44100 / 48000) = round(919.67)

    EXPECT_TRUE(resample_interleaved(std::vector<float>{0.5f}, 2, 44100, 48000)->empty());
    auto bad = resample_interleaved(stereo, 2, 0, 48000);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), DecodeError::Kind::Resample);
}

}  // namespace
