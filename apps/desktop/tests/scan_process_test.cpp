// The main road through the real program: scan a generated library of a few hundred sound
// files of several formats in the background, poll the progress until it is done, search
// what was found by name, description and UCS category, and scan again with nothing changed.
#include <gtest/gtest.h>

#include <set>

#include "headless_session.hpp"
#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

// Each group puts 60 WAV files in one folder; the three groups differ only in their names, their
// embedded description and their folder.
constexpr int kPerGroup = 60;
// Each name is a committed fixture of the audio library, and its extension is also the extension
// given to that fixture's copies.
const char* const kFormats[] = {"tone.flac", "tone.mp3", "tone.aiff", "tone.ogg", "tone.m4a", "tone.caf"};
constexpr int kPerFormat = 16;
// 3 × 60 WAV files plus 6 × 16 copies gives 180 + 96 = 276, the count start_scan must answer and
// the count every scan's stats must add up to.
constexpr int kTotal = 3 * kPerGroup + 6 * kPerFormat;

class ScanProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        library_ = home_ / "library";
        // The index goes in as extra frames, so the files of one group differ in length and size.
        for (int i = 0; i < kPerGroup; ++i) {
            put_file(library_ / "Weather" / fmt::format("Rain Heavy Roof {:03}.wav", i), wav_bytes("", i));
            put_file(library_ / "Crowds" / fmt::format("take {:03}.wav", i),
                     wav_bytes("Thunderous applause in a large hall", i));
            // The test expects exactly these 60 files to come back for the UCS category
            // "AMBForst".
            put_file(library_ / "Ambience/Forest" / fmt::format("take {:03}.wav", i), wav_bytes("", i));
        }
        fs::create_directories(library_ / "Formats");
        // copy_options::none makes copy_file fail on an existing target, which the fresh HOME
        // never holds.
        for (const char* format : kFormats)
            for (int i = 0; i < kPerFormat; ++i)
                fs::copy_file(audio_fixture(format),
                              library_ / "Formats" / fmt::format("bell {:02}{}", i, fs::path(format).extension().string()),
                              fs::copy_options::none);
        // Passed over: resource forks, system files, other documents, archive debris.
        put_file(library_ / "Weather/._Rain Heavy Roof 000.wav", "junk");
        put_file(library_ / ".DS_Store", "junk");
        put_file(library_ / "readme.txt", "text");
        // None of these four is counted in kTotal, so the scan has to pass over every one. The
        // __MACOSX file is a valid WAV, so it is left out by where it lies, not by what it holds.
        put_file(library_ / "__MACOSX/Weather/rain.wav", wav_bytes());
    }
    static Json search(HeadlessSession& h, const std::string& query) {
        // A limit of 1000 is above every expected count (at most 96), so one page holds the whole
        // answer.
        return h.ok("search_assets", Json{{"query", query}, {"limit", 1000}, {"offset", 0}});
    }
    static Json scan_to_the_end(HeadlessSession& h, const fs::path& folder) {
        // start_scan answers the number of files it found before scanning them.
        EXPECT_EQ(h.ok("start_scan", Json{{"paths", {folder.string()}}}), kTotal);
        return scan_progress_when_done(h);
    }

    fs::path library_;
};

TEST_F(ScanProgram, ScanThenSearchThenRescanNothing) {
    HeadlessSession h(home_);
    const Json first = scan_to_the_end(h, library_);
    // A first run over a fresh catalogue indexes every file it scans.
    EXPECT_EQ(first["stats"], (Json{{"scanned", kTotal}, {"indexed", kTotal}, {"skipped", 0}, {"errors", 0},
                                    {"empty", 0}, {"unreadable", 0}, {"duplicates", 0}}));
    EXPECT_EQ(first["running"], false);

    const Json by_name = search(h, "rain");
    EXPECT_EQ(by_name.size(), static_cast<std::size_t>(kPerGroup));
    EXPECT_TRUE(by_name[0]["fileName"].get<std::string>().starts_with("Rain Heavy Roof"));
    const Json by_description = search(h, "thunderous");
    ASSERT_EQ(by_description.size(), static_cast<std::size_t>(kPerGroup));
    EXPECT_EQ(by_description[0]["description"], "Thunderous applause in a large hall");
    const Json by_category = search(h, "AMBForst");
    ASSERT_EQ(by_category.size(), static_cast<std::size_t>(kPerGroup));
    EXPECT_EQ(by_category[0]["catId"], "AMBForst");
    const Json bells = search(h, "bell");
    EXPECT_EQ(bells.size(), static_cast<std::size_t>(6 * kPerFormat));
    std::set<std::string> codecs;
    for (const auto& b : bells) {
        EXPECT_TRUE(b["durationSec"].is_number()) << b["fileName"];
        codecs.insert(b["codec"].get<std::string>());
    }
    // One distinct codec per format shows that each of the six was actually decoded, not just
    // matched by name.
    EXPECT_EQ(codecs.size(), 6u);

    const Json second = scan_to_the_end(h, library_);
    // Nothing changed since the first run, so every file is skipped and none is indexed again.
    EXPECT_EQ(second["stats"], (Json{{"scanned", kTotal}, {"indexed", 0}, {"skipped", kTotal}, {"errors", 0},
                                     {"empty", 0}, {"unreadable", 0}, {"duplicates", 0}}));
    EXPECT_EQ(h.finish(), 0);
    // The headless session must have logged that it listens for volumes-changed notifications.
    EXPECT_NE(h.stderr_text().find("[Corvane] 已监听卷挂载/卸载通知（volumes-changed）"), std::string::npos);
}

TEST_F(ScanProgram, OneShotScanRunsToItsEnd) {
    // A separate program run with no polling, so its exit status and printed count must only come
    // after the scan has been written.
    const auto scan = run_program({"call", "start_scan", corvane_desktop::to_wire(Json{{"paths", {library_.string()}}})},
                                  home_);
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(scan.out, std::to_string(kTotal) + "\n");
    // A second process reads the same catalogue under HOME, which shows the one-shot run left its
    // rows behind.
    const auto found = run_program({"call", "search_assets", R"({"query":"rain","limit":1000,"offset":0})"}, home_);
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(Json::parse(found.out).size(), static_cast<std::size_t>(kPerGroup));
}

}  // namespace
}  // namespace corvane_test
