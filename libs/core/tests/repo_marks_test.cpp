/*
 * Tests `record_audition`, which files each audited (volume, path) pair as a row of
 * `workspace_items` under the special history folder. The `Marks` fixture extends `RepoTest` and
 * inspects or alters the tables through `with_connection`, bypassing the repository's own queries.
 * Its `exec` helper lets tests delete the history folder, seed rows or drop a table before calling
 * the repository. The tests check that repeats collapse to one row, that a missing folder is
 * recreated, that snapshot columns and other folders survive, and how errors are reported.
 */
#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

// Mirrors one `workspace_items` row; the defaulted `==` lets `EXPECT_EQ` compare whole vectors of
// rows.
struct Item {
    std::int64_t folder;
    std::string volume;
    std::string rel;
    std::int64_t added_at;
    std::optional<std::string> snap_name;
    std::int64_t snap_at;
    bool operator==(const Item&) const = default;
};

class Marks : public testing::RepoTest {
protected:
    // Rows come ordered by folder, then `added_at`, so expected vectors must follow that order: in
    // the first test, rain (2500) comes before door (3000).
    std::vector<Item> items() {
        return repo_->with_connection([](sqlite::Connection& c) {
            std::vector<Item> out;
            auto st = c.prepare(
                "SELECT folder_id, volume_uuid, rel_path, added_at, snap_name, snap_at FROM workspace_items "
                "ORDER BY folder_id, added_at");
            while (*st->step())
                out.push_back(Item{*st->get_i64(0), *st->get_text(1), *st->get_text(2), *st->get_i64(3),
                                   *st->get_opt<std::string>(4), *st->get_i64(5)});
            return out;
        });
    }
    // (id, name, sort order, created) of the special folders.
    std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> history_folders() {
        return repo_->with_connection([](sqlite::Connection& c) {
            std::vector<std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t>> out;
            auto st = c.prepare(
                "SELECT id, name, sort_order, created_ms FROM workspace_folders WHERE is_special = 1 ORDER BY id");
            while (*st->step()) out.emplace_back(*st->get_i64(0), *st->get_text(1), *st->get_i64(2), *st->get_i64(3));
            return out;
        });
    }
    // `ASSERT_TRUE` inside the lambda fails the test but returns only from the lambda, so the
    // calling test keeps running.
    void exec(const std::string& sql) {
        repo_->with_connection([&](sqlite::Connection& c) { ASSERT_TRUE(c.execute_batch(sql)); });
    }
};

TEST_F(Marks, RepeatedAuditionsKeepOneRowWithTheLatestTime) {
    const auto folders = history_folders();
    ASSERT_EQ(folders.size(), 1u);  // made by the schema
    const std::int64_t history = std::get<0>(folders[0]);
    // Three auditions of the same path must leave a single row whose `added_at` is the last time,
    // 3000.
    for (std::int64_t t : {1000, 2000, 3000}) ASSERT_TRUE(repo_->record_audition("V", "a/door.wav", t));
    ASSERT_TRUE(repo_->record_audition("V", "b/rain.wav", 2500));
    EXPECT_EQ(items(), (std::vector<Item>{{history, "V", "b/rain.wav", 2500, std::nullopt, 0},
                                          {history, "V", "a/door.wav", 3000, std::nullopt, 0}}));
}

TEST_F(Marks, AuditionCreatesAMissingHistoryFolder) {
    // Removing the folder the schema made forces `record_audition` to create it again.
    exec("DELETE FROM workspace_folders WHERE is_special = 1");
    ASSERT_TRUE(repo_->record_audition("V", "x.wav", 1700000000123));
    const auto folders = history_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(std::get<1>(folders[0]), "历史记录");
    EXPECT_EQ(std::get<2>(folders[0]), -1);
    // The new folder's `created_ms` is the audition timestamp passed in.
    EXPECT_EQ(std::get<3>(folders[0]), 1700000000123);
    EXPECT_EQ(items(), (std::vector<Item>{{std::get<0>(folders[0]), "V", "x.wav", 1700000000123, std::nullopt, 0}}));
}

TEST_F(Marks, AuditionKeepsSnapshotsAndOtherFolders) {
    const std::int64_t history = std::get<0>(history_folders()[0]);
    exec("INSERT INTO workspace_folders (name, parent_id, sort_order, is_special, created_ms) "
         "VALUES ('Mine', NULL, 0, 0, 1)");
    // Read right after the insert, the last rowid is the id of the folder `Mine`.
    const std::int64_t mine = repo_->with_connection([](sqlite::Connection& c) { return c.last_insert_rowid(); });
    exec("INSERT INTO workspace_items (folder_id, volume_uuid, rel_path, added_at, snap_name, snap_at) VALUES "
         "(" + std::to_string(history) + ", 'V', 'x.wav', 10, 'x.wav', 10), "
         "(" + std::to_string(mine) + ", 'V', 'x.wav', 20, 'x.wav', 20)");
    ASSERT_TRUE(repo_->record_audition("V", "x.wav", 99));
    // Only the history row's `added_at` moves to 99; its `snap_name` and `snap_at` (10) stay, and
    // the `Mine` row is untouched.
    EXPECT_EQ(items(), (std::vector<Item>{{history, "V", "x.wav", 99, "x.wav", 10}, {mine, "V", "x.wav", 20, "x.wav", 20}}));
}

TEST_F(Marks, AuditionFailuresAreDatabaseErrors) {
    // With the table gone the write fails, and the SQLite message comes back with a "database
    // error: " prefix.
    exec("DROP TABLE workspace_items");
    auto r = repo_->record_audition("V", "x.wav", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "database error: no such table: workspace_items");
}

}  // namespace
}  // namespace quarn_core
