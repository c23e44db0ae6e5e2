// Deleting a scanned folder with its files through the real program, in one headless run: the
// files end up in the user's Trash with their ".trashinfo" records, and the catalogue forgets
// them.
#include <gtest/gtest.h>

#include <regex>

#include "headless_session.hpp"
#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

class DeleteProgram : public TempHome {};

TEST_F(DeleteProgram, FolderWithItsFilesGoesToTheTrash) {
    const fs::path library = home_ / "library";
    // Each Rain file gets its own content through wav_bytes' second argument, so every copy found
    // in the Trash can be matched to the file it came from.
    for (int i = 0; i < 3; ++i) put_file(library / "Rain" / fmt::format("rain {}.wav", i), wav_bytes("", i));
    put_file(library / "Wind/wind.wav", wav_bytes());
    HeadlessSession s(home_);
    // start_scan answers 4 for the four files, and the progress record must report all four
    // indexed before any delete is tried.
    ASSERT_EQ(s.ok("start_scan", Json{{"paths", {library.string()}}}), 4);
    ASSERT_EQ(scan_progress_when_done(s).value("stats", Json()).value("indexed", 0), 4);

    const Json where = s.ok("resolve_volume_by_path", Json{{"path", (library / "Rain").string()}});
    ASSERT_TRUE(where.is_object()) << where;
    // With alsoFiles set, the command sends the files on disk to the Trash as well as dropping
    // their catalogue rows. Only the three Rain files are counted; Wind is left alone.
    const Json report = s.ok("delete_assets_in_dir", Json{{"volumeUuid", where["uuid"]}, {"dir", where["dir"]},
                                                          {"alsoFiles", true}});
    EXPECT_EQ(report, (Json{{"indexDeleted", 3}, {"filesTrashed", 3}, {"filesFailed", Json::array()}}));

    const fs::path bin = home_ / ".local/share/Trash";
    for (int i = 0; i < 3; ++i) {
        const std::string name = fmt::format("rain {}.wav", i);
        EXPECT_FALSE(fs::exists(library / "Rain" / name));
        EXPECT_EQ(read_file(bin / "files" / name), wav_bytes("", i));
        // The Path line of a .trashinfo record writes the space in "rain 0.wav" as %20. The
        // expected DeletionDate is a local time with no zone or fraction.
        const std::string original = (library / "Rain" / fmt::format("rain%20{}.wav", i)).string();
        EXPECT_TRUE(std::regex_match(read_file(bin / "info" / (name + ".trashinfo")),
                                     std::regex("\\[Trash Info\\]\nPath=" + original +
                                                "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
            << name;
    }
    // Once Rain is gone, only Wind's file is left in the volume's catalogue.
    const Json left = s.ok("list_assets", Json{{"volume", where["uuid"]}, {"limit", 100}, {"offset", 0}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["fileName"], "wind.wav");
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

}  // namespace
}  // namespace corvane_test
