// The edit description argument and the two edit commands through the dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_edit.hpp"
#include "corvane_desktop/edit_spec_arg.hpp"
#include "quarn_audio/wav.hpp"
#include "test_support.hpp"
#include "wav_bytes.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::ArgTraits;
using corvane_desktop::EditSpecDto;

// Parses text into a request value, then runs the EditSpecDto conversion. On failure it records
// the error and returns a default DTO so the test can go on.
EditSpecDto parse_ok(const char* text) {
    auto got = ArgTraits<EditSpecDto>::from_json(corvane_desktop::request::parse(text).value());
    EXPECT_TRUE(got) << text << ": " << got.error();
    return got ? *got : EditSpecDto{};
}

// The object form accepts curve points either as {"t","value"} in any key order or as [t, value]
// pairs, and ignores unknown keys such as "other".
TEST(EditSpecArg, ObjectAndArrayForms) {
    auto full = parse_ok(R"({"cuts":[[1,2],[3.5,4]],"speedCurve":[{"t":0,"value":2},[1,0.5]],
        "pitchCurve":[[0.5,1.5]],"volumeCurve":[{"value":0.25,"t":1}],"crossfadeSec":0.1,
        "exportRange":[0.5,3],"other":true})");
    EXPECT_EQ(full.cuts, (std::vector<std::pair<double, double>>{{1, 2}, {3.5, 4}}));
    ASSERT_EQ(full.speed_curve.size(), 2u);
    EXPECT_EQ(full.speed_curve[1].t, 1.0);
    EXPECT_EQ(full.speed_curve[1].value, 0.5f);
    EXPECT_EQ(full.volume_curve[0].value, 0.25f);
    EXPECT_EQ(full.crossfade_sec, 0.1);
    EXPECT_EQ(full.export_range, (std::pair<double, double>{0.5, 3}));

    // into_spec fills the defaults: crossfade 0.02, linked true, and no export range when it is
    // null.
    auto spec = parse_ok(R"({"pitchCurve":[[0.5,1.5]],"exportRange":null})").into_spec();
    EXPECT_TRUE(spec.cuts.empty());
    EXPECT_EQ(spec.crossfade_sec, 0.02);
    EXPECT_FALSE(spec.export_range);
    EXPECT_TRUE(spec.linked);
    EXPECT_EQ(spec.pitch_curve[0].value, 1.5f);

    // The array form is positional: cuts, speed, pitch, volume, crossfade, export range. An
    // omitted crossfade still defaults to 0.02, and the 0 at index 4 sits in the crossfade slot.
    auto array = parse_ok(R"([[[0,1]],[],[],[[0,0.5]]])");
    EXPECT_EQ(array.cuts.size(), 1u);
    EXPECT_EQ(array.volume_curve[0].value, 0.5f);
    EXPECT_EQ(array.crossfade_sec, 0.02);
    EXPECT_EQ(parse_ok(R"([[],[],[],[],0,[1,2]])").export_range, (std::pair<double, double>{1, 2}));
    // Values stay as given, so that 0.001 is still not above the speed limit.
    EXPECT_EQ(parse_ok(R"({"speedCurve":[[0,0.001]]})").speed_curve[0].value, 0.001);
}

// Each refusal's message is compared verbatim, so a change in wording breaks these cases. Seven
// array elements is one too many.
TEST(EditSpecArg, Refusals) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"speedCurve":[{"t":0}]})", "missing field `value`"},
        {R"({"speedCurve":[{"value":1}]})", "missing field `t`"},
        {R"({"speedCurve":[{"t":0,"t":1,"value":1}]})", "duplicate field `t`"},
        {R"({"cuts":[],"cuts":[]})", "duplicate field `cuts`"},
        {R"({"cuts":[[1,2,3]]})", "invalid length 3, expected a tuple of size 2"},
        {R"({"exportRange":[1]})", "invalid length 1, expected a tuple of size 2"},
        {R"({"crossfadeSec":"x"})", "invalid type: string \"x\", expected f64"},
        {R"({"cuts":{}})", "invalid type: map, expected a sequence"},
        {R"({"volumeCurve":[[1]]})", "invalid length 1, expected struct EditCurvePointDto with 2 elements"},
        {R"({"volumeCurve":[true]})", "invalid type: boolean `true`, expected struct EditCurvePointDto"},
        {R"([[],[],[],[],0,null,1])", "invalid length 7, expected fewer elements in array"},
        {R"("cuts")", "invalid type: string \"cuts\", expected struct EditSpecDto"},
    };
    for (const Case& c : cases) {
        auto got = ArgTraits<EditSpecDto>::from_json(corvane_desktop::request::parse(c.json).value());
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error(), c.error) << c.json;
    }
}

// preview_window clamps seek into [0, preview] and adds a 0.05 s tail. Seek -3 gives start 0 and
// length 10.05. Seek 12 gives start 10 and length 0.05. A window of 0 or below means no window. A
// window of 2 at seek 9.99 is cut to the 0.01 s left plus the tail, 0.06. EXPECT_NEAR absorbs
// rounding.
TEST(PlayEditedWindow, StartAndLength) {
    using corvane_desktop::commands::preview_window;
    struct Case {
        double preview, seek;
        std::optional<double> window;
        double start, length;
    };
    const Case cases[] = {
        {10, -3, std::nullopt, 0, 10.05},
        {10, 12, std::nullopt, 10, 0.05},
        {10, 0, 2.0, 0, 2},
        {10, 0, 0.0, 0, 10.05},
        {10, 9.99, 2.0, 9.99, 0.06},
        {10, 4, -1.0, 4, 6.05},
    };
    for (const Case& c : cases) {
        auto w = preview_window(c.preview, c.seek, c.window);
        EXPECT_DOUBLE_EQ(w.start, c.start) << c.seek;
        EXPECT_NEAR(w.length, c.length, 1e-12) << c.seek;
    }
}

// The writer is built for 2 channels and fed 1. catch_panic turns the panic into an error carrying
// the channel-mismatch message. Stderr is captured so the panic output stays out of the test log.
TEST(EditWriterFault, FailsOnlyTheTask) {
    test_wav::TempDir dir;
    const int fd = ::open((dir.path() / "x.wav").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    testing::internal::CaptureStderr();
    auto w = quarn_audio::wav::WavWriter::new_with_bext(fd, 48000, 2, 0, std::nullopt);
    auto failed = corvane_desktop::catch_panic([&] { (void)w->write_samples_interleaved(std::vector<float>(4), 1); });
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message_text(), "声道数不匹配：构造时 2，写入时 1（会造成声道错位）");
}

// Each test gets a 2 s stereo float tone at 44100 Hz (88200 frames) under a registered volume V,
// plus an output folder.
class EditCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        mount_ = home_ / "mnt";
        fs::create_directories(mount_ / "sfx");
        const std::string tone = test_wav::float_wav(44100, 2, 88200, [](std::size_t i, unsigned) {
            return 0.4f * static_cast<float>(std::sin(static_cast<double>(i) * 0.06));
        });
        write_file(mount_ / "sfx/boom.wav", tone);
        // The harness is created after the file exists and reset before TempHome tears the home
        // down.
        h_.emplace(data_dir());
        ASSERT_TRUE(h_->repo()->upsert_volume(quarn_core::Volume{"V", "Lib", mount_.string(), true, 1}));
        target_ = home_ / "out";
        fs::create_directories(target_);
    }
    void TearDown() override {
        h_.reset();
        TempHome::TearDown();
    }
    // Keys in extra override the base request.
    Json args(Json edit, Json extra) {
        Json a{{"volumeUuid", "V"}, {"relPath", "sfx/boom.wav"}, {"edit", std::move(edit)}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }

    fs::path mount_, target_;
    std::optional<Harness> h_;
};

// Output is 48000 Hz, 24-bit stereo after a 44-byte header, so 2 s is 96000 frames. Cutting
// 0.5–1.0 removes 24000 frames, and the 0.02 s crossfade takes 960 more.
TEST_F(EditCommands, RenderEditedClip) {
    testing::internal::CaptureStderr();
    const Json target{{"targetDir", target_.string()}};
    auto got = h_->call("render_edited_clip", args({{"cuts", {{0.5, 1.0}}}}, target));
    ASSERT_TRUE(got) << got.error();
    const fs::path written = target_ / "boom_edited.wav";
    EXPECT_EQ(*got, Json(written.string()));
    const auto first = fs::file_size(written);
    EXPECT_EQ(first, 44u + (96000 - 24000 - 960) * 2 * 3);

    // Overwritten the next time; an edit that keeps nothing leaves it as it was.
    ASSERT_TRUE(h_->call("render_edited_clip", args(Json::object(), target)));
    EXPECT_EQ(fs::file_size(written), 44u + 96000 * 2 * 3);
    // Speeds that mean nothing count as 1.0 rather than stretching 1000-fold.
    for (double speed : {0.0, 0.001, -1.0}) {
        ASSERT_TRUE(h_->call("render_edited_clip", args({{"speedCurve", {{0, speed}}}}, target))) << speed;
        EXPECT_EQ(fs::file_size(written), 44u + 96000 * 2 * 3) << speed;
    }
    // A cut over the whole clip is refused. The earlier file keeps its size, and the folder holds
    // only that file.
    auto empty = h_->call("render_edited_clip", args({{"cuts", {{0, 5}}}}, target));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "选区为空（出点=入点）");
    EXPECT_EQ(fs::file_size(written), 44u + 96000 * 2 * 3);
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(target_), {}), ::testing::ElementsAre(written));

    // A missing target folder and an unregistered volume are refused with their own messages.
    auto no_dir = h_->call("render_edited_clip", args(Json::object(), {{"targetDir", "/nonexistent/x"}}));
    EXPECT_EQ(no_dir.error(), "目标目录不存在：/nonexistent/x");
    Json unknown = args(Json::object(), target);
    unknown["volumeUuid"] = "Z";
    EXPECT_EQ(h_->call("render_edited_clip", unknown).error(), "not found: 卷未注册：Z");
    testing::internal::GetCapturedStderr();
}

// Cut 1.0–1.5 with speed 2 returns (96000 − 24000 − 960) / 48000 seconds. The speed curve is
// ignored in the preview.
TEST_F(EditCommands, PlayEdited) {
    testing::internal::CaptureStderr();
    auto got = h_->call("play_edited", args({{"cuts", {{1.0, 1.5}}}, {"speedCurve", {{0, 2}}}},
                                            {{"seekSec", 0}, {"windowSec", nullptr}}));
    ASSERT_TRUE(got) << got.error();
    // Curves are left out of the preview: only the cut and its crossfade shorten it.
    EXPECT_DOUBLE_EQ(got->get<double>(), (96000.0 - 24000 - 960) / 48000);
    // A second preview replaces the single preview file in preview-tmp, which holds the whole
    // render whatever the seek.
    ASSERT_TRUE(h_->call("play_edited", args(Json::object(), {{"seekSec", 1}})));
    const fs::path folder = data_dir() / "preview-tmp";
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(folder), {}),
                ::testing::ElementsAre(folder / "waveedit-preview.wav"));
    EXPECT_EQ(fs::file_size(folder / "waveedit-preview.wav"), 44u + 96000 * 2 * 3);
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace corvane_test
