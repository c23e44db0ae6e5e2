// Rendering into a folder through the dispatcher: the folder the command picks, the names
// it answers, the limits on the playback settings, and the edited clip that replaces its
// older file only when the new one is complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include "test_support.hpp"
#include "wav_bytes.hpp"

namespace corvane_test {
namespace {

using ::testing::ElementsAre;

// Each test starts from a three-second stereo WAV at 44.1 kHz under the mount, registered as
// volume "V", and from an empty target folder. Every render goes through
// `h_->call("render_clip_to_dir", ...)`, so each result is either the written path or the
// command's error text.
class FolderRenderCommand : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        mount_ = home_ / "mnt";
        fs::create_directories(mount_ / "sfx");
        write_file(mount_ / "sfx/Door Slam.wav", test_wav::pcm16_wav(44100, 2, 44100 * 3));
        // The harness is built after the source file exists and before the volume row is upserted,
        // because the upsert goes through `h_->repo()`.
        h_.emplace(data_dir());
        ASSERT_TRUE(h_->repo()->upsert_volume(quarn_core::Volume{"V", "Lib", mount_.string(), true, 1}));
        target_ = home_ / "out";
        fs::create_directories(target_);
    }
    void TearDown() override {
        // The harness is dropped before the parent removes the temporary home, so it has let go of
        // its data folder by the time the folder is deleted.
        h_.reset();
        TempHome::TearDown();
    }

    // The command's arguments for 0.5 … 2.25 into the target folder, with `extra` on top.
    Json args(Json extra = Json::object()) {
        Json a{{"volumeUuid", "V"},   {"relPath", "sfx/Door Slam.wav"}, {"inSec", 0.5}, {"outSec", 2.25},
               {"exportMono", false}, {"targetDir", target_.string()}};
        // Keys in `extra` overwrite the defaults one at a time. For example, `args({{"targetDir",
        // ""}})` changes only the folder and keeps the 0.5 … 2.25 selection.
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    // Directory order is unspecified, so the names are sorted to give `ElementsAre` and `empty()`
    // a stable list to compare.
    std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }
    // Frames in the "data" chunk of a 24-bit file.
    static std::size_t frames_of(const fs::path& p, unsigned channels) {
        const std::string b = read_file(p);
        // The first "data" tag in the bytes is taken as the chunk header. If there is none, the
        // result is 0 frames.
        const auto at = b.find("data");
        if (at == std::string::npos) return 0;
        std::uint32_t size = 0;
        // The four bytes after the tag hold the chunk size, copied in host byte order. Dividing by
        // 3 bytes per sample times the channel count gives frames; for example, 504000 bytes / (3
        // × 2) = 84000.
        std::memcpy(&size, b.data() + at + 4, 4);
        return size / (3 * channels);
    }

    fs::path mount_, target_;
    std::optional<Harness> h_;
};

// The same selection is rendered three times. The first render takes the plain name, and later
// ones add `_2` and `_3` instead of replacing the earlier file.
TEST_F(FolderRenderCommand, NewNamesInTheChosenFolder) {
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        auto r = h_->call("render_clip_to_dir", args());
        ASSERT_TRUE(r) << r.error();
        answers.push_back(r->get<std::string>());
    }
    EXPECT_THAT(answers, ElementsAre((target_ / "Door Slam__0.500-2.250.wav").string(),
                                     (target_ / "Door Slam__0.500-2.250_2.wav").string(),
                                     (target_ / "Door Slam__0.500-2.250_3.wav").string()));
    // 1.75 s at 48 kHz, 24-bit, both channels; mono on request.
    EXPECT_EQ(frames_of(answers[0], 2), 84000u);
    // A one-second mono render is compared by size with the stereo file. Taking away the 84000 × 6
    // stereo data bytes and adding 48000 × 3 mono bytes must give exactly the mono size, which
    // shows the two headers are the same length.
    auto mono = h_->call("render_clip_to_dir", args({{"exportMono", true}, {"inSec", 0}, {"outSec", 1}}));
    ASSERT_TRUE(mono) << mono.error();
    EXPECT_EQ(fs::file_size(mono->get<std::string>()), fs::file_size(target_ / "Door Slam__0.500-2.250.wav") -
                                                           84000u * 6 + 48000u * 3);
}

// A blank or whitespace-only target falls back to `render-tmp` in the data folder. A symlink to a
// folder is accepted, and the answer keeps the link's path. A plain file, a missing path or a path
// with a leading space gets the missing-folder error.
TEST_F(FolderRenderCommand, TargetFolderChoice) {
    const fs::path scratch = data_dir() / "render-tmp";
    const fs::path a_file = home_ / "plain.txt";
    write_file(a_file, "x");
    fs::create_directory_symlink(target_, home_ / "link");
    struct Case {
        std::string target;
        std::optional<fs::path> folder;  // else the missing-folder error
    };
    const Case cases[] = {
        {"", scratch},
        {"   ", scratch},
        {"\t\n ", scratch},
        {(home_ / "link").string(), home_ / "link"},
        {a_file.string(), std::nullopt},
        {(home_ / "nowhere").string(), std::nullopt},
        {" " + target_.string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The scratch folder is removed before each case, so the error branch can check that a
        // refused call did not create it.
        fs::remove_all(scratch);
        auto r = h_->call("render_clip_to_dir", args({{"targetDir", c.target}}));
        if (c.folder) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(fs::path(r->get<std::string>()).parent_path(), *c.folder);
        } else {
            ASSERT_FALSE(r);
            // The error quotes the target exactly as it was given, leading space included.
            EXPECT_EQ(r.error(), "目标目录不存在：" + c.target);
            EXPECT_FALSE(fs::exists(home_ / "nowhere"));
            EXPECT_FALSE(fs::exists(scratch));
        }
    }

    // The lambda builds the arguments without `targetDir`, so the dispatcher's required-key check
    // answers before the command runs.
    auto missing = h_->call("render_clip_to_dir", [&] {
        Json a = args();
        a.erase("targetDir");
        return a;
    }());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `targetDir` for command `render_clip_to_dir`: command render_clip_to_dir missing required "
              "key targetDir");

    // A data folder where the scratch folder cannot be made.
    fs::remove_all(scratch);
    // A plain file at the scratch path makes creating the folder fail. Only the fixed prefix is
    // checked, because the cause text follows it.
    write_file(scratch, "in the way");
    auto blocked = h_->call("render_clip_to_dir", args({{"targetDir", ""}}));
    ASSERT_FALSE(blocked);
    EXPECT_THAT(blocked.error(), ::testing::StartsWith("建临时渲染目录失败："));
}

// Settings given as null count as absent. Speed 20 gives the same 4800 frames as speed 8, that is
// 38400 / 8, so the speed is held at 8. Speed 2 with reverse halves the length, and unlinked pitch
// leaves the length to speed alone.
TEST_F(FolderRenderCommand, PlaybackSettingsAreLimited) {
    struct Case {
        Json settings;
        std::size_t frames;  // of 0.5 … 1.3 s, 38400 frames at 48 kHz
    };
    const Case cases[] = {
        {Json::object(), 38400},
        {{{"speed", nullptr}, {"pitch", nullptr}, {"linked", nullptr}, {"reverse", nullptr}}, 38400},
        {{{"speed", 20}}, 4800},
        {{{"speed", 8}}, 4800},
        {{{"speed", 2}, {"reverse", true}}, 19200},
        {{{"speed", 20}, {"linked", false}, {"pitch", 10}}, 4800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        Json settings = c.settings;
        // `outSec` is set inside the loop so that every case renders 0.5 … 1.3 s on top of its own
        // settings.
        settings["outSec"] = 1.3;
        auto r = h_->call("render_clip_to_dir", args(settings));
        ASSERT_TRUE(r) << r.error();
        // The tolerance is 1% of the expected count, for example ±48 frames around 4800.
        EXPECT_NEAR(static_cast<double>(frames_of(r->get<std::string>(), 2)), static_cast<double>(c.frames),
                    c.frames * 0.01);
    }
    // The slowest speed: 0.01, a hundred times the selection.
    auto slow = h_->call("render_clip_to_dir", args({{"speed", 0}, {"inSec", 0}, {"outSec", 0.01}}));
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_NEAR(static_cast<double>(frames_of(slow->get<std::string>(), 2)), 48000.0, 480.0);
}

// Both refusals answer their text and leave the target folder empty. An in point of 4 s is past
// the 3 s source, which the second message reports.
TEST_F(FolderRenderCommand, FailuresAnswerTheirText) {
    auto unknown = h_->call("render_clip_to_dir", args({{"volumeUuid", "W"}}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "not found: 卷未注册：W");
    auto beyond = h_->call("render_clip_to_dir", args({{"inSec", 4}, {"outSec", 5}}));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "渲染失败：入点 4.000s 超出素材时长 3.000s");
    EXPECT_TRUE(names(target_).empty());
}

// When `edit` is present, the answer is `<stem>_edited.wav` in the target folder, overwriting the
// file already there, and the in, out and speed values are not used.
TEST_F(FolderRenderCommand, EditedClipReplacesItsOlderFile) {
    const fs::path edited = target_ / "Door Slam_edited.wav";
    write_file(edited, "older");
    // The selection plays no part: it lies beyond the end here.
    auto r = h_->call("render_clip_to_dir",
                      args({{"edit", {{"cuts", {{1, 2}}}}}, {"inSec", 10}, {"outSec", 20}, {"speed", 3}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), edited.string());
    // Two seconds left at 48 kHz, less one crossfade; channels kept, 24-bit.
    EXPECT_EQ(frames_of(edited, 2), 96000u - 960u);
    EXPECT_THAT(names(target_), ElementsAre("Door Slam_edited.wav"));

    // A target of a single space falls back to the scratch folder, as in `TargetFolderChoice`, and
    // the edited name is used there too.
    auto scratch = h_->call("render_clip_to_dir", args({{"edit", Json::object()}, {"targetDir", " "}}));
    ASSERT_TRUE(scratch) << scratch.error();
    EXPECT_EQ(scratch->get<std::string>(), (data_dir() / "render-tmp/Door Slam_edited.wav").string());
}

TEST_F(FolderRenderCommand, FailedEditedRenderKeepsTheOlderFile) {
    const fs::path edited = target_ / "Door Slam_edited.wav";
    // A first edited render with no cuts leaves a complete file, whose bytes every later failure
    // must keep.
    ASSERT_TRUE(h_->call("render_clip_to_dir", args({{"edit", Json::object()}})));
    const std::string before = read_file(edited);

    // Refused before writing: everything cut away.
    auto empty = h_->call("render_clip_to_dir", args({{"edit", {{"cuts", {{0, 3}}}}}}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "选区为空（出点=入点）");
    EXPECT_EQ(read_file(edited), before);

    // Failing half-way through the file: the writes stop at a size limit.
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ is ignored so that passing the size limit makes the write fail with an error instead
    // of ending the test process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 64 KiB is well under the roughly 570 KB that the 95040-frame stereo 24-bit edit needs, so
    // the write stops partway through.
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto cut_short = h_->call("render_clip_to_dir", args({{"edit", {{"cuts", {{1, 2}}}}}}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // The limit and the signal handler are restored before this assertion, so a failure here
    // cannot leave them in place for later tests.
    ASSERT_FALSE(cut_short);
    EXPECT_EQ(cut_short.error(), "文件无法打开或读取: File too large (os error 27)");
    EXPECT_EQ(read_file(edited), before);
    // Besides the older file keeping its bytes, no partial or temporary file is left next to it.
    EXPECT_THAT(names(target_), ElementsAre("Door Slam_edited.wav"));
}

}  // namespace
}  // namespace corvane_test
