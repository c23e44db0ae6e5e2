// Rendering edits as a new user would: the real program on files made by sox (one headless
// run for the renders into a folder, the `call` front door for the preview), the results
// read back with ffprobe and compared with sox's own resampling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headless_session.hpp"
#include "test_support.hpp"
#include "tool_run.hpp"

namespace corvane_test {
namespace {

// Converts a WAV to raw 32-bit floats with sox and reads them back. Any `effects` go after the
// output path, which is where sox takes its effects. The byte count is divided by 4, so a trailing
// partial sample is dropped, and the bytes are copied straight into host floats.
std::vector<float> raw_floats(const fs::path& wav, const fs::path& raw, std::vector<std::string> effects = {}) {
    std::vector<std::string> args{"sox", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", raw.string()};
    args.insert(args.end(), effects.begin(), effects.end());
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    EXPECT_TRUE(tool(args));
    const std::string bytes = read_file(raw);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Each test gets its own home containing a sox-made two-tone clip: 3 s, 44.1 kHz, stereo, 16-bit.
// The clip sits on a volume registered as "V", which `args()` names through `volumeUuid`.
class EditProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        const fs::path mount = home_ / "mnt";
        fs::create_directories(mount / "sfx");
        boom_ = mount / "sfx/boom.wav";
        ASSERT_TRUE(tool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", boom_.string(), "synth", "3", "sine",
                          "440", "sine", "660", "vol", "0.5"}));
        fs::create_directories(data_dir());
        // The catalogue is written before the program starts, so the program finds the volume
        // already there; `.value()` throws if the database cannot be opened.
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"V", "Lib", mount.string(), true, 1}));
        out_ = home_ / "renders";
        fs::create_directories(out_);
    }

    // Keys in `extra` overwrite the base keys of the same name.
    static Json args(const Json& edit, const Json& extra) {
        Json a{{"volumeUuid", "V"}, {"relPath", "sfx/boom.wav"}, {"edit", edit}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }

    // As the expectations show, this yields [codec, sample rate as a string, channels, frame
    // count].
    Json probe(const fs::path& file) { return probe_stream(file); }

    fs::path boom_, out_;
};

TEST_F(EditProgram, RendersEditsIntoTheChosenFolder) {
    // Every render of boom.wav gets this one name, so each case overwrites the previous file.
    const fs::path written = out_ / "boom_edited.wav";
    const Json target{{"targetDir", out_.string()}};
    struct Case {
        const char* what;
        Json edit;
        int frames;
    };
    // Expected frames at 48 kHz. Cutting 1–2 s leaves 2 s (96000) less 960 frames (20 ms) of
    // crossfade overlap. The two edge cuts with crossfade 0 leave exactly 2 s. The 0.5–1.5 s range
    // is 48000. Speed 2 over the whole 3 s gives 1.5 s, which is 72000.
    const Case cases[] = {
        {"cut", {{"cuts", {{1, 2}}}}, 96000 - 960},
        {"two cuts without crossfade, as an array",
         Json::array({{{0, 0.5}, {2.5, 3}}, Json::array(), Json::array(), Json::array(), 0}), 96000},
        {"export range", {{"exportRange", {0.5, 1.5}}}, 48000},
        {"speed curve", {{"speedCurve", {{0, 2}, {1, 2}}}}, 72000},
    };
    // A single headless session serves every render in this test, and `finish()` at the end
    // collects its exit status.
    HeadlessSession s(home_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(s.ok("render_edited_clip", args(c.edit, target)), Json(written.string()));
        EXPECT_EQ(probe(written), Json::array({"pcm_s24le", "48000", 2, c.frames}));
    }

    // Unedited, the content is the source resampled as sox itself does it.
    ASSERT_EQ(s.ok("render_edited_clip", args(Json::object(), target)), Json(written.string()));
    // Our 24-bit render and sox's own `rate 48000` of the 16-bit source are both read as floats,
    // so their sizes must match before they are compared sample by sample.
    const auto ours = raw_floats(written, home_ / "ours.raw");
    const auto theirs = raw_floats(boom_, home_ / "sox.raw", {"rate", "48000"});
    ASSERT_EQ(ours.size(), theirs.size());
    float worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - theirs[i]));
    EXPECT_LT(worst, 5e-4f);

    // Errors leave the file as it was.
    const std::string before = read_file(written);
    // Cutting 0–3 s removes the whole clip, which must be refused without touching the earlier
    // render.
    EXPECT_THAT(s.err("render_edited_clip", args({{"cuts", {{0, 3}}}}, target)),
                ::testing::HasSubstr("选区为空（出点=入点）"));
    EXPECT_EQ(read_file(written), before);
    // A speed-curve point without `value` fails while the arguments are decoded.
    EXPECT_THAT(s.err("render_edited_clip", args({{"speedCurve", {{{"t", 0}}}}}, target)),
                ::testing::HasSubstr("missing field `value`"));
    EXPECT_EQ(read_file(written), before);
    // After the failures the folder still holds only the one render, so errors leave no scratch
    // files behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

TEST_F(EditProgram, PlaysThePreview) {
    // The preview goes through the one-shot `call` door, and stdout carries the edited length in
    // seconds: (96000 − 960) / 48000 = 1.98. The seek and window values do not shorten either the
    // printed length or the file.
    auto r = run_program({"call", "play_edited", args({{"cuts", {{1, 2}}}}, {{"seekSec", 0.5}, {"windowSec", 1}}).dump()},
                         home_);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_DOUBLE_EQ(std::stod(r.out), (96000.0 - 960) / 48000);
    // The preview file is the only entry in the data folder's preview-tmp, and it holds the whole
    // edited clip.
    const fs::path folder = data_dir() / "preview-tmp";
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(folder), {}),
                ::testing::ElementsAre(folder / "waveedit-preview.wav"));
    EXPECT_EQ(probe(folder / "waveedit-preview.wav"), Json::array({"pcm_s24le", "48000", 2, 96000 - 960}));
}

}  // namespace
}  // namespace corvane_test
