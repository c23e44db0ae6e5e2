// Rendering into a folder through the real program's `--headless` front door; the files are
// read back with ffprobe, broadcast-wave fields included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tool_run.hpp"
#include "wav_bytes.hpp"

namespace corvane_test {
namespace {

// Each test gets a home with a generated 3 s, 44.1 kHz, stereo, 16-bit clip named with a space, on
// volume V, plus an empty output folder.
class FolderRenderProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        const fs::path mount = mounted_volume_v();
        fs::create_directories(mount / "sfx");
        write_file(mount / "sfx/Door Slam.wav", test_wav::pcm16_wav(44100, 2, 44100 * 3));
        out_ = home_ / "renders";
        fs::create_directories(out_);
    }

    // The answers of one headless run of render_clip_to_dir with each of `args`, by request id.
    std::map<int, Json> run_headless(const std::vector<Json>& args) {
        // Ids start at 1, so the answer for `args[i]` is found under key i + 1.
        std::vector<Json> requests;
        for (std::size_t i = 0; i < args.size(); ++i)
            requests.push_back(Json{{"id", i + 1}, {"cmd", "render_clip_to_dir"}, {"args", args[i]}});
        return headless_answers(home_, requests);
    }

    // The base request renders 0.5–2.25 s in stereo into `out_`; keys in `extra` replace these
    // defaults.
    Json args(Json extra) {
        Json a{{"volumeUuid", "V"},   {"relPath", "sfx/Door Slam.wav"}, {"inSec", 0.5}, {"outSec", 2.25},
               {"exportMono", false}, {"targetDir", out_.string()}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }

    // ffprobe's tags of the file; it shows the broadcast-wave description as "comment" and
    // the originator as "encoded_by".
    Json bext_tags(const fs::path& file) {
        // If ffprobe fails, the result is JSON null, and the `.value()` lookups below then fail
        // the test.
        auto text = tool({"ffprobe", "-v", "error", "-show_entries",
                          "format_tags", "-of", "json",
                          file.string()});
        if (!text) return Json(nullptr);
        return Json::parse(*text)["format"]["tags"];
    }

    fs::path out_;
};

TEST_F(FolderRenderProgram, RendersReadBackByFfprobe) {
    const std::string missing = (home_ / "nowhere").string();
    // All six requests go through one headless run; the first two are identical and so compete for
    // the same file name.
    auto answers = run_headless({
        args(Json::object()),
        args(Json::object()),
        args({{"exportMono", true}, {"speed", 20}, {"inSec", 0}, {"outSec", 1}}),
        args({{"targetDir", "  "}}),
        args({{"edit", {{"cuts", {{1, 2}}}}}}),
        args({{"targetDir", missing}}),
    });
    // The name is the stem, "__", and the range with three decimals; the same range a second time
    // gets "_2".
    const fs::path first = out_ / "Door Slam__0.500-2.250.wav";
    const fs::path second = out_ / "Door Slam__0.500-2.250_2.wav";
    const fs::path mono = out_ / "Door Slam__0.000-1.000.wav";
    // A target folder of only spaces sends the render to the data folder's render-tmp.
    const fs::path scratch = data_dir() / "render-tmp/Door Slam__0.500-2.250.wav";
    // A request with `edit` is named with an "_edited" suffix instead of the range.
    const fs::path edited = out_ / "Door Slam_edited.wav";
    // The first two run at once: each takes one of the two names.
    EXPECT_THAT((std::vector<Json>{answers[1]["ok"], answers[2]["ok"]}),
                ::testing::UnorderedElementsAre(Json(first.string()), Json(second.string())));
    const fs::path files[] = {first, second, mono, scratch, edited};
    // Ids 3 to 5 match `files[2..4]`: the mono render, the scratch render and the edited render.
    for (int id = 3; id <= 5; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(answers.contains(id));
        EXPECT_EQ(answers[id]["ok"], Json(files[id - 1].string())) << answers[id].dump();
    }
    // A folder that does not exist is refused with the path in the message, and no file is written
    // for it.
    const Json refused{{"id", 6}, {"err", "目标目录不存在：" + missing}};
    EXPECT_EQ(answers[6], refused);

    // 2.25 − 0.5 = 1.75 s, and 1.75 × 48000 = 84000 frames. The mono request's 0–1 s range at
    // speed 20 comes out at 6000 frames.
    EXPECT_EQ(probe_stream(first), Json::array({"pcm_s24le", "48000", 2, 84000}));
    EXPECT_EQ(probe_stream(second), Json::array({"pcm_s24le", "48000", 2, 84000}));
    EXPECT_EQ(probe_stream(mono), Json::array({"pcm_s24le", "48000", 1, 6000}));
    EXPECT_EQ(probe_stream(scratch), Json::array({"pcm_s24le", "48000", 2, 84000}));
    EXPECT_EQ(probe_stream(edited), Json::array({"pcm_s24le", "48000", 2, 96000 - 960}));

    const Json tags = bext_tags(first);
    EXPECT_EQ(tags.value("comment", ""), "Door Slam.wav [0.500s - 2.250s]") << tags.dump();
    EXPECT_EQ(tags.value("encoded_by", ""), "Corvane");
    EXPECT_EQ(tags.value("originator_reference", ""), "Door Slam.wav @ 0.500s");
    // The time reference counts source frames, not output frames: 0.5 s × 44100 = 22050.
    EXPECT_EQ(tags.value("time_reference", ""), "22050");
}

}  // namespace
}  // namespace corvane_test
