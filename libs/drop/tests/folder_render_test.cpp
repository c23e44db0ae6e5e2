// Rendering a selection into a folder: the names it picks, the origin record, the output
// format, and what a failure leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include "quarn_drop/folder_render.hpp"
#include "wav_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_drop::DropError;
using quarn_drop::DropRenderOptions;
using quarn_drop::render_into_session;
using quarn_ptsl::AudioDirSource;
using quarn_ptsl::SessionInfo;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads in host byte order, which matches RIFF's little-endian fields on a little-endian machine.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The body of the first chunk `id` of a RIFF file; empty when there is none.
std::string chunk_body(const std::string& b, std::string_view id) {
    // Starts after the 12-byte RIFF header ("RIFF", size, "WAVE"). Each step skips a chunk's
    // 8-byte header, its body, and one pad byte when the size is odd.
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = u32_at(b, at + 4);
        if (b.compare(at, 4, id) == 0) return b.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

struct WavFormat {
    std::uint16_t tag, channels;
    std::uint32_t rate;
    std::uint16_t bits;
    bool operator==(const WavFormat&) const = default;
};
WavFormat format_of(const fs::path& p) {
    const std::string fmt = chunk_body(read_bytes(p), "fmt ");
    // With no fmt chunk, or one shorter than 16 bytes, every field comes back as zero.
    if (fmt.size() < 16) return {};
    // fmt chunk offsets: format tag at 0, channels at 2, sample rate at 4, bits per sample at 14.
    return {u16_at(fmt, 0), u16_at(fmt, 2), u32_at(fmt, 4), u16_at(fmt, 14)};
}

struct Bext {
    std::string description, originator, reference;
    std::uint64_t time_reference = 0;
};
Bext bext_of(const fs::path& p) {
    const std::string body = chunk_body(read_bytes(p), "bext");
    // A bext body holds the description (256 bytes), originator (32), originator reference (32),
    // date (10) and time (8), then the 8-byte time reference at offset 338, so 346 bytes are
    // needed.
    if (body.size() < 346) return {};
    auto text = [&](std::size_t at, std::size_t width) {
        std::string s = body.substr(at, width);
        // Text fields are padded with NULs, so each text ends at the first one.
        return s.substr(0, s.find('\0'));
    };
    std::uint64_t t = 0;
    std::memcpy(&t, body.data() + 338, 8);
    return {text(0, 256), text(256, 32), text(288, 32), t};
}

// A destination whose audio folder is `dir`; the FromFile default makes it a known folder.
SessionInfo folder(const fs::path& dir, std::optional<quarn_ptsl::SessionFormat> format = std::nullopt,
                   AudioDirSource source = AudioDirSource::FromFile) {
    SessionInfo s;
    s.name = "PT";
    s.audio_dir = dir;
    s.audio_dir_source = source;
    s.format = std::move(format);
    return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // Sorted so that listings compare equal whatever order the directory returns them in.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
}

class FolderRender : public ::testing::Test {
protected:
    void SetUp() override {
        // A 44.1 kHz stereo source three seconds long, so later range checks fail at 3.000 s.
        // `out_` is not created here, so the first render must make it.
        source_ = dir_.write("Door Slam.wav", test_wav::pcm16_wav(44100, 2, 44100 * 3));
        out_ = dir_.path() / "out";
    }
    test_wav::TempDir dir_;
    fs::path source_, out_;
};

TEST_F(FolderRender, NamesNeverReplaceAFile) {
    const auto opts = DropRenderOptions::from_args(false, {}, {}, {}, {});
    std::vector<std::string> contents;
    for (const char* expected :
         {"Door Slam__0.500-2.250.wav", "Door Slam__0.500-2.250_2.wav", "Door Slam__0.500-2.250_3.wav"}) {
        // The same source, range and folder each time, so each render must take the next numbered
        // name.
        auto r = render_into_session(source_, folder(out_), opts, 0.5, 2.25);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->path, out_ / expected);
        contents.push_back(read_bytes(r->path));
        EXPECT_EQ(r->audio_dir_source, AudioDirSource::FromFile);
    }
    // The first file still holds its own bytes after the later renders.
    EXPECT_EQ(read_bytes(out_ / "Door Slam__0.500-2.250.wav"), contents[0]);
    // The file is larger than a bare 44-byte header, so the claimed empty file was really filled.
    EXPECT_GT(contents[0].size(), 44u);

    // Whatever stands at a name, a folder or a link to nothing included, keeps it.
    const fs::path other = dir_.path() / "other";
    // A directory holds the plain name and a link to nothing holds the "_2" name; the render must
    // skip both.
    fs::create_directories(other / "Door Slam__0.000-1.000.wav");
    fs::create_symlink(dir_.path() / "nowhere", other / "Door Slam__0.000-1.000_2.wav");
    auto r = render_into_session(source_, folder(other), opts, 0, 1);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->path.filename(), "Door Slam__0.000-1.000_3.wav");
    // The link stays as it was and its target is never made, because claiming does not follow the
    // link.
    EXPECT_TRUE(fs::is_symlink(other / "Door Slam__0.000-1.000_2.wav"));
    EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(FolderRender, RendersAtOnceTakeDifferentNames) {
    const auto opts = DropRenderOptions::from_args(true, {}, {}, {}, {});
    std::vector<std::future<std::expected<quarn_drop::RenderedClip, DropError>>> runs;
    // Six renders of the same range start together, and each must claim a different name.
    for (int i = 0; i < 6; ++i)
        runs.push_back(
            std::async(std::launch::async, [&] { return render_into_session(source_, folder(out_), opts, 0, 0.5); }));
    std::set<fs::path> paths;
    for (auto& run : runs) {
        auto r = run.get();
        ASSERT_TRUE(r) << r.error().display();
        paths.insert(r->path);
        // 0.5 s at the default 48 kHz output is 24000 frames.
        EXPECT_EQ(r->summary.frames, 24000u);
    }
    EXPECT_EQ(paths.size(), 6u);
    // Exactly six entries, so no claimed placeholder is left over or shared.
    EXPECT_EQ(names_in(out_).size(), 6u);
}

TEST(FolderRenderNames, BaseNameCleansOnlyWhatCannotStandInAName) {
    struct Case {
        const char* source;
        double in, out;
        std::optional<std::string> base;
    };
    // The cases: tab, colon and backslash become "_"; DEL and U+0085 are replaced but U+00A0 is
    // kept; 1.0005 rounds to "1.000"; a stem keeps its inner dots; a dot file keeps its whole
    // name; invalid UTF-8, the root and ".." give nothing.
    const Case cases[] = {
        {"/a/Door Slam.wav", 0.5, 2.25, "Door Slam__0.500-2.250"},
        {"/a/tab\there.wav", 0, 1, "tab_here__0.000-1.000"},
        {"/a/a:b\\c.wav", 0, 1, "a_b_c__0.000-1.000"},
        {"/a/c1\x7f\xc2\x85\xc2\xa0.wav", 0, 1, "c1__\xc2\xa0__0.000-1.000"},
        {"/a/雨声 dripping.v2.flac", 1.0005, 12, "雨声 dripping.v2__1.000-12.000"},
        {"/a/.hidden", -0.25, 1, ".hidden__-0.250-1.000"},
        {"/a/noext", 0, 0.0004, "noext__0.000-0.000"},
        {"/a/bad\xff.wav", 0, 1, std::nullopt},
        {"/", 0, 1, std::nullopt},
        {"/a/..", 0, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quarn_drop::base_name(c.source, c.in, c.out), c.base) << c.source;
    }
}

TEST_F(FolderRender, StrangeStemsRenderUnderTheirCleanedName) {
    // Separator and control characters in the stem are replaced in the output file name too.
    const fs::path odd = dir_.write("雨 a:b\tc.wav", test_wav::pcm16_wav(48000, 1, 48000));
    auto r = render_into_session(odd, folder(out_), DropRenderOptions{}, 0, 0.5);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->path, out_ / "雨 a_b_c__0.000-0.500.wav");

    const fs::path bad = dir_.write("x\xff.wav", test_wav::pcm16_wav(48000, 1, 48000));
    auto refused = render_into_session(bad, folder(out_), DropRenderOptions{}, 0, 0.5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "素材文件名非法，无法生成输出文件名");
    // Still one file in the folder, so a refused name claims nothing.
    EXPECT_EQ(names_in(out_).size(), 1u);
}

TEST_F(FolderRender, OriginRecordCountsFromTheSourceRate) {
    auto r = render_into_session(source_, folder(out_), DropRenderOptions{}, 0.5, 2.25);
    ASSERT_TRUE(r) << r.error().display();
    const Bext b = bext_of(r->path);
    EXPECT_EQ(b.description, "Door Slam.wav [0.500s - 2.250s]");
    EXPECT_EQ(b.originator, "Corvane");
    EXPECT_EQ(b.reference, "Door Slam.wav @ 0.500s");
    // 0.5 s is counted at the source's 44.1 kHz, while the file itself is written at 48 kHz.
    EXPECT_EQ(b.time_reference, 22050u);
    EXPECT_EQ(format_of(r->path).rate, 48000u);
    EXPECT_EQ(r->summary.source_rate, 44100u);

    DropRenderOptions plain;
    plain.write_bext = false;
    auto without = render_into_session(source_, folder(out_), plain, 0.5, 2.25);
    ASSERT_TRUE(without);
    // With write_bext off the file has no bext chunk, so chunk_body finds nothing.
    EXPECT_EQ(chunk_body(read_bytes(without->path), "bext"), "");
}

TEST(FolderRenderOrigin, TimeReference) {
    struct Case {
        double in;
        std::uint32_t rate;
        std::uint64_t samples;
    };
    // Negative and NaN in points give 0, a huge one saturates at UINT64_MAX, and a rate of 0 gives
    // 0. Less than one sample counts nothing: 0.0000104 s at 48000 Hz is 0.4992 samples and gives
    // 0, while 0.0000105 s at 96000 Hz is 1.008 and gives 1.
    const Case cases[] = {
        {0.5, 44100, 22050},    {0.5, 0, 0},       {-1, 48000, 0},
        {1.00001, 48000, 48000}, {0.0000104, 48000, 0}, {0.0000105, 96000, 1},
        {std::nan(""), 48000, 0}, {1e300, 48000, UINT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quarn_drop::origin_record("/a/x.wav", c.rate, c.in, 1).time_reference, c.samples) << c.in;
    }
    // The root has no file name and "b\xfe.wav" is not UTF-8, so both are recorded as "unknown".
    const auto b = quarn_drop::origin_record("/", 48000, 0, 1);
    EXPECT_EQ(b.description, "unknown [0.000s - 1.000s]");
    EXPECT_EQ(b.originator_reference, "unknown @ 0.000s");
    EXPECT_EQ(quarn_drop::origin_record("/a/b\xfe.wav", 48000, 0, 1).originator_reference, "unknown @ 0.000s");
}

TEST_F(FolderRender, FormatFollowsTheSessionDepth) {
    struct Case {
        std::optional<quarn_ptsl::SessionFormat> session;
        bool use_session;
        bool mono;
        WavFormat file;
    };
    // Format tag 1 is integer PCM and 3 is float. The 20-bit session falls back to 24 bits, and
    // with use_session off the session's 96 kHz 16-bit format is ignored.
    const Case cases[] = {
        {std::nullopt, true, false, {1, 2, 48000, 24}},
        {quarn_ptsl::SessionFormat{"", 44100, 16}, true, false, {1, 2, 44100, 16}},
        {quarn_ptsl::SessionFormat{"", 96000, 24}, true, true, {1, 1, 96000, 24}},
        {quarn_ptsl::SessionFormat{"", 88200, 32}, true, false, {3, 2, 88200, 32}},
        {quarn_ptsl::SessionFormat{"", 48000, 20}, true, false, {1, 2, 48000, 24}},
        {quarn_ptsl::SessionFormat{"", 96000, 16}, false, false, {1, 2, 48000, 24}},
    };
    for (const Case& c : cases) {
        auto opts = DropRenderOptions::from_args(c.mono, {}, {}, {}, {});
        opts.use_session_format = c.use_session;
        // Every case renders the same range into the same folder, so the names count up; only the
        // format is compared.
        auto r = render_into_session(source_, folder(out_, c.session), opts, 0, 0.25);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(format_of(r->path), c.file) << c.file.rate << " " << c.file.bits;
        EXPECT_EQ(r->summary.sample_rate, c.file.rate);
        EXPECT_EQ(r->summary.channels, c.file.channels);
    }
}

TEST(FolderRenderOptions, ArgumentsAreLimited) {
    struct Case {
        std::optional<float> speed, pitch;
        float got_speed, got_pitch;
    };
    // Values out of range clamp to the nearest limit, negative ones included.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 1.0f, 1.0f}, {20.0f, 10.0f, 8.0f, 4.0f}, {0.0f, 0.1f, 0.01f, 0.25f},
        {-3.0f, -1.0f, 0.01f, 0.25f},            {1.5f, 0.5f, 1.5f, 0.5f},
    };
    for (const Case& c : cases) {
        const auto o = DropRenderOptions::from_args(false, c.speed, c.pitch, {}, {});
        EXPECT_EQ(o.speed, c.got_speed);
        EXPECT_EQ(o.pitch, c.got_pitch);
    }
    const auto d = DropRenderOptions::from_args(false, {}, {}, {}, {});
    EXPECT_EQ(d.fade, 0.005);
    EXPECT_TRUE(d.linked);
    EXPECT_FALSE(d.reverse);
    EXPECT_EQ(d.channel_mode, 0);
    EXPECT_TRUE(d.use_session_format);
    EXPECT_TRUE(d.write_bext);
    // Explicit false and true override the defaults of linked and reverse, and mono sets channel
    // mode 2.
    const auto m = DropRenderOptions::from_args(true, {}, {}, false, true);
    EXPECT_EQ(m.channel_mode, 2);
    EXPECT_FALSE(m.linked);
    EXPECT_TRUE(m.reverse);
}

TEST_F(FolderRender, FoldersAndFailures) {
    // A missing folder is made, parents too.
    const fs::path deep = out_ / "a/b";
    // Two folder levels are missing and both are made; the Convention source is carried through to
    // the result.
    auto made = render_into_session(source_, folder(deep, std::nullopt, AudioDirSource::Convention),
                                    DropRenderOptions{}, 0, 0.1);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->audio_dir_source, AudioDirSource::Convention);
    EXPECT_EQ(made->path.parent_path(), deep);

    // No folder known: nothing is touched.
    const fs::path untouched = dir_.path() / "untouched";
    // An Unknown source is refused before any folder is made.
    auto unknown = render_into_session(source_, folder(untouched, std::nullopt, AudioDirSource::Unknown),
                                       DropRenderOptions{}, 0, 0.1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "无法确定落盘目录：Pro Tools 未打开工程，或工程路径非法");
    EXPECT_FALSE(fs::exists(untouched));

    // A folder that cannot be made.
    const fs::path file = dir_.write("plain", "x");
    // The parent is a plain file, so the folder cannot be made, and the error text names the
    // folder.
    auto blocked = render_into_session(source_, folder(file / "sub"), DropRenderOptions{}, 0, 0.1);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(), "音频目录不存在且无法创建：" + (file / "sub").string());

    // A failed render leaves only what was there before: the claimed name is given back.
    const auto before = names_in(deep);
    // An in point past the end of the 3 s source, and an empty range; both fail inside the render,
    // after a name was claimed.
    const std::pair<double, double> bad_ranges[] = {{5, 6}, {1, 1}};
    const char* texts[] = {"渲染失败：入点 5.000s 超出素材时长 3.000s", "渲染失败：出点 1.000s 必须晚于入点 1.000s"};
    for (int i = 0; i < 2; ++i) {
        auto failed = render_into_session(source_, folder(deep), DropRenderOptions{}, bad_ranges[i].first,
                                          bad_ranges[i].second);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is<DropError::Render>());
        EXPECT_EQ(failed.error().display(), texts[i]);
        // The listing is unchanged, so the claimed name was removed again.
        EXPECT_EQ(names_in(deep), before);
    }
    auto again = render_into_session(source_, folder(deep), DropRenderOptions{}, 0, 0.1);
    ASSERT_TRUE(again);
    // The name gets "_2" because the first render above already holds the plain name for this
    // range.
    EXPECT_EQ(again->path.filename(), "Door Slam__0.000-0.100_2.wav");

    // A source that cannot be decoded: the same.
    const fs::path junk = dir_.write("junk.wav", "not audio at all");
    // A file that is not audio fails inside the render, and its claimed name is gone afterwards.
    auto undecodable = render_into_session(junk, folder(deep), DropRenderOptions{}, 0, 1);
    ASSERT_FALSE(undecodable);
    EXPECT_THAT(undecodable.error().display(), ::testing::StartsWith("渲染失败："));
    EXPECT_FALSE(fs::exists(deep / "junk__0.000-1.000.wav"));
}

TEST_F(FolderRender, ANameTheFolderRefuses) {
    // The source's name fits, the output's (with the range) is too long for the file system.
    const fs::path long_name = dir_.write(std::string(240, 'a') + ".wav", test_wav::pcm16_wav(48000, 1, 48000));
    auto r = render_into_session(long_name, folder(out_), DropRenderOptions{}, 0, 0.1);
    ASSERT_FALSE(r);
    // The claim error is shown as a render failure, not as a file-system error.
    EXPECT_EQ(r.error().display(), "渲染失败：文件无法打开或读取: File name too long (os error 36)");
    // The folder was made but holds nothing.
    EXPECT_TRUE(names_in(out_).empty());
}

}  // namespace
