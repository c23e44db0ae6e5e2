/*
 * Tests renames in the catalogue: moving a folder prefix of asset paths and import roots within a
 * volume, renaming volume labels and import-root names, and renaming a volume's folder on disk.
 * FolderRenames builds on RepoTest, registers volume A at /Volumes/A and adds helpers that insert
 * rows and read back paths and import roots. VolumeDirRenames adds a fake mount table with "/"
 * mounted. It also registers volume V on a real folder under dir_ holding one file, so a rename
 * can be checked both on disk and in the rows.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "corvane_platform/fake_mounts.hpp"
#include "quarn_core/scan_texts.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;
namespace fs = std::filesystem;
namespace texts = scan_texts;

class FolderRenames : public testing::RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        // Volume A at /Volumes/A; its rows' abs_path values are expected under this mount point.
        ASSERT_TRUE(repo_->upsert_volume(Volume{"A", "A", std::string("/Volumes/A"), true, 1}));
    }
    void add(std::vector<std::string> paths) {
        std::vector<AssetFile> rows;
        for (auto& p : paths) rows.push_back(make_asset("A", std::move(p)));
        ASSERT_TRUE(repo_->upsert_assets(rows));
    }
    // rel_path -> abs_path of the volume's rows.
    std::map<std::string, std::string> rows() {
        std::map<std::string, std::string> out;
        // Reads at most 1000 rows, more than any test adds; the result is dereferenced without a
        // check.
        const auto all = repo_->list_assets("A", 1000, 0, std::nullopt);
        for (const auto& a : *all) out[a.id.rel_path] = a.abs_path;
        return out;
    }
    // Maps each import root's dir to its name and asset count.
    std::map<std::string, std::pair<std::string, std::uint64_t>> roots() {
        std::map<std::string, std::pair<std::string, std::uint64_t>> out;
        const auto all = repo_->list_import_roots(std::nullopt);
        for (const auto& r : *all) out[r.dir] = {r.name, r.assets};
        return out;
    }
};

TEST_F(FolderRenames, FolderPrefixMovesRelativeAndAbsolutePathsOfExactlyThatFolder) {
    // Lib/Old is a row of its own as well as a folder. Lib/Older shares the prefix, and lib/old
    // and Lib/OLD differ only in case.
    add({"Lib/Old", "Lib/Old/a.wav", "Lib/Old/x/b.wav", "Lib/Older/c.wav", "lib/old/d.wav", "Lib/OLD/e.wav"});
    auto moved = repo_->rename_dir_prefix("A", "Lib/Old", "Lib/New");
    ASSERT_TRUE(moved) << moved.error().display();
    // Three rows move: the folder row and its two descendants, with abs_path rewritten to match
    // the new rel_path.
    EXPECT_EQ(*moved, 3u);
    const std::map<std::string, std::string> want{
        {"Lib/New", "/Volumes/A/Lib/New"},
        {"Lib/New/a.wav", "/Volumes/A/Lib/New/a.wav"},
        {"Lib/New/x/b.wav", "/Volumes/A/Lib/New/x/b.wav"},
        // Other folders, also those differing only in letter case, stay.
        {"Lib/Older/c.wav", "/Volumes/A/Lib/Older/c.wav"},
        {"lib/old/d.wav", "/Volumes/A/lib/old/d.wav"},
        {"Lib/OLD/e.wav", "/Volumes/A/Lib/OLD/e.wav"},
    };
    EXPECT_EQ(rows(), want);
}

TEST_F(FolderRenames, FolderPrefixCountsCharactersAndMatchesWildcardsLiterally) {
    // The first folder is multi-byte UTF-8, so the prefix must be cut by characters. a%b and a_b
    // contain SQL LIKE wildcards that must match only themselves.
    add({"音效/旧/雨.wav", "a%b/x.wav", "aXb/y.wav", "a_b/z.wav", "acb/w.wav"});
    ASSERT_EQ(*repo_->rename_dir_prefix("A", "音效/旧", "音效/新"), 1u);
    EXPECT_EQ(*repo_->rename_dir_prefix("A", "a%b", "p"), 1u);
    EXPECT_EQ(*repo_->rename_dir_prefix("A", "a_b", "q"), 1u);
    const auto r = rows();
    EXPECT_EQ(r.at("音效/新/雨.wav"), "/Volumes/A/音效/新/雨.wav");
    for (const char* kept : {"aXb/y.wav", "acb/w.wav", "p/x.wav", "q/z.wav"}) EXPECT_TRUE(r.contains(kept)) << kept;
}

TEST_F(FolderRenames, FolderPrefixMovesImportRootsAndRecountsThem) {
    add({"Lib/Old/a.wav", "Lib/Old/Sub/b.wav", "Lib/Old/Sub/c.wav"});
    ASSERT_TRUE(repo_->upsert_import_root("A", "Lib/Old", "Old"));
    ASSERT_TRUE(repo_->upsert_import_root("A", "Lib/Old/Sub", "我的子库"));
    ASSERT_TRUE(repo_->upsert_import_root("A", "Lib/old", "other"));
    // The old folder is given with blanks and slashes around it and still matches Lib/Old; the
    // count is the 3 asset rows. The top root then takes the new folder's name, the nested root
    // keeps its own name, and both are recounted. Lib/old, differing only in case, stays with no
    // assets.
    ASSERT_EQ(*repo_->rename_dir_prefix("A", " /Lib/Old/ ", "Lib/New"), 3u);
    const std::map<std::string, std::pair<std::string, std::uint64_t>> want{
        {"Lib/New", {"New", 3}}, {"Lib/New/Sub", {"我的子库", 2}}, {"Lib/old", {"other", 0}}};
    EXPECT_EQ(roots(), want);
}

TEST_F(FolderRenames, FolderWithoutAssetsChangesNothingAndEmptyFoldersAreRefused) {
    ASSERT_TRUE(repo_->upsert_import_root("A", "Lib/Old", "Old"));
    // No asset row lies under Lib/Old, so nothing moves, and the import root keeps its old dir as
    // well.
    EXPECT_EQ(*repo_->rename_dir_prefix("A", "Lib/Old", "Lib/New"), 0u);
    EXPECT_TRUE(roots().contains("Lib/Old"));
    // Both "/" and " / " trim to nothing and are refused, whether given as the old or the new
    // folder.
    for (auto [from, to] : {std::pair{"/", "x"}, std::pair{"x", " / "}}) {
        auto r = repo_->rename_dir_prefix("A", from, to);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::other(std::string(texts::DIR_NAME_EMPTY)));
    }
}

TEST_F(FolderRenames, FolderPrefixIsOneTransaction) {
    // A stale row already at the new path makes the move fail: nothing changes.
    add({"Lib/Old/a.wav", "Lib/Old/b.wav", "Lib/New/b.wav"});
    ASSERT_TRUE(repo_->upsert_import_root("A", "Lib/Old", "Old"));
    const auto before = rows();
    auto r = repo_->rename_dir_prefix("A", "Lib/Old", "Lib/New");
    ASSERT_FALSE(r);
    // The clash with Lib/New/b.wav surfaces as a database error, and the rows and the import root
    // stay as before.
    EXPECT_EQ(r.error().kind(), Error::Kind::Database);
    EXPECT_EQ(rows(), before);
    EXPECT_TRUE(roots().contains("Lib/Old"));
}

TEST_F(FolderRenames, LabelsAndImportRootNames) {
    // The label is trimmed before it is stored. A blank label is refused, and an unknown id names
    // the id in the error.
    ASSERT_TRUE(repo_->rename_volume_label("A", "  雨声库 "));
    EXPECT_EQ((*repo_->get_volume("A"))->label, "雨声库");
    EXPECT_EQ(repo_->rename_volume_label("A", "  ").error(), Error::other(std::string(texts::LABEL_EMPTY)));
    EXPECT_EQ(repo_->rename_volume_label("Z", "x").error(), Error::other("找不到素材库：Z"));

    ASSERT_TRUE(repo_->upsert_import_root("A", "Lib", "Lib"));
    EXPECT_TRUE(*repo_->rename_import_root("A", "Lib", " 主库 "));
    EXPECT_EQ(roots().at("Lib").first, "主库");
    // The new name is trimmed, but the dir is not: "Lib/" finds no root and yields false rather
    // than an error.
    EXPECT_FALSE(*repo_->rename_import_root("A", "Lib/", "x"));
    EXPECT_EQ(repo_->rename_import_root("A", "Lib", " ").error(), Error::other(std::string(texts::ROOT_NAME_EMPTY)));
}

class VolumeDirRenames : public FolderRenames {
protected:
    void SetUp() override {
        FolderRenames::SetUp();
        mounts_->mount("/");
        lib_ = dir_.path() / "Libs/Sounds";
        fs::create_directories(lib_);
        // V is registered on a real folder holding one real file, and its asset's abs_path points
        // at that file, so a rename can be checked on disk.
        std::ofstream(lib_ / "a.wav") << "x";
        ASSERT_TRUE(repo_->upsert_volume(Volume{"V", "Sounds", lib_.native(), true, 1}));
        AssetFile a = make_asset("V", "a.wav");
        a.abs_path = (lib_ / "a.wav").native();
        ASSERT_TRUE(repo_->upsert_assets({a}));
    }
    std::shared_ptr<corvane_platform::mounts::FakeMountSystem> mounts_ =
        std::make_shared<corvane_platform::mounts::FakeMountSystem>();
    // Declared after mounts_, so it is constructed from an already initialised pointer.
    corvane_platform::mounts::ScopedMountSystem scoped_{mounts_};
    fs::path lib_;
};

TEST_F(VolumeDirRenames, RenamesTheFolderAndItsRowTogether) {
    // The new name is trimmed, and the folder is renamed where it sits; the mount point, the label
    // and the asset's abs_path all follow.
    ASSERT_TRUE(repo_->rename_volume_dir("V", " Effects "));
    const fs::path now = dir_.path() / "Libs/Effects";
    EXPECT_TRUE(fs::exists(now / "a.wav"));
    const auto v = *repo_->get_volume("V");
    EXPECT_EQ(v->mount_point, now.native());
    EXPECT_EQ(v->label, "Effects");
    EXPECT_EQ((*repo_->get_asset(StableId{"V", "a.wav"}))->abs_path, (now / "a.wav").native());
}

TEST_F(VolumeDirRenames, RefusalsChangeNothing) {
    fs::create_directories(dir_.path() / "Libs/Taken");
    ASSERT_TRUE(repo_->upsert_volume(Volume{"R", "root", std::string("/"), true, 1}));
    ASSERT_TRUE(repo_->upsert_volume(Volume{"P", "manual", std::nullopt, false, 1}));
    ASSERT_TRUE(repo_->upsert_volume(Volume{"G", "gone", (dir_.path() / "gone").native(), true, 1}));
    const fs::path disk = dir_.path() / "Libs/Disk";
    fs::create_directories(disk);
    mounts_->mount(disk.native(), "UUID-D", "Disk");
    ASSERT_TRUE(repo_->upsert_volume(Volume{"D", "Disk", disk.native(), true, 1}));
    // A disk unplugged: its empty mount-point folder stays behind.
    const fs::path unplugged = dir_.path() / "Libs/Unplugged";
    fs::create_directories(unplugged);
    ASSERT_TRUE(repo_->upsert_volume(Volume{"4A3F-11C2", "Unplugged", unplugged.native(), true, 1}));
    // Each case is refused with its own message: a blank name; a name with a slash, a backslash or
    // a leading dot; a name already used by a sibling folder; an unknown id or one without a mount
    // point; a folder absent from disk; a disk volume whose mount-point folder remains after
    // unplugging; the root "/", which has no parent; and a mounted disk's mount point.
    const struct {
        const char* id;
        const char* name;
        std::string want;
    } cases[] = {
        {"V", " ", std::string(texts::LABEL_EMPTY)},
        {"V", "a/b", std::string(texts::NEW_NAME_INVALID)},
        {"V", "a\\b", std::string(texts::NEW_NAME_INVALID)},
        {"V", ".hidden", std::string(texts::NEW_NAME_INVALID)},
        {"V", "Taken", "已经有一个叫「Taken」的文件夹了，换个名字"},
        {"Z", "x", std::string(texts::LIBRARY_NOT_FOUND_OR_OFFLINE)},
        {"P", "x", std::string(texts::LIBRARY_NOT_FOUND_OR_OFFLINE)},
        {"G", "x", std::string(texts::LIBRARY_DIR_NOT_ON_DISK)},
        {"4A3F-11C2", "x", std::string(texts::LIBRARY_DIR_NOT_ON_DISK)},
        {"R", "x", std::string(texts::NO_PARENT_DIR)},
        {"D", "x", "这是一块盘的挂载点（" + disk.native() + "），Linux 上改不了它的文件夹名，请用「重命名」只改显示名"},
    };
    for (const auto& c : cases) {
        auto r = repo_->rename_volume_dir(c.id, c.name);
        ASSERT_FALSE(r) << c.id << " " << c.name;
        EXPECT_EQ(r.error(), Error::other(c.want)) << c.id << " " << c.name;
    }
    // After all refusals nothing moved on disk, and V's mount point is unchanged.
    EXPECT_TRUE(fs::exists(lib_ / "a.wav"));
    EXPECT_TRUE(fs::exists(disk));
    EXPECT_TRUE(fs::exists(unplugged));
    EXPECT_EQ((*repo_->get_volume("V"))->mount_point, lib_.native());
}

}  // namespace
}  // namespace quarn_core
