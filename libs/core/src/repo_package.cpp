// Library packages: the trimmed copy of the catalogue that goes into a package, and the
// merge of a package's database into the catalogue.
#include <set>

#include <fmt/format.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/package.hpp"
#include "quarn_core/package_texts.hpp"
#include "quarn_core/path_spelling.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

namespace {

namespace texts = package;

// Builds a database error from one of the package texts, with the failed call's message put in
// that pattern's placeholder; fmt::runtime is needed because the pattern is chosen at run time,
// not in the format call.
Error wrap(std::string_view pattern, const Error& e) {
    return Error::database(fmt::format(fmt::runtime(pattern), e.message()));
}

// Prepares `sql`, binds `params` from placeholder 1 onward and executes it, returning the first
// failure; the empty default serves statements with no placeholders.
Status run(sqlite::Connection& conn, std::string_view sql, const std::vector<std::string>& params = {}) {
    auto st = QC_TRY(conn.prepare(sql));
    st.bind_all(1, params);
    QC_CHECK(st.execute());
    return {};
}

// The alias is formatted into the statement text while the path is bound as ?1, given as the URI
// that package::file_uri builds with the read-only flag; this file passes only the fixed aliases
// "exp" and "imp".
Status attach(sqlite::Connection& conn, const std::filesystem::path& path, std::string_view alias, bool read_only) {
    auto st = QC_TRY(conn.prepare(fmt::format("ATTACH DATABASE ?1 AS {}", alias)));
    st.bind(1, package::file_uri(path, read_only));
    QC_CHECK(st.execute());
    return {};
}

// The result is dropped: detaching follows both success and failure, and a failed detach must not
// replace the outcome the caller returns.
void detach(sqlite::Connection& conn, std::string_view alias) {
    (void)conn.execute(fmt::format("DETACH DATABASE {}", alias));
}

// Everything of other volumes leaves a one-volume copy: assets and volumes, their full-text
// rows and import roots, and the machine's own preferences and marks.
constexpr std::string_view kTrimCopySql[] = {
    "DELETE FROM exp.assets WHERE volume_uuid <> ?1",
    "DELETE FROM exp.volumes WHERE uuid <> ?1",
    "DELETE FROM exp.import_roots WHERE volume_uuid <> ?1",
    "DELETE FROM exp.assets_fts WHERE rowid NOT IN (SELECT rowid FROM exp.assets)",
    "DELETE FROM exp.assets_fts_zh WHERE rowid NOT IN (SELECT rowid FROM exp.assets)",
    "DELETE FROM exp.prefs",
    "DELETE FROM exp.workspace_items",
    "DELETE FROM exp.workspace_folders",
    // Drops the deleted rows' terms from the index segments too.
    "INSERT INTO exp.assets_fts(assets_fts) VALUES ('rebuild')",
    "INSERT INTO exp.assets_fts_zh(assets_fts_zh) VALUES ('rebuild')",
};

// Runs kTrimCopySql in order on the attached copy `exp`, giving ?1 the volume only to the
// statements that contain it. The full-text deletes come after the asset deletes because they keep
// only rowids still present in exp.assets. Returns the number of assets left in the copy.
Result<std::uint64_t> trim_copy(sqlite::Connection& conn, std::string_view volume) {
    const std::vector<std::string> id{std::string(volume)};
    {
        // The transaction is closed at the end of this block, before the VACUUM, since SQLite does
        // not run VACUUM inside an open transaction.
        auto tx = QC_TRY(sqlite::Transaction::begin(conn));
        for (std::string_view sql : kTrimCopySql)
            QC_CHECK(run(conn, sql, sql.find("?1") == std::string_view::npos ? std::vector<std::string>{} : id));
        QC_CHECK(tx.commit());
    }
    // Compacts the copy, so that no page of another volume's rows stays in the file.
    QC_CHECK(conn.execute("VACUUM exp"));
    // Counted after the trim, so the result is the one volume's assets; for example a catalogue of
    // 500 assets with 120 on the chosen volume returns 120.
    const auto count = QC_TRY(conn.query_i64("SELECT COUNT(*) FROM exp.assets"));
    return static_cast<std::uint64_t>(count);
}

// A package row the catalogue's readers can map: keys and names as text, numbers as numbers
// within their fields' range.
constexpr std::string_view kValidAssetRow =
    "typeof(ia.volume_uuid) = 'text' AND typeof(ia.rel_path) = 'text' AND typeof(ia.file_name) = 'text' "
    "AND typeof(ia.ext) = 'text' AND typeof(ia.size_bytes) = 'integer' AND typeof(ia.mtime_ms) = 'integer' "
    "AND typeof(ia.duration_sec) IN ('real', 'integer', 'null') "
    "AND (ia.sample_rate IS NULL OR (typeof(ia.sample_rate) = 'integer' AND ia.sample_rate BETWEEN 0 AND 4294967295)) "
    "AND (ia.channels IS NULL OR (typeof(ia.channels) = 'integer' AND ia.channels BETWEEN 0 AND 65535)) "
    "AND (ia.bit_depth IS NULL OR (typeof(ia.bit_depth) = 'integer' AND ia.bit_depth BETWEEN 0 AND 65535)) "
    "AND typeof(ia.codec) IN ('text', 'null') AND typeof(ia.description) IN ('text', 'null') "
    "AND typeof(ia.description_zh) IN ('text', 'null') AND typeof(ia.category) IN ('text', 'null') "
    "AND typeof(ia.cat_id) IN ('text', 'null') AND typeof(ia.abs_path) IN ('text', 'null') "
    "AND typeof(ia.meta_keywords) IN ('text', 'null') "
    "AND typeof(ia.has_bwf) = 'integer' AND ia.has_bwf BETWEEN -2147483648 AND 2147483647 "
    "AND typeof(ia.ucs_locked) = 'integer' AND typeof(ia.desc_locked) = 'integer'";

// New volumes start offline without a mount point: the other machine's mount says nothing
// about this one. The import sets online those mounted here afterwards.
constexpr std::string_view kMergeVolumesSql =
    "INSERT OR IGNORE INTO main.volumes (uuid, label, mount_point, is_online, last_seen_ms, package_name)\n"
    "SELECT uuid, label, NULL, 0, last_seen_ms, ?1 FROM imp.volumes\n"
    " WHERE typeof(uuid) = 'text' AND typeof(label) = 'text' AND typeof(last_seen_ms) = 'integer'";
// Runs after kMergeVolumesSql, so volumes the catalogue already had, which INSERT OR IGNORE
// skipped, are also tagged with this package's name.
constexpr std::string_view kPackageNameSql =
    "UPDATE main.volumes SET package_name = ?1 WHERE uuid IN (SELECT uuid FROM imp.volumes)";

// Known assets take the package's values whatever their lock flags say; the row keeps its
// key, its path and the lock flags themselves.
std::string refresh_known_sql() {
    // Joins each package row to the catalogue row with the same volume and relative path; package
    // rows failing kValidAssetRow change nothing, and abs_path is not among the columns written.
    return fmt::format(
        "UPDATE main.assets SET file_name = ia.file_name, ext = ia.ext, size_bytes = ia.size_bytes,\n"
        "  mtime_ms = ia.mtime_ms, duration_sec = ia.duration_sec, sample_rate = ia.sample_rate,\n"
        "  channels = ia.channels, bit_depth = ia.bit_depth, codec = ia.codec, description = ia.description,\n"
        "  description_zh = ia.description_zh, category = ia.category, cat_id = ia.cat_id,\n"
        "  has_bwf = ia.has_bwf, meta_keywords = ia.meta_keywords\n"
        "FROM imp.assets AS ia\n"
        "WHERE ia.volume_uuid = assets.volume_uuid AND ia.rel_path = assets.rel_path AND {}",
        kValidAssetRow);
}

// Copies every valid package row, lock flags included; INSERT OR IGNORE skips each key already in
// the catalogue, which are the rows the refresh just updated.
std::string insert_new_sql() {
    return fmt::format(
        "INSERT OR IGNORE INTO main.assets (volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms,\n"
        "  duration_sec, sample_rate, channels, bit_depth, codec, description, description_zh, category, cat_id,\n"
        "  has_bwf, abs_path, meta_keywords, ucs_locked, desc_locked)\n"
        "SELECT ia.volume_uuid, ia.rel_path, ia.file_name, ia.ext, ia.size_bytes, ia.mtime_ms, ia.duration_sec,\n"
        "  ia.sample_rate, ia.channels, ia.bit_depth, ia.codec, ia.description, ia.description_zh, ia.category,\n"
        "  ia.cat_id, ia.has_bwf, ia.abs_path, ia.meta_keywords, ia.ucs_locked, ia.desc_locked\n"
        "FROM imp.assets AS ia WHERE {}",
        kValidAssetRow);
}

// Counts package rows whose volume and path already exist in the catalogue; it must run before the
// insert, or every newly added row would count as known too.
constexpr std::string_view kKnownCountSql =
    "SELECT COUNT(*) FROM imp.assets AS ia WHERE EXISTS (SELECT 1 FROM main.assets AS ma\n"
    "  WHERE ma.volume_uuid = ia.volume_uuid AND ma.rel_path = ia.rel_path)";

// Collects column 0 of each result row as text; a non-text value or a failed step ends the call
// with that error.
Result<std::vector<std::string>> read_texts(sqlite::Connection& conn, std::string_view sql) {
    auto st = QC_TRY(conn.prepare(sql));
    std::vector<std::string> out;
    while (QC_TRY(st.step())) out.push_back(QC_TRY(st.get_text(0)));
    return out;
}

// One asset's values for the Chinese full-text table, buffered so that the reading statement has
// finished before any insert runs.
struct ZhRow {
    std::int64_t rowid = 0;
    std::string name;
    std::optional<std::string> desc_zh;
    std::optional<std::string> category;
};

// Steps 11 to 13 of a merge: both full-text tables of every asset in the scope, anew.
Status reindex_scope(sqlite::Connection& conn, const sqlite::ScopeClause& scope) {
    // "WHERE 1" is always true, so the scope's own conditions can be appended to it as they are;
    // the same suffix and parameters pick the scope in every statement below.
    const std::string rows = "SELECT rowid FROM main.assets WHERE 1" + scope.sql;
    // Old rows of the scope are removed from both tables first, so the inserts that follow do not
    // leave two entries for one rowid.
    for (std::string_view table : {"assets_fts", "assets_fts_zh"}) {
        if (auto r = run(conn, fmt::format("DELETE FROM main.{} WHERE rowid IN ({})", table, rows), scope.params); !r)
            return std::unexpected(wrap(texts::FTS_CLEAR_FAILED, r.error()));
    }
    // The English table takes the asset columns unchanged, so one INSERT ... SELECT fills it.
    if (auto r = run(conn,
                     "INSERT INTO main.assets_fts(rowid, file_name, description, description_zh, category, cat_id)\n"
                     "SELECT rowid, file_name, description, description_zh, category, cat_id FROM main.assets WHERE 1" +
                         scope.sql,
                     scope.params);
        !r)
        return std::unexpected(wrap(texts::FTS_EN_FAILED, r.error()));

    // The Chinese columns need cjk::split_cjk_chars applied in C++, so the scope's rows are read
    // into memory here and inserted one at a time below.
    std::vector<ZhRow> zh;
    {
        auto st = QC_TRY(
            conn.prepare("SELECT rowid, file_name, description_zh, category FROM main.assets WHERE 1" + scope.sql));
        st.bind_all(1, scope.params);
        while (QC_TRY(st.step())) {
            ZhRow row;
            row.rowid = QC_TRY(st.get_i64(0));
            row.name = QC_TRY(st.get_text(1));
            row.desc_zh = QC_TRY(st.get_opt<std::string>(2));
            row.category = QC_TRY(st.get_opt<std::string>(3));
            zh.push_back(std::move(row));
        }
    }
    // One prepared insert serves every row; it is reset before each new set of bindings, and a
    // missing description or category is split as an empty string.
    auto ins = conn.prepare("INSERT INTO main.assets_fts_zh(rowid, zh_name, zh_desc, zh_cat) VALUES (?1,?2,?3,?4)");
    if (!ins) return std::unexpected(wrap(texts::FTS_ZH_FAILED, ins.error()));
    for (const auto& row : zh) {
        ins->reset();
        ins->bind(1, row.rowid)
            .bind(2, cjk::split_cjk_chars(row.name))
            .bind(3, cjk::split_cjk_chars(row.desc_zh.value_or("")))
            .bind(4, cjk::split_cjk_chars(row.category.value_or("")));
        if (auto r = ins->execute(); !r) return std::unexpected(wrap(texts::FTS_ZH_FAILED, r.error()));
    }
    return {};
}

// Steps 15 and 16: the package's import roots of its volumes, then every root of those
// volumes counted afresh. The roots come from another catalogue: each folder takes this
// one's spelling ("Lib/" and "Lib//Rain" are "Lib" and "Lib/Rain"), so that it covers the
// rows and roots it names; one that names no folder is left out.
Status merge_import_roots(sqlite::Connection& conn, const sqlite::ScopeClause& scope) {
    // Reads the package's roots of the scoped volumes into memory, keeping only rows with text
    // keys and an integer time, then inserts them; any failure is reported as MERGE_ROOTS_FAILED.
    auto insert = [&]() -> Status {
        struct Root {
            std::string volume, dir, name;
            std::int64_t imported_ms = 0;
        };
        std::vector<Root> roots;
        {
            auto st = QC_TRY(conn.prepare(
                "SELECT volume_uuid, dir, name, imported_ms FROM imp.import_roots\n"
                " WHERE typeof(volume_uuid) = 'text' AND typeof(dir) = 'text' AND typeof(name) = 'text'\n"
                "   AND typeof(imported_ms) = 'integer'" +
                scope.sql));
            st.bind_all(1, scope.params);
            while (QC_TRY(st.step()))
                roots.push_back({QC_TRY(st.get_text(0)), QC_TRY(st.get_text(1)), QC_TRY(st.get_text(2)),
                                 QC_TRY(st.get_i64(3))});
        }
        // INSERT OR IGNORE keeps a root the catalogue already has under the same key; new roots
        // start at 0 assets until the recount below.
        auto ins = QC_TRY(conn.prepare(
            "INSERT OR IGNORE INTO main.import_roots (volume_uuid, dir, name, imported_ms, asset_count)\n"
            "VALUES (?1, ?2, ?3, ?4, 0)"));
        for (const Root& r : roots) {
            const std::string dir = path_spelling::catalog_folder(r.dir);
            if (dir.empty()) continue;
            ins.reset();
            QC_CHECK(ins.bind(1, r.volume).bind(2, dir).bind(3, r.name).bind(4, r.imported_ms).execute());
        }
        return {};
    };
    if (auto r = insert(); !r) return std::unexpected(wrap(texts::MERGE_ROOTS_FAILED, r.error()));
    // Recounts every catalogue root of the scoped volumes, not only the new ones, because the
    // merged assets can change how many files lie below an existing root too.
    auto recount = [&]() -> Status {
        std::vector<std::pair<std::string, std::string>> roots;
        {
            auto st = QC_TRY(conn.prepare("SELECT volume_uuid, dir FROM main.import_roots WHERE 1" + scope.sql));
            st.bind_all(1, scope.params);
            while (QC_TRY(st.step())) roots.emplace_back(QC_TRY(st.get_text(0)), QC_TRY(st.get_text(1)));
        }
        auto up = QC_TRY(conn.prepare("UPDATE main.import_roots SET asset_count = ?3 WHERE volume_uuid = ?1 AND dir = ?2"));
        for (const auto& [volume, dir] : roots) {
            // The count covers assets in `dir` and in every folder below it on that volume.
            const auto n = QC_TRY(sqlite::count_assets_at_or_below(conn, volume, dir));
            up.reset();
            QC_CHECK(up.bind(1, volume).bind(2, dir).bind(3, n).execute());
        }
        return {};
    };
    if (auto r = recount(); !r) return std::unexpected(wrap(texts::RECOUNT_ROOTS_FAILED, r.error()));
    return {};
}

// Steps 2 to 17 of a merge, with `imp` attached; the caller detaches.
Result<ImportReport> merge_attached(sqlite::Connection& conn, sqlite::Transaction& tx, std::string_view name) {
    // Both volume statements bind the package name as ?1.
    const std::vector<std::string> name_param{std::string(name)};
    if (auto r = run(conn, kMergeVolumesSql, name_param); !r)
        return std::unexpected(wrap(texts::MERGE_VOLUMES_FAILED, r.error()));
    if (auto r = run(conn, kPackageNameSql, name_param); !r)
        return std::unexpected(wrap(texts::PACKAGE_NAME_FAILED, r.error()));

    ImportReport report;
    report.package_name = std::string(name);
    // Lists the package's volumes with a text uuid; they scope the roots merge and seed the
    // reindex set.
    report.volumes = QC_TRY(read_texts(conn, "SELECT uuid FROM imp.volumes WHERE typeof(uuid) = 'text'"));

    // Both counts are taken before any asset is written: with 10 package rows of which 4 match
    // catalogue rows, the report shows 4 updated and 10 - 4 = 6 added.
    const auto total = QC_TRY(conn.query_i64("SELECT COUNT(*) FROM imp.assets"));
    const auto known = QC_TRY(conn.query_i64(kKnownCountSql));
    report.assets_updated = static_cast<std::uint64_t>(known);
    report.assets_added = total > known ? static_cast<std::uint64_t>(total - known) : 0;

    // Known rows first, so that the rows inserted next are not written twice.
    if (auto r = run(conn, refresh_known_sql()); !r)
        return std::unexpected(wrap(texts::MERGE_UPDATE_FAILED, r.error()));
    if (auto r = run(conn, insert_new_sql()); !r) return std::unexpected(wrap(texts::MERGE_INSERT_FAILED, r.error()));

    // Every merged asset is searchable, also one whose volume the package's table lacks.
    std::set<std::string> indexed(report.volumes.begin(), report.volumes.end());
    auto asset_volumes =
        QC_TRY(read_texts(conn, "SELECT DISTINCT volume_uuid FROM imp.assets AS ia WHERE " + std::string(kValidAssetRow)));
    indexed.insert(asset_volumes.begin(), asset_volumes.end());
    const std::vector<std::string> indexed_list(indexed.begin(), indexed.end());
    QC_CHECK(reindex_scope(conn, sqlite::scope_clause(std::nullopt, indexed_list, 1)));

    // A package database with no import_roots table skips the roots merge; a failure of this query
    // is treated the same way and does not fail the import.
    auto has_roots = conn.query_i64(
        "SELECT COUNT(*) FROM imp.sqlite_master WHERE type = 'table' AND name = 'import_roots'");
    if (has_roots && *has_roots > 0)
        QC_CHECK(merge_import_roots(conn, sqlite::scope_clause(std::nullopt, report.volumes, 1)));

    // The merge commits the caller's transaction here; on any earlier return the caller rolls it
    // back.
    if (auto r = tx.commit(); !r) return std::unexpected(wrap(texts::COMMIT_FAILED, r.error()));
    return report;
}

}  // namespace

// Writes a copy of the catalogue to `dest`. Without a volume it returns the whole catalogue's
// asset count; with one, it attaches the copy as `exp`, trims it to that volume and returns what
// is left.
Result<std::uint64_t> SqliteRepository::export_library_db(const std::filesystem::path& dest,
                                                          const std::optional<std::string>& volume) {
    std::lock_guard lock(mu_);
    {
        auto st = conn_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!st) return std::unexpected(wrap(texts::CHECKPOINT_FAILED, st.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(wrap(texts::CHECKPOINT_FAILED, row.error()));
            if (!*row) break;
        }
    }
    {
        // VACUUM INTO writes a compacted copy to the bound URI; SQLite fails it when the target
        // file already exists and is not empty.
        auto st = conn_.prepare("VACUUM INTO ?1");
        if (!st) return std::unexpected(wrap(texts::EXPORT_DB_FAILED, st.error()));
        st->bind(1, package::file_uri(dest, false));
        if (auto r = st->execute(); !r) return std::unexpected(wrap(texts::EXPORT_DB_FAILED, r.error()));
    }
    if (!volume) {
        const auto count = QC_TRY(conn_.query_i64("SELECT COUNT(*) FROM assets"));
        return static_cast<std::uint64_t>(count);
    }
    if (auto r = attach(conn_, dest, "exp", false); !r)
        return std::unexpected(wrap(texts::ATTACH_EXPORT_FAILED, r.error()));
    // The copy is detached whatever the trim returned, and that result, value or error, is passed
    // on unchanged.
    auto count = trim_copy(conn_, *volume);
    detach(conn_, "exp");
    return count;
}

Result<ImportReport> SqliteRepository::import_library_db(const std::filesystem::path& package_db,
                                                         std::string_view package_name) {
    std::lock_guard lock(mu_);
    // The transaction begins before the package is attached read-only as `imp`, so that every
    // write of the merge commits or rolls back as one.
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    if (auto r = attach(conn_, package_db, "imp", true); !r)
        return std::unexpected(wrap(texts::ATTACH_PACKAGE_FAILED, r.error()));
    // On success merge_attached has already committed; on failure the transaction is rolled back
    // here, and `imp` is detached in both cases.
    auto report = merge_attached(conn_, tx, package_name);
    if (!report) tx.rollback();
    detach(conn_, "imp");
    return report;
}

}  // namespace quarn_core
