/*
 * Tests the freedesktop trash. It first checks the .trashinfo text and the numbered names on their
 * own. It then runs FreedesktopTrash on a temporary home and a second "disk", checking where items
 * land, which info file goes with them, and how name clashes and the shared .Trash folder are
 * handled. It ends with rename_no_replace. A device function in the fixture fakes the second
 * device, so no real mount is needed.
 */
#include "corvane_platform/trash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace corvane_platform::trash {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A home with its trash, and a second "disk" (a folder the device function places on
// another device) with a file tree.
class TrashTest : public ::testing::Test {
protected:
    // Only home is created, not the trash, so tests can see the trash code create the trash with
    // its mode, or leave it absent.
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-trash-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        home_trash_ = root_ / "home/.local/share/Trash";
        fs::create_directories(root_ / "home");
        disk_ = root_ / "disk";
        fs::create_directories(disk_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    FreedesktopTrash trash() {
        const std::string disk = disk_.native();
        // Builds the trash with uid 1234, which names the per-user folders .Trash-1234 and
        // .Trash/1234. The device function reports nothing for a path lstat cannot see, device 99
        // for the disk folder and anything under it, and the real device otherwise. The + "/"
        // keeps a sibling such as disk2 off the fake disk, and lstat describes a link itself
        // rather than its target.
        return FreedesktopTrash(home_trash_, 1234, [disk](const fs::path& p) -> std::optional<dev_t> {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
            const std::string& s = p.native();
            const bool on_disk = s == disk || s.starts_with(disk + "/");
            return on_disk ? dev_t(99) : st.st_dev;
        });
    }

    fs::path root_, home_trash_, disk_;
};

TEST(TrashInfo, EncodesThePathAndWritesLocalTime) {
    // Path is percent-encoded byte by byte: the space becomes %20, the percent sign %25, and each
    // UTF-8 byte of the last name is escaped. Only the shape of the date is checked, because local
    // time depends on the time zone.
    const std::string text = trashinfo_text("/home/me/Rain 50%/雨.wav", 0);
    EXPECT_TRUE(text.starts_with("[Trash Info]\nPath=/home/me/Rain%2050%25/%E9%9B%A8.wav\nDeletionDate="));
    EXPECT_TRUE(std::regex_search(text, std::regex("DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$")));
}

TEST(TrashNames, CountBeforeTheExtension) {
    // Count 1 keeps the name. Higher counts go before the last extension only, and a name whose
    // only dot leads it has no extension, so " (2)" is appended.
    const std::pair<std::pair<std::string, int>, std::string> cases[] = {
        {{"rain.wav", 1}, "rain.wav"},       {{"rain.wav", 2}, "rain (2).wav"}, {{"rain", 3}, "rain (3)"},
        {{".hidden", 2}, ".hidden (2)"},    {{"a.b.flac", 2}, "a.b (2).flac"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(candidate_name(in.first, in.second), want) << in.first;
}

TEST_F(TrashTest, HomeDiskItemGoesToTheHomeTrashWithItsInfo) {
    const fs::path file = root_ / "home/Sounds/rain.wav";
    write(file, "RIFF");
    auto t = trash();
    auto where = t.trash_item(file);
    ASSERT_TRUE(where) << where.error();
    // The home trash keeps the absolute original path in Path, and the trash folder is created
    // with mode 0700.
    EXPECT_EQ(*where, home_trash_ / "files/rain.wav");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read(*where), "RIFF");
    const std::string info = read(home_trash_ / "info/rain.wav.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + file.native() + "\nDeletionDate=")) << info;
    EXPECT_EQ(fs::status(home_trash_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(TrashTest, NameCollisionsGetNumberedNamesAndNothingIsReplaced) {
    auto t = trash();
    for (const char* folder : {"a", "b", "c"}) write(root_ / "home" / folder / "rain.wav", folder);
    // Each call picks the first free name, so the copies from a, b and c become rain.wav, rain
    // (2).wav and rain (3).wav, and each info file keeps its own source path.
    for (const char* folder : {"a", "b", "c"}) ASSERT_TRUE(t.trash_item(root_ / "home" / folder / "rain.wav"));
    EXPECT_EQ(read(home_trash_ / "files/rain.wav"), "a");
    EXPECT_EQ(read(home_trash_ / "files/rain (2).wav"), "b");
    EXPECT_EQ(read(home_trash_ / "files/rain (3).wav"), "c");
    EXPECT_NE(read(home_trash_ / "info/rain (3).wav.trashinfo").find("/home/c/rain.wav"), std::string::npos);
    // A stray file in files/ without its info keeps its place too.
    write(home_trash_ / "files/wind.wav", "stray");
    write(root_ / "home/wind.wav", "new");
    auto where = t.trash_item(root_ / "home/wind.wav");
    ASSERT_TRUE(where);
    // The new item is numbered even though info/ has no wind.wav.trashinfo, and no info file is
    // written for the stray.
    EXPECT_EQ(where->filename(), "wind (2).wav");
    EXPECT_EQ(read(home_trash_ / "files/wind.wav"), "stray");
    EXPECT_FALSE(fs::exists(home_trash_ / "info/wind.wav.trashinfo"));
}

TEST_F(TrashTest, OtherDiskItemGoesToThatDisksOwnTrashWithARelativePath) {
    write(disk_ / "Lib/Rain/r1.wav", "x");
    auto t = trash();
    // A whole folder is trashed: it moves with its contents into the disk's own .Trash-1234, and
    // Path holds the location relative to the disk top, Lib/Rain, with no leading slash. The home
    // trash is not created.
    auto where = t.trash_item(disk_ / "Lib/Rain");
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(*where, disk_ / ".Trash-1234/files/Rain");
    EXPECT_TRUE(fs::exists(disk_ / ".Trash-1234/files/Rain/r1.wav"));
    EXPECT_NE(read(disk_ / ".Trash-1234/info/Rain.trashinfo").find("\nPath=Lib/Rain\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_trash_));
}

TEST_F(TrashTest, SharedStickyTrashFolderOfADiskIsUsedOnlyWhenItIsSafe) {
    auto t = trash();
    // Without the sticky bit the shared folder is not trusted.
    fs::create_directories(disk_ / ".Trash");
    write(disk_ / "a.wav", "a");
    // A plain .Trash without the sticky bit is passed over in favour of the per-user .Trash-1234.
    ASSERT_TRUE(t.trash_item(disk_ / "a.wav"));
    EXPECT_TRUE(fs::exists(disk_ / ".Trash-1234/files/a.wav"));
    // Mode 01777 adds the sticky bit, after which the item goes into the uid's subfolder
    // .Trash/1234.
    ASSERT_EQ(::chmod((disk_ / ".Trash").c_str(), 01777), 0);
    write(disk_ / "b.wav", "b");
    auto where = t.trash_item(disk_ / "b.wav");
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, disk_ / ".Trash/1234/files/b.wav");
}

TEST_F(TrashTest, SymbolicLinkGoesAsALinkAndMissingItemsAreRefused) {
    write(root_ / "home/target.wav", "t");
    fs::create_symlink(root_ / "home/target.wav", root_ / "home/link.wav");
    auto t = trash();
    // The link is moved as a link, so its target keeps its content.
    auto where = t.trash_item(root_ / "home/link.wav");
    ASSERT_TRUE(where);
    EXPECT_TRUE(fs::is_symlink(*where));
    EXPECT_EQ(read(root_ / "home/target.wav"), "t");
    auto missing = t.trash_item(root_ / "home/nothing.wav");
    ASSERT_FALSE(missing);
    // A missing item fails with the OS error text, where 2 is ENOENT.
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos);
}

TEST(FileOps, NeverReplacesAnExistingEntry) {
    char tmpl[] = "/tmp/corvane-rnr-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    write(dir / "a/x", "a");
    write(dir / "b/y", "b");
    // Returns the errno value rather than throwing: EEXIST when the destination exists, even
    // though both are folders, and 0 once the move succeeds.
    EXPECT_EQ(corvane_platform::rename_no_replace(dir / "a", dir / "b"), EEXIST);
    EXPECT_TRUE(fs::exists(dir / "b/y"));
    EXPECT_EQ(corvane_platform::rename_no_replace(dir / "a", dir / "c"), 0);
    EXPECT_TRUE(fs::exists(dir / "c/x"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane_platform::trash
