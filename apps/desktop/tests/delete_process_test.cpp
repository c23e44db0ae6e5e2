// Deleting a scanned folder with its files through the real program: the files end up in the
// user's Trash with their ".trashinfo" records, and the catalogue forgets them.
#include <gtest/gtest.h>

#include <regex>

#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

class DeleteProgram : public TempHome {
protected:
    Json call(const std::string& cmd, const Json& args) {
        const auto r = run_program({"call", cmd, corvane_desktop::to_wire(args)}, home_);
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
        return r.status == 0 ? Json::parse(r.out) : Json();
    }
};

TEST_F(DeleteProgram, FolderWithItsFilesGoesToTheTrash) {
    const fs::path library = home_ / "library";
    for (int i = 0; i < 3; ++i) put_file(library / "Rain" / fmt::format("rain {}.wav", i), wav_bytes("", i));
    put_file(library / "Wind/wind.wav", wav_bytes());
    ASSERT_EQ(call("start_scan", Json{{"paths", {library.string()}}}), 4);

    const Json where = call("resolve_volume_by_path", Json{{"path", (library / "Rain").string()}});
    ASSERT_TRUE(where.is_object()) << where;
    const Json report = call("delete_assets_in_dir", Json{{"volumeUuid", where["uuid"]}, {"dir", where["dir"]},
                                                          {"alsoFiles", true}});
    EXPECT_EQ(report, (Json{{"indexDeleted", 3}, {"filesTrashed", 3}, {"filesFailed", Json::array()}}));

    const fs::path bin = home_ / ".local/share/Trash";
    for (int i = 0; i < 3; ++i) {
        const std::string name = fmt::format("rain {}.wav", i);
        EXPECT_FALSE(fs::exists(library / "Rain" / name));
        EXPECT_EQ(read_file(bin / "files" / name), wav_bytes("", i));
        const std::string original = (library / "Rain" / fmt::format("rain%20{}.wav", i)).string();
        EXPECT_TRUE(std::regex_match(read_file(bin / "info" / (name + ".trashinfo")),
                                     std::regex("\\[Trash Info\\]\nPath=" + original +
                                                "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
            << name;
    }
    const Json left = call("list_assets", Json{{"volume", where["uuid"]}, {"limit", 100}, {"offset", 0}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["fileName"], "wind.wav");
}

}  // namespace
}  // namespace corvane_test
