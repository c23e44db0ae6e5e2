/*
 * Tests the catalogue's schema migrations against SQLite files in temporary directories. The cases
 * cover a new file, a file already at the current version, a newer file, hand-built older
 * versions, damaged full-text tables and a failing step. Most tests open through
 * SqliteRepository::open, which migrates, then inspect the result inside with_connection using the
 * two query helpers below. A few call schema::migrate directly on a raw connection.
 * write_v2_fixture lays down the version-2 file that the upgrade tests start from, and some tests
 * alter it further by hand before reopening. Each test has its own TempDir, so tests share no
 * database state.
 */
#include <gtest/gtest.h>

#include "quarn_core/schema.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using testing::TempDir;

// Collects column 0 of every row as text, turning SQL NULL into the string "NULL" so nulls compare
// like values. A failed prepare records a failure and yields an empty vector.
std::vector<std::string> strings(sqlite::Connection& c, const std::string& sql) {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    while (*st->step()) out.push_back(st->is_null(0) ? "NULL" : *st->get_text(0));
    return out;
}

// Runs a query that returns one integer. On error it records a failure with the error text and
// returns -1, a value that none of the counts checked here expects.
std::int64_t scalar(sqlite::Connection& c, const std::string& sql) {
    auto v = c.query_i64(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().display());
    return v.value_or(-1);
}

// A file at version 2, as the first two schema steps left it.
void write_v2_fixture(const std::filesystem::path& path) {
    auto c = sqlite::Connection::open(path);
    ASSERT_TRUE(c);
    // The fixture lacks abs_path and every later column, and its full-text tables still carry
    // volume_uuid and rel_path. It holds one asset on a mounted volume (V1), one on a volume
    // without a mount point (V2), and one whose volume V9 has no row, so the upgrade meets all
    // three abs_path cases.
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE volumes (uuid TEXT PRIMARY KEY, label TEXT NOT NULL, mount_point TEXT, is_online INTEGER NOT "
        "NULL DEFAULT 0, last_seen_ms INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE assets (volume_uuid TEXT NOT NULL, rel_path TEXT NOT NULL, file_name TEXT NOT NULL, ext TEXT "
        "NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0, mtime_ms INTEGER NOT NULL DEFAULT 0, "
        "duration_sec REAL, sample_rate INTEGER, channels INTEGER, bit_depth INTEGER, codec TEXT, description TEXT, "
        "description_zh TEXT, category TEXT, cat_id TEXT, has_bwf INTEGER NOT NULL DEFAULT 0, PRIMARY KEY "
        "(volume_uuid, rel_path));"
        "CREATE VIRTUAL TABLE assets_fts USING fts5(volume_uuid UNINDEXED, rel_path UNINDEXED, file_name, "
        "description, description_zh, category, cat_id, tokenize = 'unicode61');"
        "CREATE VIRTUAL TABLE assets_fts_zh USING fts5(volume_uuid UNINDEXED, rel_path UNINDEXED, zh_name, zh_desc, "
        "zh_cat, tokenize = 'unicode61');"
        "INSERT INTO volumes VALUES ('V1', 'Lib', '/Volumes/Lib', 1, 5), ('V2', 'NoMount', NULL, 0, 0);"
        "INSERT INTO assets (volume_uuid, rel_path, file_name, description_zh) VALUES "
        "('V1', 'Rain/heavy.wav', 'heavy.wav', '大雨'), ('V2', 'x/thunder.wav', 'thunder.wav', NULL),"
        "('V9', 'orphan.wav', 'orphan.wav', NULL);"
        "PRAGMA user_version = 2;"));
}

TEST(Schema, NewFileMigratesToFourteenWithExactTables) {
    TempDir dir;
    auto repo = SqliteRepository::open(dir / "quarn.db");
    ASSERT_TRUE(repo) << repo.error().display();
    (*repo)->with_connection([&](sqlite::Connection& c) {
        // Version 14 is the highest the code accepts; the newer-version test expects 14 in its
        // error text.
        EXPECT_EQ(*schema::schema_version(c), 14u);
        // FTS5 shadow tables (…_data, …_idx, …) are left out.
        EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                             "AND name NOT GLOB 'assets_fts*_[dic]*' ORDER BY name"),
                  (std::vector<std::string>{"assets", "assets_fts", "assets_fts_zh", "import_roots", "prefs",
                                            "volumes", "workspace_folders", "workspace_items"}));
        // Only names starting with idx are listed, which leaves out SQLite's automatic primary-key
        // indexes.
        EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%' ORDER BY name"),
                  (std::vector<std::string>{"idx_assets_abs", "idx_assets_cat_id", "idx_assets_channels",
                                            "idx_assets_mtime", "idx_assets_name_size", "idx_assets_path_volume",
                                            "idx_import_roots_volume", "idx_ws_folders_parent", "idx_ws_items_added",
                                            "idx_ws_items_key"}));
        EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('assets')"),
                  (std::vector<std::string>{"volume_uuid", "rel_path", "file_name", "ext", "size_bytes", "mtime_ms",
                                            "duration_sec", "sample_rate", "channels", "bit_depth", "codec",
                                            "description", "description_zh", "category", "cat_id", "has_bwf",
                                            "abs_path", "ucs_locked", "desc_locked", "meta_keywords"}));
        EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('volumes')"),
                  (std::vector<std::string>{"uuid", "label", "mount_point", "is_online", "last_seen_ms",
                                            "package_name"}));
        EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('import_roots')"),
                  (std::vector<std::string>{"volume_uuid", "dir", "name", "imported_ms", "asset_count"}));
        // volume_uuid and rel_path are absent here, unlike in the version-2 fixture, so a new
        // file's full-text rows are tied to assets by rowid alone.
        EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('assets_fts')"),
                  (std::vector<std::string>{"file_name", "description", "description_zh", "category", "cat_id"}));
        EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('assets_fts_zh')"),
                  (std::vector<std::string>{"zh_name", "zh_desc", "zh_cat"}));
        EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('workspace_items')").size(), 10u);
        // Exactly one special folder is seeded by migration on a new file.
        EXPECT_EQ(strings(c, "SELECT name FROM workspace_folders WHERE is_special = 1"),
                  (std::vector<std::string>{"历史记录"}));
        EXPECT_EQ(strings(c, "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
    });
}

// Reopening a file already at version 14 must run no step and no full-text refill.
TEST(Schema, ReopeningCurrentVersionRunsNothing) {
    TempDir dir;
    { ASSERT_TRUE(SqliteRepository::open(dir / "quarn.db")); }
    {
        auto c = sqlite::Connection::open(dir / "quarn.db");
        // A stale full-text row proves no refill ran on the next opening.
        ASSERT_TRUE(c->execute_batch("INSERT INTO assets (volume_uuid, rel_path, file_name) VALUES ('V', 'a.wav', "
                                     "'a.wav'); INSERT INTO assets_fts(rowid, file_name) VALUES (1, 'stale');"));
    }
    // If the open rebuilt the full-text index, rowid 1 would hold 'a.wav' instead of 'stale'.
    auto repo = SqliteRepository::open(dir / "quarn.db");
    ASSERT_TRUE(repo);
    (*repo)->with_connection([&](sqlite::Connection& c) {
        EXPECT_EQ(strings(c, "SELECT file_name FROM assets_fts"), (std::vector<std::string>{"stale"}));
        // The special folder is not seeded a second time.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM workspace_folders WHERE is_special = 1"), 1);
    });
}

TEST(Schema, NewerVersionIsRefusedAndLeftUnchanged) {
    TempDir dir;
    {
        auto c = sqlite::Connection::open(dir / "quarn.db");
        // Version 15 is one above the supported 14, and the extra table lets the test detect any
        // change.
        ASSERT_TRUE(c->execute_batch("CREATE TABLE keep (x); PRAGMA user_version = 15;"));
    }
    auto repo = SqliteRepository::open(dir / "quarn.db");
    ASSERT_FALSE(repo);
    // The error carries both the file's version and the supported one.
    EXPECT_EQ(repo.error().display(), "database error: 数据库 schema 版本(15) 高于程序支持的版本(14)，请升级软件");
    // Reading the file back shows the version and table list untouched, so the refusal comes
    // before any step writes.
    auto c = sqlite::Connection::open(dir / "quarn.db");
    EXPECT_EQ(*schema::schema_version(*c), 15u);
    EXPECT_EQ(strings(*c, "SELECT name FROM sqlite_master"), (std::vector<std::string>{"keep"}));
}

TEST(Schema, VersionTwoUpgradesAndRefillsFullText) {
    TempDir dir;
    write_v2_fixture(dir / "quarn.db");
    auto repo = SqliteRepository::open(dir / "quarn.db");
    ASSERT_TRUE(repo) << repo.error().display();
    (*repo)->with_connection([&](sqlite::Connection& c) {
        EXPECT_EQ(*schema::schema_version(c), 14u);
        // All three assets are indexed, including the orphan whose volume V9 has no row.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM assets_fts"), 3);
        // unicode61 splits 'thunder.wav' at the dot, so the bare word matches exactly the one file
        // name.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'thunder'"), 1);
        // The phrase of two single ideographs matches only if the refill stored the Chinese
        // description with its ideographs as separate tokens.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM assets_fts_zh WHERE assets_fts_zh MATCH '\"大 雨\"'"), 1);
        // abs_path: mount point + "/" + rel_path, or rel_path alone without a mount point.
        EXPECT_EQ(strings(c, "SELECT abs_path FROM assets ORDER BY rel_path"),
                  (std::vector<std::string>{"/Volumes/Lib/Rain/heavy.wav", "orphan.wav", "x/thunder.wav"}));
    });
}

// A version-3 file already has the rowid-only full-text layout, so upgrading it does not rebuild
// the index.
TEST(Schema, VersionThreeUpgradesWithoutRefill) {
    TempDir dir;
    write_v2_fixture(dir / "quarn.db");
    {
        auto c = sqlite::Connection::open(dir / "quarn.db");
        // Swaps in the newer full-text tables and plants one mismatched row, which survives only
        // if no refill runs.
        ASSERT_TRUE(c->execute_batch(
            "DROP TABLE assets_fts; DROP TABLE assets_fts_zh;"
            "CREATE VIRTUAL TABLE assets_fts USING fts5(file_name, description, description_zh, category, cat_id, "
            "tokenize = 'unicode61');"
            "CREATE VIRTUAL TABLE assets_fts_zh USING fts5(zh_name, zh_desc, zh_cat, tokenize = 'unicode61');"
            "INSERT INTO assets_fts(rowid, file_name) VALUES (1, 'stale');"
            "PRAGMA user_version = 3;"));
    }
    auto repo = SqliteRepository::open(dir / "quarn.db");
    ASSERT_TRUE(repo) << repo.error().display();
    (*repo)->with_connection([&](sqlite::Connection& c) {
        EXPECT_EQ(strings(c, "SELECT file_name FROM assets_fts"), (std::vector<std::string>{"stale"}));
    });
}

TEST(Schema, EmptyFullTextIsRefilledAtOpen) {
    // A refill that failed after an upgrade must not leave search empty for good.
    TempDir dir;
    { ASSERT_TRUE(SqliteRepository::open(dir / "quarn.db")); }
    {
        auto c = sqlite::Connection::open(dir / "quarn.db");
        // The row goes straight into assets and not into the full-text tables, which stay empty,
        // so the next open has to notice and refill them.
        ASSERT_TRUE(c->execute_batch(
            "INSERT INTO assets (volume_uuid, rel_path, file_name, category) VALUES ('V', 'a/rain.wav', 'rain.wav', "
            "'雨声');"));
    }
    auto repo = SqliteRepository::open(dir / "quarn.db");
    ASSERT_TRUE(repo);
    (*repo)->with_connection([&](sqlite::Connection& c) {
        // The file name and the category, with its ideographs split, are both searchable after the
        // reopen.
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'rain'"), 1);
        EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM assets_fts_zh WHERE assets_fts_zh MATCH '\"雨 声\"'"), 1);
    });
}

TEST(Schema, DamagedFullTextTablesDoNotKeepTheCatalogueFromOpening) {
    // Each entry damages assets_fts in a different way: a lost structure record, an unknown format
    // version, or a missing content table.
    const char* damages[] = {
        "DELETE FROM assets_fts_data WHERE id = 10",  // the index structure record
        "UPDATE assets_fts_config SET v = 99 WHERE k = 'version'",
        "DROP TABLE assets_fts_content",
    };
    for (const char* damage : damages) {
        SCOPED_TRACE(damage);
        TempDir dir;
        {
            auto repo = SqliteRepository::open(dir / "quarn.db");
            ASSERT_TRUE(repo);
            // One stored asset gives the later listing something to return.
            ASSERT_TRUE((*repo)->upsert_asset(testing::make_asset("V", "a/door.wav")));
        }
        {
            auto c = sqlite::Connection::open(dir / "quarn.db");
            ASSERT_TRUE(c->execute_batch(damage));
        }
        std::vector<std::string> logged;
        // Exactly one logged line containing "database error: " is expected. The open reports the
        // full-text problem once and still succeeds.
        auto repo = SqliteRepository::open(dir / "quarn.db", [&](std::string_view line) { logged.emplace_back(line); });
        ASSERT_TRUE(repo) << repo.error().display();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("database error: "), std::string::npos) << logged[0];

        // Listing reads the assets table and must still work while the full-text index is damaged.
        auto listed = (*repo)->list_assets(std::nullopt, 10, 0, std::nullopt);
        ASSERT_TRUE(listed) << listed.error().display();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().id.rel_path, "a/door.wav");
    }
}

TEST(Schema, ImportRootCountsAreExactFolderPrefixes) {
    TempDir dir;
    write_v2_fixture(dir / "quarn.db");
    {
        // The rows probe folder matching. They include the folder row itself, a child, a sibling
        // A/BC, a lower-case a/b, P_Q next to PxQ against LIKE's underscore wildcard, a backslash
        // path, and the same A/B path on volume V2.
        auto c = sqlite::Connection::open(dir / "quarn.db");
        // Bring the file to version 10 by hand so step 11 counts these roots.
        ASSERT_TRUE(c->execute_batch(
            "INSERT INTO assets (volume_uuid, rel_path, file_name) VALUES "
            "('V1', 'A/B', 'B'), ('V1', 'A/B/x.wav', 'x.wav'), ('V1', 'A/BC/x.wav', 'x.wav'), "
            "('V1', 'a/b/y.wav', 'y.wav'), ('V1', 'P_Q/z.wav', 'z.wav'), ('V1', 'PxQ/z.wav', 'z.wav'), "
            "('V1', 'B\\S/z.wav', 'z.wav'), ('V2', 'A/B/w.wav', 'w.wav');"
            "CREATE TABLE import_roots (volume_uuid TEXT NOT NULL, dir TEXT NOT NULL, name TEXT NOT NULL, imported_ms "
            "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (volume_uuid, dir));"
            "INSERT INTO import_roots (volume_uuid, dir, name) VALUES ('V1', 'A/B', 'B'), ('V1', 'P_Q', 'PQ'), "
            "('V1', 'B\\S', 'BS'), ('V1', 'a/B', 'aB');"));
        // Replaces the full-text tables and adds the columns, prefs table and index that the
        // earlier steps would have created, so opening runs only the steps after 10.
        ASSERT_TRUE(c->execute_batch(
            "DROP TABLE assets_fts; DROP TABLE assets_fts_zh;"
            "CREATE VIRTUAL TABLE assets_fts USING fts5(file_name, description, description_zh, category, cat_id);"
            "CREATE VIRTUAL TABLE assets_fts_zh USING fts5(zh_name, zh_desc, zh_cat);"
            "ALTER TABLE assets ADD COLUMN abs_path TEXT; CREATE TABLE prefs (key TEXT PRIMARY KEY, value TEXT NOT "
            "NULL); ALTER TABLE assets ADD COLUMN ucs_locked INTEGER NOT NULL DEFAULT 0; ALTER TABLE assets ADD "
            "COLUMN desc_locked INTEGER NOT NULL DEFAULT 0; ALTER TABLE assets ADD COLUMN meta_keywords TEXT; ALTER "
            "TABLE volumes ADD COLUMN package_name TEXT; CREATE INDEX idx_import_roots_volume ON "
            "import_roots(volume_uuid); PRAGMA user_version = 10;"));
    }
    auto repo = SqliteRepository::open(dir / "quarn.db");
    ASSERT_TRUE(repo) << repo.error().display();
    auto roots = (*repo)->list_import_roots(std::nullopt);
    ASSERT_TRUE(roots);
    std::map<std::string, std::uint64_t> counts;
    // Counts are per volume, so V2's A/B/w.wav does not add to V1's A/B.
    for (const auto& r : *roots) counts[r.dir] = r.assets;
    EXPECT_EQ(counts["A/B"], 2u);   // the folder itself and A/B/x.wav, not A/BC or a/b
    EXPECT_EQ(counts["P_Q"], 1u);   // the underscore matches only itself
    EXPECT_EQ(counts["B\\S"], 1u);  // a backslash matches itself
    EXPECT_EQ(counts["a/B"], 0u);   // case-sensitive
    // The stored counts equal a later recount.
    for (const auto& r : *roots) EXPECT_EQ(*(*repo)->refresh_import_root_count(r.volume_uuid, r.dir), (std::int64_t)r.assets);
}

// Migration must not add a second special folder when rows with is_special values already exist.
TEST(Schema, HistoryFolderIsNotDuplicated) {
    TempDir dir;
    {
        auto c = sqlite::Connection::open(dir / "quarn.db");
        // The existing rows are a folder named 'old' with is_special 1 and another with is_special
        // 2.
        ASSERT_TRUE(c->execute_batch(
            "CREATE TABLE workspace_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, parent_id "
            "INTEGER, sort_order INTEGER NOT NULL DEFAULT 0, is_special INTEGER NOT NULL DEFAULT 0, created_ms "
            "INTEGER NOT NULL DEFAULT 0); INSERT INTO workspace_folders (name, is_special) VALUES ('old', 1), "
            "('工作区', 2);"));
        auto m = schema::migrate(*c);
        ASSERT_TRUE(m) << m.error().display();
        // 'old' keeps its name and no row is added, so the is_special 1 folder is recognised by
        // its flag, not its name. The is_special 2 row ends up with a new name.
        EXPECT_EQ(strings(*c, "SELECT name FROM workspace_folders ORDER BY id"),
                  (std::vector<std::string>{"old", "标记"}));
    }
}

TEST(Schema, FailingStepIsRolledBackAndReported) {
    TempDir dir;
    auto c = sqlite::Connection::open(dir / "quarn.db");
    // A pre-existing volumes table makes step 1's CREATE TABLE fail.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE volumes (uuid TEXT PRIMARY KEY);"));
    auto r = schema::migrate(*c);
    ASSERT_FALSE(r);
    // The message names the failing step number followed by SQLite's own error text.
    EXPECT_EQ(r.error().display(), "database error: 迁移 1 失败: table volumes already exists");
    // The version stays 0, and only the hand-made table and its autoindex remain, so the failed
    // step left nothing behind.
    EXPECT_EQ(*schema::schema_version(*c), 0u);
    EXPECT_EQ(strings(*c, "SELECT name FROM sqlite_master"), (std::vector<std::string>{"volumes", "sqlite_autoindex_volumes_1"}));
}

}  // namespace
}  // namespace quarn_core
