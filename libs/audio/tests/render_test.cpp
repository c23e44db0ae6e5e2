/*
 * Tests that render a time selection of a source file into a new WAV, and checks the result
 * against sox, against the fixed byte offsets of the bext chunk, and against the frame counts,
 * fades, channel layouts and stretches expected. The `Render` fixture owns a temporary folder,
 * writes its sources there and mutes stderr for each test. Its `selection` helper reorders the
 * arguments of `render_selection` so each test names only what it changes.
 * `RenderKeepsDestination` puts a file at the destination first and checks that a cancelled or
 * failed render leaves that file and the folder as they were.
 */
#include "quarn_audio/render.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <numbers>

#include "stretch_tail.hpp"
#include "wav_bytes.hpp"

// Handed to posix_spawnp so the child process runs with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quarn_audio::render;
using test_wav::TempDir;

using test_wav::read_all;

// The float samples of a file this writer made as 32-bit float without bext.
std::vector<float> float_samples(const fs::path& p) {
    const std::string bytes = read_all(p);
    // Skips the 44-byte header of a plain float file and reads the rest as 4-byte floats: a
    // 38444-byte file gives (38444 − 44) / 4 = 9600 samples. Only files laid out that way read
    // correctly.
    std::vector<float> out((bytes.size() - 44) / 4);
    std::memcpy(out.data(), bytes.data() + 44, out.size() * 4);
    return out;
}

// Only the file itself in the folder: no temporary file left beside it.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Sorted so a comparison with a sorted expected list does not depend on the order the
    // directory lists its entries.
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a program found on PATH and waits for it. It returns true only if the program started and
// exited normally with status 0, so a program that cannot be found or is killed by a signal counts
// as a failure.
bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

float sine(std::size_t i, double freq, double rate) {
    // A sine at half of full scale; frame i of a 440 Hz tone at 48000 Hz is
    // 0.5·sin(2π·440·i/48000).
    return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
}

// Fields in order: rate 48000, format 3, channel mode 0. Format 3 gives the 32-bit floats that
// `float_samples` reads, and mode 0 keeps the source's channel count, as ChannelModes shows.
constexpr RenderFormat kFloat48{48000, 3, 0};
// Default settings; the tests use them as the no-stretch case.
constexpr StretchSettings kUnity{};

class Render : public ::testing::Test {
protected:
    // Captures the writer's output so it stays out of the test log; TearDown takes it back and
    // discards it, so each SetUp needs its matching TearDown.
    void SetUp() override { testing::internal::CaptureStderr(); }  // the writer's header lines
    void TearDown() override { testing::internal::GetCapturedStderr(); }

    fs::path constant_wav(const std::string& name, std::uint32_t rate, unsigned channels, std::size_t frames,
                          float value = 0.5f) {
        // Channel c holds value·(c+1)/2 throughout: with the default 0.5, channel 0 holds 0.25 and
        // channel 5 of a six-channel file holds 1.5. Every frame is the same, so any frame a
        // render leaves unchanged equals the middle frame.
        return dir.write(name, test_wav::float_wav(rate, channels, frames, [value](std::size_t, unsigned c) {
            return value * static_cast<float>(c + 1) / 8.0f * 4.0f;
        }));
    }

    RenderResult<RenderSummary> selection(const fs::path& src, const fs::path& dst, RenderFormat f, double in,
                                          double out, double fade = 0.0, StretchSettings st = kUnity,
                                          bool reverse = false, const CancelFlag* cancel = nullptr) {
        // Passes no BWF metadata. render_selection takes metadata, cancel flag, stretch and
        // reverse in that order, which differs from this helper's order.
        return render_selection(src, dst, f, in, out, fade, std::nullopt, cancel, st, reverse);
    }

    TempDir dir;
};

TEST_F(Render, ReversedSelectionMatchesSox) {
    // 16-bit samples: exact in sox's 32-bit integer path and in our floats alike.
    const auto src = dir.write("in.wav", test_wav::pcm16_wav(44100, 2, 22050));
    // Rate 0 keeps the source rate. The range 0 to 0.5 s of a 44100 Hz file of 22050 frames is the
    // whole file, so reversing the whole file with sox gives the reference.
    auto got = selection(src, dir.path() / "ours.wav", RenderFormat{0, 3, 0}, 0.0, 0.5, 0.0, kUnity, true);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->sample_rate, 44100u);
    EXPECT_EQ(got->frames, 22050u);
    // sox writes raw 32-bit floats with no header, which can be compared sample by sample with
    // ours. The assertion fails if sox cannot be run.
    ASSERT_TRUE(run({"sox", src.string(), "-t", "raw", "-e", "floating-point", "-b", "32",
                     (dir.path() / "sox.raw").string(), "reverse"}));
    const std::string raw = read_all(dir.path() / "sox.raw");
    std::vector<float> want(raw.size() / 4);
    std::memcpy(want.data(), raw.data(), raw.size());
    // Exact equality: 16-bit input leaves no rounding difference between the two.
    EXPECT_EQ(float_samples(dir.path() / "ours.wav"), want);
}

TEST_F(Render, BextIsWrittenAtItsOffsets) {
    const auto src = constant_wav("in.wav", 48000, 1, 4800);
    BwfMetadata m{"desc", "Corvane", "ref", "2026-12-13", "10:00:00", 48000};
    // Format 0 writes 2-byte samples, as the size check below confirms.
    auto got = render_selection(src, dir.path() / "b.wav", RenderFormat{48000, 0, 0}, 0, 0.1, 0, m, nullptr, kUnity,
                                false);
    ASSERT_TRUE(got);
    const std::string b = read_all(dir.path() / "b.wav");
    // The bext chunk starts right after the 36 bytes of RIFF header and fmt chunk. Its fields sit
    // at fixed offsets: description at 44, originator at 300, date at 364, and the last number at
    // 382.
    EXPECT_EQ(b.substr(36, 4), "bext");
    EXPECT_EQ(b.substr(44, 5), std::string("desc\0", 5));
    EXPECT_EQ(b.substr(300, 8), std::string("Corvane\0", 8));
    EXPECT_EQ(b.substr(364, 10), "2026-12-13");
    EXPECT_EQ(b.substr(382, 3), std::string("\x80\xBB\x00", 3));
    // The data chunk's 8-byte header begins at 646, so 654 bytes of header plus 4800 frames × 2
    // bytes give the file size.
    EXPECT_EQ(b.substr(646, 4), "data");
    EXPECT_EQ(b.size(), 654u + 4800 * 2);
}

TEST_F(Render, PointsAndRanges) {
    // 144000 frames at 48000 Hz is 3 s.
    const auto src = constant_wav("three.wav", 48000, 1, 144000);  // 3 s
    struct Case {
        double in, out;
        std::string error;   // empty: renders
        std::uint64_t frames;
    };
    // Error texts are matched word for word, times included to three decimals. An in point at or
    // past the end fails, and an out point no later than the in point fails. −1 clamps to 0, so 0
    // to 0.5 s gives 24000 frames. An out point past the end clamps to 3 s, so 2 to 3 s gives
    // 48000 frames. 10 µs is less than one frame and fails as having no audio.
    const Case cases[] = {
        {3.0, 4.0, "入点 3.000s 超出素材时长 3.000s", 0},
        {1.0, 1.0, "出点 1.000s 必须晚于入点 1.000s", 0},
        {2.5, 0.5, "出点 0.500s 必须晚于入点 2.500s", 0},
        {-1.0, 0.5, "", 24000},  // a negative in point renders from 0
        {2.0, 10.0, "", 48000},  // up to the end of the file
        {1.0, 1.00001, "素材没有可解码的音频", 0},  // less than one frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " .. " << c.out);
        auto got = selection(src, dir.path() / "o.wav", kFloat48, c.in, c.out);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got->frames, c.frames);
            // Duration is frames ÷ output rate: 24000 frames give 0.5 s.
            EXPECT_DOUBLE_EQ(got->duration_sec, static_cast<double>(c.frames) / 48000.0);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().display(), c.error);
        }
    }
}

TEST_F(Render, UnknownDurationRendersOutMinusIn) {
    // 0.1 s at the 48000 Hz output rate gives 4800 frames whatever the mp3's own rate of 22050 Hz.
    auto got = selection(test_wav::fixture("noxing.mp3"), dir.path() / "u.wav", kFloat48, 0.05, 0.15);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->frames, 4800u);
    EXPECT_EQ(got->source_rate, 22050u);
}

TEST_F(Render, FadesAtBothEnds) {
    const auto src = constant_wav("c.wav", 48000, 2, 4800);
    // A 5 ms fade at 48000 Hz spans 240 frames at each end. The file is stereo, so frame f starts
    // at sample 2f.
    auto got = selection(src, dir.path() / "f.wav", kFloat48, 0, 0.1, 0.005);
    ASSERT_TRUE(got);
    const auto s = float_samples(dir.path() / "f.wav");
    ASSERT_EQ(s.size(), 9600u);
    const float v0 = s[2 * 2400], v1 = s[2 * 2400 + 1];  // untouched middle
    // The fade-in runs from gain 0 on frame 0 to gain 1 on frame 239, with the gain of frame i
    // being i/(n−1) as ShortSelections shows, so frame 238 is just below the middle level.
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[2 * 239], v0);
    EXPECT_EQ(s[2 * 239 + 1], v1);
    EXPECT_LT(s[2 * 238], v0);
    // The last of the 4800 frames is silent, while frame 4560, the first frame of the fade-out,
    // still has full level.
    EXPECT_EQ(s[9598], 0.0f);
    EXPECT_EQ(s[9599], 0.0f);
    EXPECT_EQ(s[2 * (4800 - 240)], v0);

    // Reversed, the fades apply to the reversed audio.
    got = selection(src, dir.path() / "r.wav", kFloat48, 0, 0.1, 0.005, kUnity, true);
    // With reverse set, the fades apply after the reversal, so both ends are still silent.
    const auto r = float_samples(dir.path() / "r.wav");
    EXPECT_EQ(r.front(), 0.0f);
    EXPECT_EQ(r.back(), 0.0f);
}

TEST(RenderFade, ShortSelections) {
    struct Case {
        std::size_t frames;
        std::uint64_t fade;
        std::vector<float> gains;
    };
    const Case cases[] = {
        {7, 3, {0, 0.5f, 1, 1, 1, 0.5f, 0}},
        {7, 100, {0, 0.5f, 1, 1, 1, 0.5f, 0}},
        {3, 3, {1, 1, 1}},
        {8, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<float> s(c.frames, 1.0f);
        apply_fade(s, 1, c.fade);
        EXPECT_EQ(s, c.gains);
    }
    // 15 samples in 2 channels make 7 whole frames; the 15th sample belongs to no frame and keeps
    // its 9.
    std::vector<float> stereo_with_tail{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9};
    apply_fade(stereo_with_tail, 2, 3);
    EXPECT_EQ(stereo_with_tail, (std::vector<float>{0, 0, 0.5f, 0.5f, 1, 1, 1, 1, 1, 1, 0.5f, 0.5f, 0, 0, 9}));
}

TEST_F(Render, StretcherOnlyWhenAsked) {
    const auto src = dir.write("s.wav", test_wav::float_wav(48000, 1, 9600, [](std::size_t i, unsigned) {
        return sine(i, 440.0, 48000.0);
    }));
    // 9600 frames are 0.2 s, so an out point of 1 s clamps to the end. This unstretched render is
    // the reference for the loop below.
    ASSERT_TRUE(selection(src, dir.path() / "plain.wav", kFloat48, 0, 1));
    const auto plain = float_samples(dir.path() / "plain.wav");
    // Within 0.001 of unity, a linked pitch, and speeds and pitches that mean nothing (they
    // count as 1.0) leave the samples as decoded.
    const float inf = std::numeric_limits<float>::infinity();
    for (StretchSettings st : {StretchSettings{1.0005f, 1.0f, true}, StretchSettings{1.0f, 2.0f, true},
                               StretchSettings{1.0f, 1.0005f, false}, StretchSettings{0.0f, 1.0f, true},
                               StretchSettings{-1.0f, 0.0f, false},
                               StretchSettings{inf, -inf, false}}) {
        SCOPED_TRACE(testing::Message() << st.speed << " / " << st.pitch << (st.linked ? " linked" : ""));
        ASSERT_TRUE(selection(src, dir.path() / "same.wav", kFloat48, 0, 1, 0, st));
        EXPECT_EQ(float_samples(dir.path() / "same.wav"), plain);
    }
    // Linked speed 2 halves the 9600 frames to 4800.
    auto fast = selection(src, dir.path() / "fast.wav", kFloat48, 0, 1, 0, StretchSettings{2.0f, 1.0f, true});
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->frames, 4800u);
}

// Zero crossings per second over the middle of a mono signal, halved: its frequency.
double frequency(const std::vector<float>& s, double rate) {
    // Only the middle half is measured, away from both ends. A 440 Hz tone over 1 s gives 880
    // crossings, and 880 / 2 / 1 s = 440.
    const std::size_t from = s.size() / 4, to = s.size() * 3 / 4;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    return crossings / 2.0 / (static_cast<double>(to - from) / rate);
}

TEST_F(Render, IndependentSpeedAndPitch) {
    const auto src = dir.write("sine.wav", test_wav::float_wav(48000, 1, 96000, [](std::size_t i, unsigned) {
        return sine(i, 440.0, 48000.0);
    }));
    // Unlinked, speed and pitch act separately: speed 1.5 shortens 96000 frames to 64000, while
    // pitch 2 raises 440 Hz to about 880.
    auto got = selection(src, dir.path() / "sp.wav", kFloat48, 0, 2, 0, StretchSettings{1.5f, 2.0f, false});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->frames, 64000u);
    EXPECT_NEAR(frequency(float_samples(dir.path() / "sp.wav"), 48000.0), 880.0, 15.0);

    // Speed 0.5 doubles the length to 192000 frames and leaves the pitch at 440 Hz.
    got = selection(src, dir.path() / "slow.wav", kFloat48, 0, 2, 0, StretchSettings{0.5f, 1.0f, false});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frames, 192000u);
    EXPECT_NEAR(frequency(float_samples(dir.path() / "slow.wav"), 48000.0), 440.0, 10.0);
}

TEST_F(Render, IndependentStretchKeepsTheSoundToItsLastFrame) {
    // Each case overwrites the same tone.wav. The output must be round(input frames ÷ speed) long,
    // keep its level to the last frame, and end with no silent frames, because no fade is set.
    for (const auto& c : stretch_tail::kCases) {
        SCOPED_TRACE(testing::Message() << c.secs << " s at speed " << c.speed << ", pitch " << c.pitch);
        const auto src = dir.write("tone.wav", stretch_tail::sine_wav(c, 48000));
        auto got =
            selection(src, dir.path() / "tail.wav", kFloat48, 0, c.secs, 0, StretchSettings{c.speed, c.pitch, false});
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->frames, c.out_frames(48000));
        EXPECT_TRUE(stretch_tail::whole(float_samples(dir.path() / "tail.wav"), c.out_frames(48000), 0));
    }
}

TEST_F(Render, ChannelModes) {
    // 480 frames are 10 ms; an out point of 1 s clamps to them.
    const auto surround = constant_wav("51.wav", 48000, 6, 480);
    const auto mono = constant_wav("mono.wav", 48000, 1, 480);
    struct Case {
        fs::path src;
        std::uint8_t mode;
        std::uint8_t channels, source_channels;
    };
    // Modes as these cases pin them down: 0 keeps the source's channels, 1 gives two (a mono
    // source becomes stereo), 2 gives one, and 7 on a mono source keeps one.
    const Case cases[] = {{surround, 2, 1, 6}, {surround, 0, 6, 6}, {surround, 1, 2, 6}, {mono, 1, 2, 1},
                          {mono, 7, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src.filename() << " mode " << int(c.mode));
        auto got = selection(c.src, dir.path() / "m.wav", RenderFormat{48000, 3, c.mode}, 0, 1);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->channels, c.channels);
        EXPECT_EQ(got->source_channels, c.source_channels);
        EXPECT_EQ(got->frames, 480u);
        EXPECT_EQ(float_samples(dir.path() / "m.wav").size(), 480u * c.channels);
    }
}

TEST_F(Render, ErrorsOfTheSourceAndTheDestination) {
    const auto src = constant_wav("c.wav", 48000, 1, 480);
    // The missing parent folder is not created; the error is of the Io kind and its text carries
    // the OS error.
    auto missing_dir = selection(src, dir.path() / "nope" / "o.wav", kFloat48, 0, 1);
    ASSERT_FALSE(missing_dir);
    EXPECT_TRUE(missing_dir.error().is<RenderError::Io>());
    EXPECT_EQ(missing_dir.error().display(), "文件无法打开或读取: No such file or directory (os error 2)");

    // A missing source fails in the metadata probe, before any decoding; only the message prefix
    // is checked.
    auto no_source = selection(dir.path() / "absent.wav", dir.path() / "o.wav", kFloat48, 0, 1);
    ASSERT_FALSE(no_source);
    EXPECT_TRUE(no_source.error().display().starts_with("元数据探测失败: ")) << no_source.error().display();
}

// A destination that exists before a render that does not finish.
class RenderKeepsDestination : public Render {
protected:
    // The destination holds known text before the test. The source is 5 s of six channels, so the
    // render runs through many blocks and a cancel can land partway through.
    void SetUp() override {
        Render::SetUp();
        dst = dir.write("out.wav", "the user's own file");
        src = constant_wav("long.wav", 48000, 6, 48000 * 5);
    }
    void expect_untouched() {
        EXPECT_EQ(read_all(dst), "the user's own file");
        // Also checks that no temporary file is left in the folder.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"long.wav", "out.wav"}));
    }
    fs::path dst, src;
};

TEST_F(RenderKeepsDestination, OnCancel) {
    CancelFlag set{true};
    // Mode 2 folds the six channels down to one. The flag is set before the call, so the render
    // stops before it writes anything.
    auto got = selection(src, dst, RenderFormat{48000, 1, 2}, 0, 5, 0, kUnity, false, &set);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "渲染被取消");
    expect_untouched();

    // Cancelled while it works: the progress hook sets the flag at a chosen step, so the
    // render stops there however fast the machine is. The 5 s selection folds down in 235
    // blocks; at speed 1.5 as many blocks of stretching follow.
    struct Step {
        StretchSettings st;
        int at;
    };
    // Step 3 cancels during the fold-down, with and without stretching. Step 300 comes after the
    // 235 fold-down blocks, so at speed 1.5 it cancels during the stretch.
    for (auto [st, at] : {Step{kUnity, 3}, Step{StretchSettings{1.5f, 1.0f, true}, 3},
                          Step{StretchSettings{1.5f, 1.0f, true}, 300}}) {
        SCOPED_TRACE(testing::Message() << "speed " << st.speed << ", step " << at);
        CancelFlag later{false};
        int steps = 0;
        // The hook runs once per block and sets the flag on the chosen step; the flag must stop
        // the render before another step runs.
        got = render_selection(src, dst, RenderFormat{48000, 1, 2}, 0, 5, 0, std::nullopt, &later, st, false, [&] {
            if (++steps == at) later.store(true);
        });
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is<RenderError::Cancelled>());
        EXPECT_EQ(steps, at);  // no step runs after the one that saw the flag
        expect_untouched();
    }

    std::vector<float> samples(4096, 0.1f);
    CancelFlag stretch_cancel{true};
    // The stretch function checks the flag by itself, apart from any render.
    auto stretched = apply_time_stretch(samples, 1, 48000, StretchSettings{2.0f, 1.0f, true}, &stretch_cancel);
    ASSERT_FALSE(stretched);
    EXPECT_TRUE(stretched.error().is<RenderError::Cancelled>());
}

TEST_F(RenderKeepsDestination, OnFailedWrite) {
    // In a child, so the file size limit binds only the render; with SIGXFSZ ignored the
    // over-long write fails with EFBIG, even for root.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, going past the size limit makes the write fail instead of killing
        // the child.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit of 4096 bytes, far less than one second of output.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto got = selection(src, dst, RenderFormat{48000, 1, 2}, 0, 1);
        const bool io = !got && got.error().is<RenderError::Io>() &&
                        got.error().display() == "文件无法打开或读取: File too large (os error 27)";
        ::_exit(io ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits with 0 only if the render failed with exactly that Io error.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expect_untouched();
}

TEST_F(Render, ReplacesAnExistingFileWhole) {
    const auto src = constant_wav("c.wav", 48000, 1, 480);
    const auto dst = dir.write("o.wav", "old");
    // 480 float samples replace the 3-byte old file.
    ASSERT_TRUE(selection(src, dst, kFloat48, 0, 1));
    EXPECT_EQ(float_samples(dst).size(), 480u);
    // The replaced file is still writable by its owner.
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    // Only the source and the replaced file remain; no temporary file is left.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"c.wav", "o.wav"}));
}

}  // namespace
