#include "quarn_core/schema.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

namespace quarn_core::schema {

namespace {

// Step N takes the schema from version N-1 to N.
std::array<std::string, kCurrentVersion> migration_steps() {
    // The array holds exactly kCurrentVersion entries, with entry s-1 being step s; a longer list
    // does not compile. In step 4, abs_path is the volume's mount point joined to rel_path with
    // '/', for example '/Volumes/A' and 'x/y.wav' give '/Volumes/A/x/y.wav', or rel_path alone
    // when the volume is unknown or has no mount point. In step 11, the range from dir||'/' up to
    // dir||'0' covers every path under the folder, because '0' is the byte right after '/'. For
    // dir 'sfx' it counts 'sfx/a.wav' but neither 'sfx2/b.wav' nor 'sfx-a'.
    return {
        // 1
        "CREATE TABLE volumes (uuid TEXT PRIMARY KEY, label TEXT NOT NULL, mount_point TEXT, "
        "is_online INTEGER NOT NULL DEFAULT 0, last_seen_ms INTEGER NOT NULL DEFAULT 0);\n"
        "CREATE TABLE assets (volume_uuid TEXT NOT NULL, rel_path TEXT NOT NULL, file_name TEXT NOT NULL, "
        "ext TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0, mtime_ms INTEGER NOT NULL DEFAULT 0, "
        "duration_sec REAL, sample_rate INTEGER, channels INTEGER, bit_depth INTEGER, codec TEXT, description TEXT, "
        "description_zh TEXT, category TEXT, cat_id TEXT, has_bwf INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY (volume_uuid, rel_path));\n"
        "CREATE INDEX idx_assets_cat_id ON assets(cat_id);\n"
        "CREATE INDEX idx_assets_channels ON assets(channels);\n"
        "CREATE INDEX idx_assets_mtime ON assets(mtime_ms);\n"
        "CREATE VIRTUAL TABLE assets_fts USING fts5(volume_uuid UNINDEXED, rel_path UNINDEXED, file_name, "
        "description, description_zh, category, cat_id, tokenize = 'unicode61');",
        // 2
        "CREATE VIRTUAL TABLE IF NOT EXISTS assets_fts_zh USING fts5(volume_uuid UNINDEXED, rel_path UNINDEXED, "
        "zh_name, zh_desc, zh_cat, tokenize = 'unicode61');",
        // 3: the full-text tables lose their key columns; rows are keyed by the asset's row id.
        "DROP TABLE IF EXISTS assets_fts;\n"
        "DROP TABLE IF EXISTS assets_fts_zh;\n"
        "CREATE VIRTUAL TABLE assets_fts USING fts5(file_name, description, description_zh, category, cat_id, "
        "tokenize = 'unicode61');\n"
        "CREATE VIRTUAL TABLE assets_fts_zh USING fts5(zh_name, zh_desc, zh_cat, tokenize = 'unicode61');",
        // 4
        "ALTER TABLE assets ADD COLUMN abs_path TEXT;\n"
        "UPDATE assets SET abs_path = COALESCE((SELECT v.mount_point FROM volumes v WHERE v.uuid = "
        "assets.volume_uuid), '') || CASE WHEN COALESCE((SELECT v.mount_point FROM volumes v WHERE v.uuid = "
        "assets.volume_uuid), '') = '' THEN rel_path ELSE '/' || rel_path END;\n"
        "CREATE INDEX IF NOT EXISTS idx_assets_abs ON assets(abs_path);",
        // 5
        "CREATE TABLE IF NOT EXISTS prefs (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
        // 6
        "ALTER TABLE assets ADD COLUMN ucs_locked INTEGER NOT NULL DEFAULT 0;",
        // 7
        "ALTER TABLE assets ADD COLUMN desc_locked INTEGER NOT NULL DEFAULT 0;",
        // 8
        "ALTER TABLE assets ADD COLUMN meta_keywords TEXT;",
        // 9
        "ALTER TABLE volumes ADD COLUMN package_name TEXT;",
        // 10
        "CREATE TABLE IF NOT EXISTS import_roots (volume_uuid TEXT NOT NULL, dir TEXT NOT NULL, name TEXT NOT NULL, "
        "imported_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (volume_uuid, dir));\n"
        "CREATE INDEX IF NOT EXISTS idx_import_roots_volume ON import_roots(volume_uuid);",
        // 11: the count of each root uses the same case-sensitive folder rule as
        // Repository::refresh_import_root_count, so the two always agree.
        "ALTER TABLE import_roots ADD COLUMN asset_count INTEGER NOT NULL DEFAULT 0;\n"
        "UPDATE import_roots SET asset_count = (SELECT COUNT(*) FROM assets a WHERE a.volume_uuid = "
        "import_roots.volume_uuid AND (a.rel_path = import_roots.dir OR " +
            sqlite::below_folder_sql("a.rel_path", "import_roots.dir || '/'", "import_roots.dir || '0'") + "));",
        // 12
        "CREATE TABLE IF NOT EXISTS workspace_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
        "parent_id INTEGER, sort_order INTEGER NOT NULL DEFAULT 0, is_special INTEGER NOT NULL DEFAULT 0, "
        "created_ms INTEGER NOT NULL DEFAULT 0, FOREIGN KEY (parent_id) REFERENCES workspace_folders(id) "
        "ON DELETE CASCADE);\n"
        "CREATE INDEX IF NOT EXISTS idx_ws_folders_parent ON workspace_folders(parent_id);\n"
        "CREATE TABLE IF NOT EXISTS workspace_items (folder_id INTEGER NOT NULL, volume_uuid TEXT NOT NULL, "
        "rel_path TEXT NOT NULL, added_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (folder_id, volume_uuid, "
        "rel_path), FOREIGN KEY (folder_id) REFERENCES workspace_folders(id) ON DELETE CASCADE);\n"
        "CREATE INDEX IF NOT EXISTS idx_ws_items_added ON workspace_items(folder_id, added_at);\n"
        "INSERT INTO workspace_folders (name, parent_id, sort_order, is_special, created_ms) SELECT '历史记录', "
        "NULL, -1, 1, 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_folders WHERE is_special = 1);",
        // 13
        "UPDATE workspace_folders SET name = '标记' WHERE is_special = 2 AND name = '工作区';",
        // 14
        "ALTER TABLE workspace_items ADD COLUMN snap_name TEXT;\n"
        "ALTER TABLE workspace_items ADD COLUMN snap_desc TEXT;\n"
        "ALTER TABLE workspace_items ADD COLUMN snap_desc_zh TEXT;\n"
        "ALTER TABLE workspace_items ADD COLUMN snap_cat TEXT;\n"
        "ALTER TABLE workspace_items ADD COLUMN snap_dur REAL;\n"
        "ALTER TABLE workspace_items ADD COLUMN snap_at INTEGER NOT NULL DEFAULT 0;\n"
        "UPDATE workspace_items SET "
        "snap_name = (SELECT a.file_name FROM assets a WHERE a.volume_uuid = workspace_items.volume_uuid AND "
        "a.rel_path = workspace_items.rel_path), "
        "snap_desc = (SELECT a.description FROM assets a WHERE a.volume_uuid = workspace_items.volume_uuid AND "
        "a.rel_path = workspace_items.rel_path), "
        "snap_desc_zh = (SELECT a.description_zh FROM assets a WHERE a.volume_uuid = workspace_items.volume_uuid "
        "AND a.rel_path = workspace_items.rel_path), "
        "snap_cat = (SELECT a.category FROM assets a WHERE a.volume_uuid = workspace_items.volume_uuid AND "
        "a.rel_path = workspace_items.rel_path), "
        "snap_dur = (SELECT a.duration_sec FROM assets a WHERE a.volume_uuid = workspace_items.volume_uuid AND "
        "a.rel_path = workspace_items.rel_path), "
        "snap_at = 0 WHERE snap_name IS NULL;",
    };
}

}  // namespace

// A database that was never migrated reports 0, so migrate runs every step on it.
Result<std::uint32_t> schema_version(sqlite::Connection& conn) {
    auto v = conn.query_i64("PRAGMA user_version");
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
}

Result<std::uint32_t> migrate(sqlite::Connection& conn) {
    auto found = schema_version(conn);
    if (!found) return std::unexpected(found.error());
    const std::uint32_t v = *found;
    // A newer database is rejected before anything is written to it.
    if (v > kCurrentVersion)
        return std::unexpected(Error::database(
            fmt::format("数据库 schema 版本({}) 高于程序支持的版本({})，请升级软件", v, kCurrentVersion)));
    // An up-to-date database takes no transaction and skips the backfill.
    if (v == kCurrentVersion) return kCurrentVersion;

    const auto steps = migration_steps();
    // Steps run in order from the one after the stored version. For example, v = 2 runs steps 3
    // through 14, which are array entries 2 through 13.
    for (std::uint32_t s = v + 1; s <= kCurrentVersion; ++s) {
        // BEGIN IMMEDIATE takes the write lock up front, so the DDL in the step cannot fail later
        // while upgrading a read lock.
        auto tx = sqlite::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        // Returning here drops tx, and its destructor rolls back, so neither the step nor the
        // version bump is kept.
        if (auto r = conn.execute_batch(steps[s - 1]); !r)
            return std::unexpected(Error::database(fmt::format("迁移 {} 失败: {}", s, r.error().message())));
        // The version is set inside the same transaction, so it commits together with the step's
        // changes.
        if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {};", s)); !r)
            return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    // The hook gets the version from before migration, not the new one. It runs after every step
    // has committed, outside the loop's transactions.
    if (auto r = sqlite::run_post_migration_backfill(conn, v); !r) return std::unexpected(r.error());
    return kCurrentVersion;
}

}  // namespace quarn_core::schema
