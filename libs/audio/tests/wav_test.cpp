/*
 * Tests the WAV writer by writing through a raw descriptor and reading the file back. The checks
 * cover header fields at fixed offsets with and without a bext chunk, empty files, a float header,
 * bext field layout, per-format sample encoding, and the faults and errors it reports. write_file
 * calls new_with_bext, write_samples_interleaved and finish in that order, and keeps what
 * construction printed to stderr. u32_at and u16_at decode little-endian fields straight from the
 * read bytes.
 */
#include "quarn_audio/wav.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "wav_bytes.hpp"

namespace {

using quarn_audio::wav::BwfMetadata;
using quarn_audio::wav::WavWriter;

std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    // Builds the value from the highest byte down, so bytes 08 00 00 00 give 8. at + 3 must lie
    // inside b.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

using test_wav::read_all;

// Writes `samples` to a new file and answers its bytes and what the writer said on stderr.
std::pair<std::string, std::string> write_file(const std::filesystem::path& path, std::uint32_t rate,
                                               std::uint8_t channels, std::uint8_t format,
                                               const std::optional<BwfMetadata>& bext,
                                               const std::vector<float>& samples) {
    // O_TRUNC empties the file a previous loop case wrote under the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // Only construction is captured, so err holds the writer's start-up line alone.
    testing::internal::CaptureStderr();
    auto w = WavWriter::new_with_bext(fd, rate, channels, format, bext);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(w->write_samples_interleaved(samples, channels).has_value());
    EXPECT_TRUE(std::move(*w).finish().has_value());
    return {read_all(path), err};
}

TEST(WavWriter, HeaderSizesWithAndWithoutBext) {
    test_wav::TempDir dir;
    // 2000 samples in 2 channels of 16-bit PCM (format 0) are 1000 frames of 4 bytes each, a
    // 4000-byte data body.
    const std::vector<float> samples(2000, 0.25f);
    struct Case {
        bool bext;
        std::size_t length, riff, data_at;
        std::string line;
    };
    // Without bext: 12 RIFF bytes, 24 of fmt and 8 of data header put data at 36, with length 4044
    // and RIFF size 4036. A bext chunk of 8 + 602 bytes moves data to 646 and adds 610 to both
    // sizes. The stderr line names data_at + 4.
    for (const Case& c : {Case{false, 4044, 4036, 36, "[wav] data_chunk_start = 40\n"},
                          Case{true, 4654, 4646, 646, "[wav] data_chunk_start = 650\n"}}) {
        SCOPED_TRACE(c.bext);
        std::optional<BwfMetadata> bext;
        if (c.bext) bext = BwfMetadata{};
        auto [bytes, err] = write_file(dir.path() / "a.wav", 48000, 2, 0, bext, samples);
        EXPECT_EQ(err, c.line);
        ASSERT_EQ(bytes.size(), c.length);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(u32_at(bytes, 4), c.riff);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32_at(bytes, 16), 16u);
        EXPECT_EQ(u16_at(bytes, 20), 1);       // PCM
        EXPECT_EQ(u16_at(bytes, 22), 2);       // channels
        EXPECT_EQ(u32_at(bytes, 24), 48000u);  // rate
        // Byte rate 48000 * 4 = 192000. Block align is 2 channels * 2 bytes = 4.
        EXPECT_EQ(u32_at(bytes, 28), 192000u);
        EXPECT_EQ(u16_at(bytes, 32), 4);
        EXPECT_EQ(u16_at(bytes, 34), 16);
        EXPECT_EQ(bytes.substr(c.data_at, 4), "data");
        EXPECT_EQ(u32_at(bytes, c.data_at + 4), 4000u);
        if (c.bext) {
            EXPECT_EQ(bytes.substr(36, 4), "bext");
            // 602 = 256 + 32 + 32 + 10 + 8 + 8 + 256, the field widths the offsets in
            // BextFieldsAtTheirOffsets step through.
            EXPECT_EQ(u32_at(bytes, 40), 602u);
        }
    }
}

TEST(WavWriter, EmptyFileIsValid) {
    test_wav::TempDir dir;
    for (bool with_bext : {false, true}) {
        std::optional<BwfMetadata> bext;
        if (with_bext) bext = BwfMetadata{};
        // With no samples, finish leaves the headers alone with a data size of 0.
        auto [bytes, err] = write_file(dir.path() / "e.wav", 44100, 1, 1, bext, {});
        EXPECT_EQ(u32_at(bytes, 4), with_bext ? 646u : 36u);
        EXPECT_EQ(u32_at(bytes, with_bext ? 650 : 40), 0u);
        EXPECT_EQ(bytes.size(), with_bext ? 654u : 44u);
    }
}

TEST(WavWriter, FloatHeader) {
    test_wav::TempDir dir;
    // Format 3 is 32-bit float: 3 channels * 4 bytes give block align 12, and six samples make two
    // frames.
    auto [bytes, err] = write_file(dir.path() / "f.wav", 48000, 3, 3, std::nullopt, std::vector<float>(6, 0.0f));
    EXPECT_EQ(u16_at(bytes, 20), 3);
    EXPECT_EQ(u16_at(bytes, 32), 12);
    EXPECT_EQ(u16_at(bytes, 34), 32);
}

TEST(WavWriter, BextFieldsAtTheirOffsets) {
    test_wav::TempDir dir;
    BwfMetadata m;
    // The 300 characters are cut to the field's 256 bytes. Shorter texts are padded with zero
    // bytes.
    m.description = std::string(300, 'd');
    m.originator_reference = "REF";
    m.origination_date = "2026-12-13";
    m.origination_time = "18:30:00";
    m.time_reference = 0x0102030405060708ull;
    auto [bytes, err] = write_file(dir.path() / "b.wav", 48000, 1, 0, m, {});
    EXPECT_EQ(bytes.substr(44, 256), std::string(256, 'd'));
    EXPECT_EQ(bytes.substr(300, 32), std::string(32, '\0'));  // empty originator
    EXPECT_EQ(bytes.substr(332, 32), "REF" + std::string(29, '\0'));
    EXPECT_EQ(bytes.substr(364, 10), "2026-12-13");
    EXPECT_EQ(bytes.substr(374, 8), "18:30:00");
    // time_reference is stored lowest byte first.
    EXPECT_EQ(bytes.substr(382, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(bytes.substr(390, 256), std::string(256, '\0'));
    EXPECT_EQ(bytes.substr(646, 4), "data");
}

TEST(WavWriter, EncodesEachFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto bytes_of = [](std::uint8_t format, float x) {
        std::vector<std::uint8_t> out;
        quarn_audio::wav::encode_sample(format, out, x);
        return out;
    };
    auto f32 = [](float v) {
        std::vector<std::uint8_t> out(4);
        std::memcpy(out.data(), &v, 4);
        return out;
    };
    using B = std::vector<std::uint8_t>;
    struct Case {
        std::uint8_t format;
        float x;
        B want;
    };
    // Formats 0, 1 and 2 are signed 16-, 24- and 32-bit integers, and 3 is float. NaN and infinity
    // become 0, and values past ±1 are clamped. At 32 bits, -1.0 lands on 0x80000000.
    const Case cases[] = {
        {0, 1.0f, {0xFF, 0x7F}},
        {0, -1.0f, {0x01, 0x80}},
        {0, 0.5f, {0x00, 0x40}},  // 16383.5 rounds away from zero
        {0, nan, {0, 0}},
        {0, inf, {0, 0}},
        {0, 1.5f, {0xFF, 0x7F}},
        {1, 1.0f, {0xFF, 0xFF, 0x7F}},
        {1, -1.0f, {0x01, 0x00, 0x80}},
        {1, 0.5f, {0x00, 0x00, 0x40}},
        {1, nan, {0, 0, 0}},
        {1, 1.5f, {0xFF, 0xFF, 0x7F}},
        {2, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {2, -1.0f, {0x00, 0x00, 0x00, 0x80}},
        {2, 0.5f, {0x00, 0x00, 0x00, 0x40}},
        {2, nan, {0, 0, 0, 0}},
        {2, 1.5f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {3, 1.0f, f32(1.0f)},
        {3, -1.0f, f32(-1.0f)},
        {3, 0.5f, f32(0.5f)},
        {3, nan, f32(0.0f)},
        {3, -inf, f32(0.0f)},
        {3, 1.5f, f32(1.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << int(c.format) << " x " << c.x);
        EXPECT_EQ(bytes_of(c.format, c.x), c.want);
    }
}

TEST(WavWriter, CallerFaultsThrowWithTheirTexts) {
    test_wav::TempDir dir;
    const int fd = ::open((dir.path() / "c.wav").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    testing::internal::CaptureStderr();
    auto w = WavWriter::new_with_bext(fd, 48000, 2, 0, std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(w);
    const std::vector<float> three(3, 0.0f);
    // With 1 channel, 3 samples divide evenly, so only the channel mismatch can fault. With 2
    // channels, only the length rule can. Both faults are thrown as CallerFault rather than
    // returned.
    try {
        (void)w->write_samples_interleaved(three, 1);
        ADD_FAILURE() << "no fault";
    } catch (const quarn_audio::wav::CallerFault& e) {
        EXPECT_STREQ(e.what(), "声道数不匹配：构造时 2，写入时 1（会造成声道错位）");
    }
    try {
        (void)w->write_samples_interleaved(three, 2);
        ADD_FAILURE() << "no fault";
    } catch (const quarn_audio::wav::CallerFault& e) {
        EXPECT_STREQ(e.what(), "交错采样的长度 3 不是声道数 2 的整数倍");
    }
}

TEST(WavWriter, WriteErrorIsReturned) {
    test_wav::TempDir dir;
    // An empty file opened read-only makes the writer's first write fail with EBADF, so
    // new_with_bext answers that error.
    const auto path = dir.write("ro.wav", "");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    testing::internal::CaptureStderr();
    auto w = WavWriter::new_with_bext(fd, 48000, 2, 0, std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().value(), EBADF);
    // F_GETFD answers -1 for a descriptor that is not open, which shows the failed construction
    // closed fd.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

}  // namespace
