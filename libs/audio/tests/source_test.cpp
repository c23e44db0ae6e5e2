/*
 * Tests the byte source that serves "RIFF" in place of a WAV file's damaged first four bytes, the
 * check that decides when that repair applies, and the opener that picks the repaired or the plain
 * source and formats OS errors in fixed text.
 */
#include "quarn_audio/source.hpp"

#include <gtest/gtest.h>

#include "wav_bytes.hpp"

namespace {

using namespace quarn_audio::source;
using namespace test_wav;

std::string read_n(ByteSource& src, std::size_t n) {
    std::string buf(n, '\0');
    // Asks for up to n bytes; the buffer shrinks to the count returned, or to nothing on error.
    auto got = src.read({reinterpret_cast<std::uint8_t*>(buf.data()), n});
    EXPECT_TRUE(got.has_value());
    buf.resize(got.value_or(0));
    return buf;
}

TEST(PatchedRiffSourceTest, ServesTheTagAloneBelowFourBytes) {
    TempDir dir;
    // 16 bytes: four zero bytes, a size of 36, then the start of a WAVE header.
    const auto path = dir.write("d.wav", std::string(4, '\0') + le32(36) + "WAVEfmt ");
    PatchedRiffSource src(FileHandle::open_read(path).value());

    ASSERT_EQ(src.seek(2, SEEK_SET).value(), 2u);
    // Bytes 2 and 3 of the served tag.
    EXPECT_EQ(read_n(src, 2), "FF");
    EXPECT_EQ(src.position().value(), 4u);

    ASSERT_TRUE(src.seek(0, SEEK_SET));
    // A read from 0 stops at the end of the 4-byte tag even when 10 bytes are asked; the next read
    // continues with the file's own bytes.
    EXPECT_EQ(read_n(src, 10), "RIFF");  // never mixed with file bytes
    EXPECT_EQ(read_n(src, 8), le32(36) + "WAVE");
    EXPECT_EQ(read_n(src, 0), "");
    EXPECT_EQ(src.length(), std::optional<std::uint64_t>(16));
    EXPECT_TRUE(src.seekable());
}

TEST(PatchedRiffSourceTest, RepairOnlyForPlausibleWaveHeaders) {
    auto header = [](std::string tag, std::uint32_t size, std::string form = "WAVE") {
        std::string h = tag + le32(size) + form;
        return std::vector<std::uint8_t>(h.begin(), h.end());
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> header;
        std::uint64_t length;
        bool want;
    };
    const std::string zeros(4, '\0');
    // A repair is wanted only when all of these hold: the tag is not "RIFF", the form is "WAVE",
    // the size is at least 16, size + 8 fits in the file, the file has at least 44 bytes, and all
    // 12 header bytes are present. 1000 + 8 = 1008 fits, while 93 + 8 = 101 > 100 does not.
    const Case cases[] = {
        {"zeroed tag", header(zeros, 1000, "WAVE"), 1008, true},
        {"other tag", header("RIFX", 36, "WAVE"), 100, true},
        {"intact tag", header("RIFF", 36, "WAVE"), 100, false},
        {"not WAVE", header(zeros, 36, "AVI "), 100, false},
        {"size below 16", header(zeros, 15, "WAVE"), 100, false},
        {"size at 16", header(zeros, 16, "WAVE"), 100, true},
        {"size past the file", header(zeros, 93, "WAVE"), 100, false},
        {"file below 44 bytes", header(zeros, 20, "WAVE"), 43, false},
        {"short header", std::vector<std::uint8_t>(8, 0), 100, false},
    };
    for (const auto& c : cases) EXPECT_EQ(needs_riff_patch(c.header, c.length), c.want) << c.name;
}

TEST(MediaSourceTest, OpensFilesPatchedOrPlain) {
    TempDir dir;
    std::string wav = pcm16_wav(8000, 1, 100);
    const auto good = dir.write("good.wav", wav);
    // Overwrites the tag so the opener has to repair it.
    wav.replace(0, 4, "JUNK");
    const auto damaged = dir.write("damaged.wav", wav);

    auto a = open_media_source(good);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->patched());
    EXPECT_NE(a->avio(), nullptr);
    auto b = open_media_source(damaged);
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->patched());

    auto missing = open_media_source(dir.path() / "none.wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().value(), ENOENT);
    EXPECT_EQ(io_error_text(missing.error()), "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_debug(missing.error()),
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(MediaSourceTest, QuotedPathEscapesQuotesAndBackslashes) {
    EXPECT_EQ(quoted_path("/a/b c.wav"), "\"/a/b c.wav\"");
    // Each quote and each backslash gets a backslash in front, and the whole path is wrapped in
    // quotes.
    EXPECT_EQ(quoted_path("/a/\"x\"\\y"), "\"/a/\\\"x\\\"\\\\y\"");
}

}  // namespace
