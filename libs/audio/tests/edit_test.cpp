/*
 * Tests the edit module: `normalize_cuts` tidies cut ranges against a duration, `crossfade_concat`
 * joins interleaved buffers with an equal-power fade, `curve_value` reads a point curve, and
 * `render_edited` renders a source through cuts, an export range and speed, pitch and volume
 * curves into a WAV. The `EditRender` fixture writes 440 Hz sine tones into a temporary directory
 * and renders each into the one `out` path, which every render overwrites and the checks read
 * back. Stderr is captured around each render test and then discarded.
 */
#include "quarn_audio/edit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "stretch_tail.hpp"
#include "wav_bytes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_audio;
using edit::CurvePoint;
using edit::EditSpec;
using edit::Range;

// With `kEdit` the written WAV holds 3 bytes per sample after a 44-byte header, which the length
// checks below rely on; output in `kFloat` is read back as 4-byte floats.
constexpr render::RenderFormat kEdit{48000, 1, 0};
constexpr render::RenderFormat kFloat{48000, 3, 0};

using test_wav::read_all;

// Against a 10 s duration: reversed ranges and ranges wholly before 0 vanish, ends clamp to 10,
// touching or contained ranges merge, the result is sorted, a negative or NaN start becomes 0, and
// ranges starting at the end or of zero length drop.
TEST(EditCuts, Normalized) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<Range> cuts;
        std::vector<Range> want;
    };
    const Case cases[] = {
        {{{2, 1}, {-5, -1}}, {}},
        {{{3, 1000}}, {{3, 10}}},
        {{{1, 2}, {2, 3}}, {{1, 3}}},
        {{{5, 6}, {1, 2}, {1.5, 1.8}}, {{1, 2}, {5, 6}}},
        {{{-1, 0.5}, {nan, 1}}, {{0, 1}}},
        {{{10, 12}, {4, 4}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(edit::normalize_cuts(c.cuts, 10.0), c.want);
}

// The fade gains come from cos over d + 1 steps, so the fade's frames never reach a full 0 or 1
// gain on either side.
TEST(EditCrossfade, EqualPowerJoin) {
    const float g = static_cast<float>(std::cos(std::numbers::pi / 4));
    // d = 1: both gains are cos 45°.
    auto one = edit::crossfade_concat(std::vector<float>{1, 1}, std::vector<float>{2, 2}, 1, 1);
    EXPECT_EQ(one, (std::vector<float>{1, 1 * g + 2 * g, 2}));

    // Stereo, d = 2: len(a) + len(b) − d × c samples.
    const std::vector<float> a{1, 1, 1, 1, 1, 1};
    // `a` holds 3 stereo frames and `b` holds 4, so fading 2 frames leaves 6 + 8 − 2 × 2 = 10
    // samples.
    const std::vector<float> b{0, 0, 0, 0, 0, 0, 0, 0};
    auto two = edit::crossfade_concat(a, b, 2, 2);
    ASSERT_EQ(two.size(), 10u);
    // `b` is silent, so these samples show `a`'s fading gain alone at steps 1 and 2 of 3.
    EXPECT_EQ(two[2], static_cast<float>(std::cos(1.0 / 3 * std::numbers::pi / 2)));
    EXPECT_EQ(two[4], static_cast<float>(std::cos(2.0 / 3 * std::numbers::pi / 2)));

    // The crossfade is limited to the shorter buffer; no crossfade appends; empty sides copy.
    EXPECT_EQ(edit::crossfade_concat(a, std::vector<float>{0, 0}, 2, 100).size(), 6u);
    EXPECT_EQ(edit::crossfade_concat(a, b, 2, 0).size(), 14u);
    EXPECT_EQ(edit::crossfade_concat({}, b, 2, 5), b);
    EXPECT_EQ(edit::crossfade_concat(a, {}, 2, 5), a);
}

// Between points the value is linear; outside them it holds the nearest end value; with no points
// it is 1.0.
TEST(EditCurve, Values) {
    const std::vector<CurvePoint> ramp{{0, 1}, {1, 3}};
    const std::vector<CurvePoint> single{{0.3, 0.7f}};
    // No neighbouring pair encloses a point between two positions that are not numbers.
    const std::vector<CurvePoint> unordered{{0.1, 2}, {std::nan(""), 4}, {0.9, 5}};
    struct Case {
        const std::vector<CurvePoint>* points;
        double x;
        float want;
    };
    const std::vector<CurvePoint> none;
    // In `unordered`, 0.5 falls between 0.1 and NaN, so the default 1.0 comes back; 0.95 lies past
    // the last point and takes its 5.
    const Case cases[] = {{&ramp, 0.5, 2.0f},       {&ramp, 1.5, 3.0f},     {&ramp, -1, 1.0f},
                          {&single, 0.0, 0.7f},     {&single, 0.9, 0.7f},   {&none, 0.5, 1.0f},
                          {&unordered, 0.5, 1.0f}, {&unordered, 0.95, 5.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_FLOAT_EQ(edit::curve_value(*c.points, c.x), c.want);
    }
}

class EditRender : public ::testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStderr(); }
    void TearDown() override { testing::internal::GetCapturedStderr(); }

    // Frame count is rounded, so 0.1 s at 48000 Hz is exactly 4800 frames.
    fs::path tone(const std::string& name, std::uint32_t rate, unsigned channels, double secs) {
        const auto frames = static_cast<std::size_t>(std::llround(secs * rate));
        return dir.write(name, test_wav::float_wav(rate, channels, frames, [rate](std::size_t i, unsigned) {
            return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
        }));
    }
    // Every render goes to `out` with no progress hook; the cancel flag is optional.
    render::RenderResult<render::RenderSummary> run(const fs::path& src, const EditSpec& spec,
                                                    render::RenderFormat f = kEdit,
                                                    const render::CancelFlag* cancel = nullptr) {
        return edit::render_edited(src, out, spec, f, std::nullopt, cancel);
    }

    test_wav::TempDir dir;
    fs::path out = dir.path() / "out.wav";
};

TEST_F(EditRender, LengthsOfCutsExportRangesAndSpeed) {
    const auto three = tone("three.wav", 44100, 2, 3.0);
    const auto two = tone("two.wav", 48000, 1, 2.0);
    const auto tenth = tone("tenth.wav", 48000, 1, 0.1);
    auto spec = [](std::vector<Range> cuts, std::optional<Range> range = std::nullopt,
                   std::vector<CurvePoint> speed = {}, std::vector<CurvePoint> pitch = {}, bool linked = true) {
        EditSpec s;
        s.cuts = std::move(cuts);
        s.export_range = range;
        s.speed_curve = std::move(speed);
        s.pitch_curve = std::move(pitch);
        s.linked = linked;
        return s;
    };
    struct Case {
        const char* what;
        fs::path src;
        EditSpec spec;
        std::uint64_t frames;
    };
    // Every output is at 48000 Hz, so 3 s at 44100 Hz becomes 144000 frames. Keeping [0, 1) and
    // [2, 3) gives 96000 frames less 960 (20 ms) where the two pieces meet; the reversed second
    // cut adds nothing. A cut from −1 to 1 leaves 2 s with no join. A kept first range of 1e-6 s
    // is under one frame and leaves exactly 48000, with no join shortening.
    const Case cases[] = {
        {"no edit", three, spec({}), 144000},
        {"two one-second ranges", three, spec({{1, 2}, {2.5, 2.0}}), 96000 - 960},
        {"a cut at the start", three, spec({{-1, 1}}), 96000},
        {"empty export range ignored", two, spec({}, Range{1, 0.5}), 96000},
        {"export range past the end", two, spec({}, Range{0.5, 100}), 72000},
        {"export range outside", two, spec({}, Range{5, 6}), 96000},
        {"speed 1.0005 is unity", two, spec({}, {}, {{0, 1.0005f}, {1, 1.0005f}}), 96000},
        {"linked pitch is ignored", two, spec({}, {}, {}, {{0, 2}}), 96000},
        {"linked speed 2 halves", two, spec({}, {}, {{0, 2}, {1, 2}}), 48000},
        {"independent speed 2", two, spec({}, {}, {{0, 2}}, {{0, 1.5f}}, false), 48000},
        {"first range below one frame", two, spec({{0.000001, 1}}), 48000},
        // Speeds and pitches that mean nothing count as 1.0, not as a 1000-fold stretch.
        {"speed 0", tenth, spec({}, {}, {{0, 0}}), 4800},
        {"speed 0.001", tenth, spec({}, {}, {{0, 0.001}, {1, 0.001}}), 4800},
        {"independent speed -1, pitch 0", tenth, spec({}, {}, {{0, -1}}, {{0, 0}}, false), 4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = run(c.src, c.spec);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->frames, c.frames);
        EXPECT_EQ(got->sample_rate, 48000u);
        // 44 header bytes plus 3 bytes per sample check that the file agrees with the reported
        // frame count.
        EXPECT_EQ(read_all(out).size(), 44 + c.frames * got->channels * 3);
    }
    // The range ends one frame short of 1 s, so 47999 frames at speed 2 give 23999.5, rounded up
    // to 24000.
    auto odd = spec({}, Range{0, 1.0 - 1.0 / 48000}, {{0, 2}});  // 47999 frames
    auto got = run(two, odd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frames, 24000u);  // ⌈47999 ÷ 2⌉
    auto stereo = run(three, spec({}));
    EXPECT_EQ(stereo->channels, 2);
    EXPECT_EQ(stereo->source_channels, 2);
    EXPECT_EQ(stereo->source_rate, 44100u);
}

TEST_F(EditRender, VolumeCurveScalesByBlock) {
    const auto src = tone("t.wav", 48000, 1, 0.1);
    EditSpec plain;
    ASSERT_TRUE(run(src, plain, kFloat));
    const std::string before = read_all(out);
    EditSpec half;
    half.volume_curve = {{0, 0.5f}};
    auto got = run(src, half, kFloat);
    ASSERT_TRUE(got);
    const std::string after = read_all(out);
    ASSERT_EQ(after.size(), before.size());
    // The level over the middle halves (the stretcher may shift the signal by a sample or two).
    auto rms = [](const std::string& bytes) {
        double sum = 0;
        const std::size_t n = (bytes.size() - 44) / 4;
        for (std::size_t i = n / 4; i < n * 3 / 4; ++i) {
            float v;
            std::memcpy(&v, bytes.data() + 44 + 4 * i, 4);
            sum += double(v) * v;
        }
        // The divisor n / 2 matches the count of samples the loop sums.
        return std::sqrt(sum / double(n / 2));
    };
    EXPECT_NEAR(rms(after) / rms(before), 0.5, 0.01);
}

TEST_F(EditRender, IndependentPitchCurveKeepsTheSoundToItsLastFrame) {
    // Speed and pitch are set apart (`linked` false), so the pitch curve takes effect; `whole`
    // checks that the sound lasts to the last reported frame.
    for (const auto& c : stretch_tail::kCases) {
        SCOPED_TRACE(testing::Message() << c.secs << " s at speed " << c.speed << ", pitch " << c.pitch);
        const auto src = dir.write("tone.wav", stretch_tail::sine_wav(c, 48000));
        EditSpec spec;
        spec.speed_curve = {{0, c.speed}, {1, c.speed}};
        spec.pitch_curve = {{0, c.pitch}, {1, c.pitch}};
        spec.linked = false;
        auto got = run(src, spec, kFloat);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->frames, c.out_frames(48000));
        const std::string bytes = read_all(out);
        std::vector<float> s((bytes.size() - 44) / 4);
        std::memcpy(s.data(), bytes.data() + 44, s.size() * 4);
        EXPECT_TRUE(stretch_tail::whole(s, c.out_frames(48000), 0));
    }
}

TEST_F(EditRender, Failures) {
    const auto src = tone("t.wav", 48000, 1, 1.0);
    EditSpec all;
    // The two cuts merge into [0, 1], covering the whole 1 s source.
    all.cuts = {{0, 0.6}, {0.5, 5}};
    auto got = run(src, all);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "选区为空（出点=入点）");

    got = run(test_wav::fixture("noxing.mp3"), EditSpec{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "元数据探测失败: 无法确定素材时长");

    // The parent directory does not exist, so opening the destination fails with an I/O error.
    got = edit::render_edited(src, dir.path() / "no" / "x.wav", EditSpec{}, kEdit, std::nullopt, nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "文件无法打开或读取: No such file or directory (os error 2)");

    // A cancel at entry or while it works leaves an existing destination as it was.
    test_wav::TempDir own;
    const auto dst = own.write("keep.wav", "mine");
    // A flag already set cancels before any step runs, and the existing "mine" file must stay
    // unchanged.
    render::CancelFlag set{true};
    got = edit::render_edited(src, dst, EditSpec{}, kEdit, std::nullopt, &set);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "渲染被取消");
    // The progress hook sets the flag at a chosen step, however fast the machine is: step 1 is
    // the entry, 2 and 3 the two kept ranges, then the blocks of the stretch.
    EditSpec slow;
    slow.speed_curve = {{0, 0.5}};
    slow.cuts = {{0.3, 0.4}};
    // Step 3 cancels during the second kept range, 4 at the first stretch block, 20 deep in the
    // stretch; `steps == at` shows the render stops at the first hook after the flag is set.
    for (int at : {3, 4, 20}) {
        SCOPED_TRACE(at);
        render::CancelFlag later{false};
        int steps = 0;
        got = edit::render_edited(src, dst, slow, kEdit, std::nullopt, &later, [&] {
            if (++steps == at) later.store(true);
        });
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is<render::RenderError::Cancelled>());
        EXPECT_EQ(steps, at);
        EXPECT_EQ(read_all(dst), "mine");
    }
    // Only `keep.wav` remains, so a cancelled render leaves no partial or temporary file beside
    // the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(own.path()), fs::directory_iterator()), 1);
}

}  // namespace
