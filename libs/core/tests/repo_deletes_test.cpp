/*
 * Tests three volume-scoped deletes on a catalogue with volumes A and B: removing a volume with
 * its rows, emptying a volume's rows while keeping the volume, and removing a folder's rows. Each
 * test checks the count returned, the rows left on both volumes, that the one import root
 * survives, and that no full-text row is left without its asset row. An unknown volume or a folder
 * name that only resembles a stored one must delete nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;

class Deletes : public testing::RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        fill();
    }
    void fill() {
        for (const char* v : {"A", "B"}) ASSERT_TRUE(repo_->upsert_volume(Volume{v, v, std::string("/m/") + v, true, 1}));
        // A holds six rows: the folder row Lib itself, two below it, and three lookalikes
        // differing by case, by suffix or by an underscore; B holds the same Lib/a.wav key on
        // another volume, which no delete on A may touch.
        ASSERT_TRUE(repo_->upsert_assets({make_asset("A", "Lib"), make_asset("A", "Lib/a.wav"),
                                          make_asset("A", "Lib/Sub/b.wav"), make_asset("A", "Library/c.wav"),
                                          make_asset("A", "lib/d.wav"), make_asset("A", "Lib_x/e.wav"),
                                          make_asset("B", "Lib/a.wav")}));
        // One import root on A at Lib; every test checks that it outlives the delete.
        ASSERT_TRUE(repo_->upsert_import_root("A", "Lib", "Lib"));
    }

    std::vector<std::string> paths(const std::string& volume) {
        const auto rows = repo_->list_assets(volume, 100, 0, std::nullopt);
        std::vector<std::string> out;
        for (const auto& a : *rows) out.push_back(a.id.rel_path);
        return out;
    }
    std::int64_t query(const char* sql) {
        return repo_->with_connection([&](sqlite::Connection& c) { return *c.query_i64(sql); });
    }
    // Full-text rows of either table whose asset row is gone.
    std::int64_t stray_fts_rows() {
        // Sums the orphans of both full-text tables, so a delete must clear its rows from each.
        return query("SELECT (SELECT COUNT(*) FROM assets_fts WHERE rowid NOT IN (SELECT rowid FROM assets)) + "
                     "(SELECT COUNT(*) FROM assets_fts_zh WHERE rowid NOT IN (SELECT rowid FROM assets))");
    }
};

TEST_F(Deletes, DeleteVolumeTakesRowsAndVolumeButKeepsImportRoots) {
    EXPECT_EQ(*repo_->delete_volume("A"), 6u);
    EXPECT_EQ(*repo_->get_volume("A"), std::nullopt);
    EXPECT_TRUE(paths("A").empty());
    EXPECT_EQ(paths("B"), std::vector<std::string>{"Lib/a.wav"});
    EXPECT_EQ(repo_->list_import_roots(std::nullopt)->size(), 1u);
    EXPECT_EQ(stray_fts_rows(), 0);
    EXPECT_EQ(query("SELECT COUNT(*) FROM assets_fts"), 1);
    EXPECT_EQ(repo_->search("a", 10, 0)->size(), 1u);
}

TEST_F(Deletes, ClearVolumeAssetsKeepsVolumeAndImportRoots) {
    EXPECT_EQ(*repo_->clear_volume_assets("A"), 6u);
    EXPECT_TRUE(repo_->get_volume("A")->has_value());
    EXPECT_TRUE(paths("A").empty());
    EXPECT_EQ(paths("B").size(), 1u);
    EXPECT_EQ(repo_->list_import_roots(std::nullopt)->size(), 1u);
    EXPECT_EQ(stray_fts_rows(), 0);
}

TEST_F(Deletes, UnknownVolumeDeletesNothing) {
    EXPECT_EQ(*repo_->delete_volume("nobody"), 0u);
    EXPECT_EQ(*repo_->clear_volume_assets("nobody"), 0u);
    // An empty folder covers the whole volume, yet on an unknown volume it still removes none of
    // the 7 rows.
    EXPECT_EQ(*repo_->delete_assets_in_dir("nobody", ""), 0u);
    EXPECT_EQ(query("SELECT COUNT(*) FROM assets"), 7);
    EXPECT_EQ(query("SELECT COUNT(*) FROM volumes"), 2);
}

TEST_F(Deletes, DeleteAssetsInDirTakesTheFolderAndBelowOnly) {
    struct Case {
        std::string dir;
        std::uint64_t deleted;
        std::vector<std::string> left;
    };
    // Case-sensitive and exact: "lib" and "Library" are other folders; "_" is no wildcard.
    const std::vector<Case> cases = {
        {"", 6, {}},
        {"Lib", 3, {"Lib_x/e.wav", "Library/c.wav", "lib/d.wav"}},
        {"Lib/Sub", 1, {"Lib", "Lib/a.wav", "Lib_x/e.wav", "Library/c.wav", "lib/d.wav"}},
        {"Lib/", 0, {"Lib", "Lib/Sub/b.wav", "Lib/a.wav", "Lib_x/e.wav", "Library/c.wav", "lib/d.wav"}},
        {"Li", 0, {"Lib", "Lib/Sub/b.wav", "Lib/a.wav", "Lib_x/e.wav", "Library/c.wav", "lib/d.wav"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // Each case gets a new catalogue in its own directory, since one case's deletes would
        // change the next case's starting rows.
        const auto folder = dir_ / std::to_string(n++);
        std::filesystem::create_directories(folder);
        repo_ = *SqliteRepository::open(folder / "quarn.db");
        fill();
        EXPECT_EQ(*repo_->delete_assets_in_dir("A", c.dir), c.deleted);
        auto left = paths("A");
        // Sorted in byte order, which the expected lists follow: "Lib" before "Lib/...", "Lib_x"
        // before "Library", and lowercase "lib" last.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(paths("B").size(), 1u);
        EXPECT_EQ(repo_->list_import_roots(std::nullopt)->size(), 1u);
        EXPECT_EQ(stray_fts_rows(), 0);
    }
}

}  // namespace
}  // namespace quarn_core
