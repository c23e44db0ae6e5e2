#include "quarn_core/path_spelling.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quarn_core {
namespace {

namespace fs = std::filesystem;
using path_spelling::catalog_folder;
using path_spelling::normal_path;

TEST(PathSpelling, SlashesAndDotsGo) {
    const struct {
        std::string given, want;
    } cases[] = {
        {"/a/x/sfx", "/a/x/sfx"},
        {"/a//x///sfx", "/a/x/sfx"},
        {"/a/x/./sfx/.", "/a/x/sfx"},
        {"/a/x/sfx/", "/a/x/sfx"},
        {"//a/x/", "/a/x"},
        {"/", "/"},
        {"//./", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a//b/./", "a/b"},
        {"./", "."},
        {"../a", "../a"},
        {"/a/.x/..y/...", "/a/.x/..y/..."},  // names that only begin with dots
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normal_path(c.given).native(), c.want) << c.given;
}

// ".." against a real tree: a folder, a link to a folder elsewhere, a file and a gap.
TEST(PathSpelling, ParentComponentsFollowTheFileSystem) {
    testing::TempDir tmp;
    const std::string root = fs::canonical(tmp.path()).native();
    fs::create_directories(tmp / "lib/Rain");
    fs::create_directories(tmp / "other/deep/Rain");
    fs::create_directory_symlink(tmp / "other/deep", tmp / "lib/link");
    fs::create_directory_symlink(tmp / "missing", tmp / "lib/dangling");
    std::ofstream(tmp / "lib/file.wav") << "x";
    const struct {
        std::string given, want;
    } cases[] = {
        // A real folder: ".." takes it back, whatever the spelling around it.
        {"/lib/Rain/../Rain", "/lib/Rain"},
        {"/lib//Rain/./../Rain/", "/lib/Rain"},
        {"/lib/Rain/../..", ""},
        // After a link the file system goes up from the link's target.
        {"/lib/link/../deep/Rain", "/other/deep/Rain"},
        {"/lib/link/Rain/..", "/lib/link"},
        // Nothing to go up from: the rest stays, and fails where the file system fails it.
        {"/lib/gone/../Rain", "/lib/gone/../Rain"},
        {"/lib/file.wav/../Rain", "/lib/file.wav/../Rain"},
        {"/lib/dangling/../Rain", "/lib/dangling/../Rain"},
    };
    for (const auto& c : cases) EXPECT_EQ(normal_path(root + c.given).native(), root + c.want) << c.given;
    // Every spelling the file system accepts names the folder it names.
    for (const auto& c : cases) {
        std::error_code ec;
        if (fs::is_directory(root + c.given, ec)) {
            EXPECT_TRUE(fs::equivalent(root + c.given, normal_path(root + c.given), ec)) << c.given;
        }
    }
}

TEST(PathSpelling, CatalogueFolders) {
    const struct {
        std::string given, want;
    } cases[] = {
        {"Lib/Rain", "Lib/Rain"},
        {"Lib//Rain/./", "Lib/Rain"},
        {"/Lib/Rain/", "Lib/Rain"},
        {"./Lib", "Lib"},
        {"/", ""},
        {".", ""},
        {"", ""},
        {"Lib/../Rain", "Lib/../Rain"},
        {" Lib / Rain ", " Lib / Rain "},  // spaces are part of names
        {"雷声//x\uFFFDFF", "雷声/x\uFFFDFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog_folder(c.given), c.want) << c.given;
}

}  // namespace
}  // namespace quarn_core
