// Index maintenance: the health report, the purges, missing files and relinking, duplicate
// groups and the metadata back-fill rows. Operations that walk folders or read files release
// the lock between their database phases, so file-system work never blocks the catalogue.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/maintenance.hpp"
#include "quarn_core/maintenance_texts.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/volume.hpp"

namespace quarn_core {

namespace fs = std::filesystem;
using maintenance::DupGroup;
using maintenance::DupMember;
using maintenance::IndexHealth;
using maintenance::MetaPatch;
using maintenance::MetaTarget;
using maintenance::MissingRow;
using maintenance::RelinkHit;
using maintenance::VolumeHealth;

namespace {

// The largest int64, bound as a LIMIT where the caller asks for no limit or for more than fits.
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// Clamps instead of casting straight across, because a uint64 above INT64_MAX would turn negative.
// For example, UINT64_MAX becomes INT64_MAX.
std::int64_t as_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kNoLimit) ? kNoLimit : static_cast<std::int64_t>(v);
}

// A metadata query that follows links.
bool path_exists(const std::string& path) {
    // Any stat failure, including a permission error, counts as not existing.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Expects the columns rowid, volume_uuid, rel_path, abs_path in that order. Both callers select
// exactly these and skip rows whose abs_path is NULL or empty.
Result<std::vector<MetaTarget>> read_targets(sqlite::Statement& st) {
    std::vector<MetaTarget> out;
    while (QC_TRY(st.step())) {
        MetaTarget t;
        t.rowid = QC_TRY(st.get_i64(0));
        t.key.volume_uuid = QC_TRY(st.get_text(1));
        t.key.rel_path = QC_TRY(st.get_text(2));
        t.abs_path = QC_TRY(st.get_text(3));
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Health report

Result<std::map<std::string, std::string>> SqliteRepository::volume_roots() {
    // One short look-up per volume through the key index instead of a pass over every row:
    // the health check reads the roots twice, and a catalogue holds a handful of volumes but
    // up to millions of rows.
    std::map<std::string, std::string> roots;
    std::lock_guard lock(mu_);
    // Each step finds the smallest volume above the current one. Paired with MIN below, the loop
    // visits every distinct volume once instead of reading every row.
    auto next = QC_TRY(conn_.prepare("SELECT volume_uuid FROM assets WHERE volume_uuid > ?1 "
                                     "ORDER BY volume_uuid LIMIT 1"));
    // Rows of one volume that could tell its root: both paths present and rel_path not empty.
    auto rows = QC_TRY(conn_.prepare("SELECT rel_path, abs_path FROM assets\n"
                                     "WHERE volume_uuid = ?1 AND abs_path IS NOT NULL AND abs_path <> '' "
                                     "AND rel_path <> ''"));
    // An empty table gives a NULL MIN, so get_opt gives no value and the loop does not run.
    auto first = QC_TRY(conn_.prepare("SELECT MIN(volume_uuid) FROM assets"));
    std::optional<std::string> id;
    if (QC_TRY(first.step())) id = QC_TRY(first.get_opt<std::string>(0));
    while (id) {
        rows.reset();
        rows.bind(1, *id);
        // The first row that passes the check decides the root, and the rest of the volume is not
        // read. A volume with no such row gets no entry in the map.
        while (QC_TRY(rows.step())) {
            const std::string rel = QC_TRY(rows.get_text(0));
            const std::string abs = QC_TRY(rows.get_text(1));
            // Only a row whose absolute path is its root, "/" and its relative path tells the
            // root; a relinked or inconsistent row would make a file the volume's root.
            if (abs.size() <= rel.size() || !abs.ends_with(rel) || abs[abs.size() - rel.size() - 1] != '/') continue;
            // For example, abs "/Volumes/SFX/rain/a.wav" and rel "rain/a.wav" pass, because the
            // character before rel is '/'. The root is "/Volumes/SFX/" before trimming.
            const std::string_view root(abs.data(), abs.size() - rel.size());
            roots.emplace(*id, std::string(volume::trim_trailing_slashes_keep_root(root)));
            break;
        }
        next.reset();
        next.bind(1, *id);
        id.reset();
        // When no greater volume exists, id stays empty and the walk ends.
        if (QC_TRY(next.step())) id = QC_TRY(next.get_text(0));
    }
    return roots;
}

// Runs in separate phases, each taking the lock only for its own queries: scoped counts, the
// per-volume table, then a random sample checked on disk without the lock. volume_roots takes the
// lock itself, so it is called between the locked blocks. checked_ms covers every phase.
Result<IndexHealth> SqliteRepository::health_check(std::uint64_t sample, const std::optional<std::string>& volume,
                                                   const OptionalList& online) {
    const auto start = std::chrono::steady_clock::now();
    IndexHealth h;

    // One mount table is read and used for every online test in this call.
    const auto mount_table = corvane_platform::mounts::system()->mount_table();
    std::vector<std::string> online_ids;
    // A given online list is used as it is. Otherwise a volume counts online only if it has a root
    // that is online, so a volume without a derivable root is left out.
    if (online) {
        online_ids = *online;
    } else {
        for (const auto& [id, root] : QC_TRY(volume_roots()))
            if (volume::root_online(id, root, *mount_table)) online_ids.push_back(id);
    }
    // The ids are bound, never written into the SQL.
    const sqlite::ScopeClause scope = sqlite::scope_clause(volume, online_ids, 1);
    // The leading "1" keeps the WHERE clause valid when the scope adds no condition.
    const std::string cond = "1" + scope.sql;
    // The duplicate counts of a large scope read the name and size index alone, in its
    // order, the volume test kept off the key index: from there every row of the scope is
    // fetched from the table and sorted, about 2 us a row where a volume's rows lie together
    // and 7 us where they lie scattered, against 0.15 us a catalogue row for the index pass
    // (measured at 1M rows). Below one row in kDupCountsSeekShare of the catalogue the
    // scope's own rows cost less in either layout, and they are what the counts then read.
    const sqlite::ScopeClause dup_scope = sqlite::scope_clause(volume, online_ids, 1, "+volume_uuid");
    const std::string dup_cond = "1" + dup_scope.sql;
    {
        std::lock_guard lock(mu_);
        // Returns 0 when the query gives no row. Only scoped queries bind the scope's parameters,
        // starting at ?1.
        auto count = [&](const std::string& sql, bool scoped) -> Result<std::uint64_t> {
            auto st = QC_TRY(conn_.prepare(sql));
            if (scoped) st.bind_all(1, scope.params);
            if (!QC_TRY(st.step())) return 0;
            return static_cast<std::uint64_t>(QC_TRY(st.get_i64(0)));
        };
        h.total_assets = QC_TRY(count("SELECT COUNT(*) FROM assets WHERE " + cond, true));
        const std::uint64_t all = QC_TRY(count("SELECT COUNT(*) FROM assets", false));
        // With a share of 30 and 1,000,000 rows in all, for example, a scope of 30,000 rows gives
        // 900,000, which is under the total. The counts then use cond and read the scope's own
        // rows.
        const bool dup_seek = h.total_assets * static_cast<std::uint64_t>(kDupCountsSeekShare) < all;
        const std::string& dup_where = dup_seek ? cond : dup_cond;
        // Counts orphans of assets_fts only, while the purge below also clears assets_fts_zh.
        h.fts_orphans = QC_TRY(count("SELECT COUNT(*) FROM assets_fts WHERE rowid NOT IN (SELECT rowid FROM assets)",
                                     false));
        // Path duplicates count each shared abs_path once as a group, and the rows beyond the
        // first as extras. For example, three rows with one path give 1 group and 2 rows.
        h.dup_path_groups = QC_TRY(count(fmt::format("SELECT COUNT(*) FROM (\n"
                                                     "                    SELECT abs_path FROM assets\n"
                                                     "                    WHERE abs_path IS NOT NULL AND abs_path <> '' "
                                                     "AND {}\n"
                                                     "                    GROUP BY abs_path HAVING COUNT(*) > 1)",
                                                     cond),
                                         true));
        h.dup_path_rows = QC_TRY(count(fmt::format("SELECT COALESCE(SUM(c - 1), 0) FROM (\n"
                                                   "                    SELECT COUNT(*) c FROM assets\n"
                                                   "                    WHERE abs_path IS NOT NULL AND abs_path <> '' "
                                                   "AND {}\n"
                                                   "                    GROUP BY abs_path HAVING COUNT(*) > 1)",
                                                   cond),
                                       true));
        h.meta_missing = QC_TRY(count(
            "SELECT COUNT(*) FROM assets WHERE (description IS NULL OR TRIM(description)='') AND " + cond, true));
        // Name and size duplicates ignore zero-size files. Unlike the path count, dup_rows sums
        // every member: three copies give 1 group and 3 rows.
        h.dup_groups = QC_TRY(count(fmt::format("SELECT COUNT(*) FROM (\n"
                                                "                            SELECT file_name FROM assets\n"
                                                "                            WHERE size_bytes > 0 AND {}\n"
                                                "                            GROUP BY file_name, size_bytes HAVING "
                                                "COUNT(*) > 1)",
                                                dup_where),
                                    true));
        h.dup_rows = QC_TRY(count(fmt::format("SELECT COALESCE(SUM(c), 0) FROM (\n"
                                              "                            SELECT COUNT(*) c FROM assets\n"
                                              "                            WHERE size_bytes > 0 AND {}\n"
                                              "                            GROUP BY file_name, size_bytes HAVING "
                                              "COUNT(*) > 1)",
                                              dup_where),
                                  true));
        // Rows outside the online scope count as offline. It is 0 when a single volume is asked
        // for, and min keeps the unsigned difference from wrapping.
        h.offline_assets = volume ? 0 : all - std::min(all, h.total_assets);
    }

    const auto roots = QC_TRY(volume_roots());
    {
        std::lock_guard lock(mu_);
        // Covers every volume in the catalogue whatever the scope, largest first, with the uuid
        // breaking ties.
        auto st = QC_TRY(
            conn_.prepare("SELECT volume_uuid, COUNT(*),\n"
                          "                            SUM(CASE WHEN description IS NULL OR TRIM(description)='' "
                          "THEN 1 ELSE 0 END)\n"
                          "                     FROM assets GROUP BY volume_uuid ORDER BY 2 DESC, 1"));
        while (QC_TRY(st.step())) {
            VolumeHealth v;
            v.uuid = QC_TRY(st.get_text(0));
            v.label = maintenance::volume_label(v.uuid);
            // A volume without a root keeps an empty mount point and the default online value, and
            // it is counted offline below when that is false.
            if (auto it = roots.find(v.uuid); it != roots.end()) {
                v.mount_point = it->second;
                v.online = volume::root_online(v.uuid, it->second, *mount_table);
            }
            v.assets = static_cast<std::uint64_t>(QC_TRY(st.get_i64(1)));
            v.meta_missing = static_cast<std::uint64_t>(QC_TRY(st.get_i64(2)));
            if (!v.online) ++h.offline_volumes;
            h.volumes.push_back(std::move(v));
        }
    }

    std::vector<std::string> paths;
    {
        // The scope's parameters start at ?2 because ?1 is the sample size.
        const sqlite::ScopeClause sample_scope = sqlite::scope_clause(volume, online_ids, 2);
        std::lock_guard lock(mu_);
        // ORDER BY RANDOM() sorts every matching row before the limit applies, so the cost grows
        // with the scope, not with the sample.
        auto st = QC_TRY(conn_.prepare(fmt::format("SELECT abs_path FROM assets WHERE abs_path IS NOT NULL AND "
                                                   "abs_path <> ''\n"
                                                   "                      AND 1{} ORDER BY RANDOM() LIMIT ?1",
                                                   sample_scope.sql)));
        st.bind(1, as_i64(sample)).bind_all(2, sample_scope.params);
        while (QC_TRY(st.step())) paths.push_back(QC_TRY(st.get_text(0)));
    }
    // This can be less than asked when the scope holds fewer paths.
    h.sample_total = paths.size();
    for (const std::string& p : paths) {
        // No value counts the file as missing, true counts an empty shell, and false counts
        // neither.
        auto shell = maintenance::is_empty_shell(p);
        if (!shell)
            ++h.sample_missing;
        else if (*shell)
            ++h.sample_empty_shell;
    }

    const auto elapsed = std::chrono::steady_clock::now() - start;
    h.checked_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return h;
}

// ---------------------------------------------------------------------------------------
// Purges

Result<std::uint64_t> SqliteRepository::purge_fts_orphans() {
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    const int a = QC_TRY(conn_.execute("DELETE FROM assets_fts WHERE rowid NOT IN (SELECT rowid FROM assets)"));
    const int b = QC_TRY(conn_.execute("DELETE FROM assets_fts_zh WHERE rowid NOT IN (SELECT rowid FROM assets)"));
    QC_CHECK(tx.commit());
    // Both tables are purged, and the report gives the larger of the two counts, not their sum.
    return static_cast<std::uint64_t>(std::max(a, b));
}

Result<std::uint64_t> SqliteRepository::purge_duplicate_paths(const std::optional<std::string>& volume,
                                                              const OptionalList& online) {
    const sqlite::ScopeClause scope = sqlite::scope_clause(volume, online, 1);
    std::vector<StableId> keys;
    {
        std::lock_guard lock(mu_);
        // The fragment appears twice but reuses the same numbered parameters.
        auto st = QC_TRY(conn_.prepare(fmt::format("SELECT volume_uuid, rel_path FROM assets\n"
                                                   "                     WHERE abs_path IS NOT NULL AND abs_path <> '' "
                                                   "AND 1=1 {}\n"
                                                   "                       AND rowid NOT IN (\n"
                                                   "                            SELECT MIN(rowid) FROM assets\n"
                                                   "                            WHERE abs_path IS NOT NULL AND "
                                                   "abs_path <> '' AND 1=1 {}\n"
                                                   "                            GROUP BY abs_path)",
                                                   scope.sql, scope.sql)));
        st.bind_all(1, scope.params);
        while (QC_TRY(st.step())) keys.push_back(StableId{QC_TRY(st.get_text(0)), QC_TRY(st.get_text(1))});
    }
    // The deletion runs after the lock is released, one key at a time through delete_asset.
    return prune_assets(keys);
}

// Counts only the keys that delete_asset reports as removed. An error returns at once, and keys
// handled before it stay deleted.
Result<std::uint64_t> SqliteRepository::prune_assets(const std::vector<StableId>& keys) {
    std::uint64_t deleted = 0;
    for (const StableId& key : keys)
        if (QC_TRY(delete_asset(key))) ++deleted;
    return deleted;
}

// For each volume, clears its assets, then its volumes and import_roots rows. These are separate
// steps, not one transaction. The total counts only asset rows.
Result<std::uint64_t> SqliteRepository::purge_volumes(const std::vector<std::string>& uuids) {
    std::uint64_t total = 0;
    for (const std::string& id : uuids) {
        const std::uint64_t n = QC_TRY(clear_volume_assets(id));
        {
            std::lock_guard lock(mu_);
            for (std::string_view sql :
                 {"DELETE FROM volumes WHERE uuid = ?1", "DELETE FROM import_roots WHERE volume_uuid = ?1"}) {
                auto st = QC_TRY(conn_.prepare(sql));
                QC_CHECK(st.bind(1, id).execute());
            }
        }
        total += n;
    }
    return total;
}

// ---------------------------------------------------------------------------------------
// Missing files and relinking

Result<std::vector<MissingRow>> SqliteRepository::find_missing(std::uint64_t limit,
                                                              const std::optional<std::string>& volume,
                                                              const OptionalList& online) {
    const sqlite::ScopeClause scope = sqlite::scope_clause(volume, online, 2);
    std::vector<MissingRow> rows;
    {
        std::lock_guard lock(mu_);
        // The limit bounds the rows examined, not the missing rows found. A file that exists drops
        // out below, so fewer than limit rows can come back.
        auto st = QC_TRY(conn_.prepare("SELECT volume_uuid, rel_path, abs_path, file_name, size_bytes FROM assets\n"
                                       "WHERE abs_path IS NOT NULL AND abs_path <> '' AND 1=1 " +
                                       scope.sql + " LIMIT ?1"));
        st.bind(1, as_i64(limit)).bind_all(2, scope.params);
        while (QC_TRY(st.step())) {
            MissingRow r;
            r.volume_uuid = QC_TRY(st.get_text(0));
            r.rel_path = QC_TRY(st.get_text(1));
            r.abs_path = QC_TRY(st.get_text(2));
            r.file_name = QC_TRY(st.get_text(3));
            r.size_bytes = QC_TRY(st.get_i64(4));
            rows.push_back(std::move(r));
        }
    }
    const auto roots = QC_TRY(volume_roots());

    const auto mount_table = corvane_platform::mounts::system()->mount_table();
    // Asked once per volume and call.
    std::unordered_map<std::string, bool> online_of;
    // Caches one online answer per volume for this call, so the mount test runs once per volume,
    // not once per row.
    auto reachable = [&](const std::string& id, const std::string& root) {
        auto it = online_of.find(id);
        if (it == online_of.end()) it = online_of.emplace(id, volume::root_online(id, root, *mount_table)).first;
        return it->second;
    };
    std::vector<MissingRow> out;
    std::unordered_map<std::string, maintenance::NameIndex> indexes;
    std::optional<std::vector<std::string>> skip_dirs;
    for (MissingRow& r : rows) {
        const auto root = roots.find(r.volume_uuid);
        // Rows whose volume has no root or is offline are returned unchecked, with volume_online
        // left unset, since absence cannot be judged there.
        if (root == roots.end() || !reachable(r.volume_uuid, root->second)) {
            out.push_back(std::move(r));
            continue;
        }
        // A file that still exists is not missing and is dropped.
        if (path_exists(r.abs_path)) continue;
        auto it = indexes.find(r.volume_uuid);
        // The name index of a volume is built only when its first missing file is found, and at
        // most once. The pseudo mount point list is read once per call.
        if (it == indexes.end()) {
            if (!skip_dirs) skip_dirs = maintenance::pseudo_mount_points();
            it = indexes
                     .emplace(r.volume_uuid, maintenance::build_name_index(root->second, maintenance::kNameIndexBudget,
                                                                           *skip_dirs))
                     .first;
        }
        // A candidate must match both the file name and the stored size.
        if (auto hit = it->second.find(maintenance::NameKey{r.file_name, r.size_bytes}); hit != it->second.end())
            r.candidate = maintenance::path_text(hit->second);
        r.volume_online = true;
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<RelinkHit>> SqliteRepository::relink_scan(std::string_view dir, const std::vector<StableId>& keys) {
    if (keys.empty()) return std::vector<RelinkHit>{};
    struct Row {
        RelinkHit hit;
        std::int64_t size = 0;
    };
    std::vector<Row> rows;
    {
        std::lock_guard lock(mu_);
        auto st = QC_TRY(conn_.prepare("SELECT volume_uuid, rel_path, abs_path, file_name, size_bytes FROM assets\n"
                                       "WHERE volume_uuid = ?1 AND rel_path = ?2"));
        for (const StableId& key : keys) {
            st.reset();
            st.bind(1, key.volume_uuid).bind(2, key.rel_path);
            // Keys with no row are dropped without an error.
            if (!QC_TRY(st.step())) continue;
            Row r;
            r.hit.volume_uuid = QC_TRY(st.get_text(0));
            r.hit.rel_path = QC_TRY(st.get_text(1));
            // A NULL stored path becomes empty text, so any found file counts as a new path.
            r.hit.old_abs_path = QC_TRY(st.get_opt<std::string>(2)).value_or("");
            r.hit.file_name = QC_TRY(st.get_text(3));
            r.size = QC_TRY(st.get_i64(4));
            rows.push_back(std::move(r));
        }
    }
    if (rows.empty()) return std::vector<RelinkHit>{};
    // The index covers the given folder, not the volume's root, and is built after the lock is
    // released.
    const maintenance::NameIndex index = maintenance::build_name_index(fs::path(std::string(dir)));
    std::vector<RelinkHit> out;
    for (Row& r : rows) {
        const auto it = index.find(maintenance::NameKey{r.hit.file_name, r.size});
        if (it == index.end()) continue;
        // Stored absolute paths keep the file system's own bytes.
        if (it->second == r.hit.old_abs_path) continue;
        r.hit.new_abs_path = maintenance::path_text(it->second);
        out.push_back(std::move(r.hit));
    }
    return out;
}

// When the volume has a mount point, the new relative path is derived below it. Otherwise the key
// stays and only abs_path changes. Returns false when no row has the old key. The whole call runs
// under the lock as a single update.
Result<bool> SqliteRepository::relink_asset(std::string_view volume_uuid, std::string_view old_rel_path,
                                            std::string_view new_abs_path) {
    std::lock_guard lock(mu_);
    std::optional<std::string> mount;
    {
        auto st = QC_TRY(conn_.prepare("SELECT mount_point FROM volumes WHERE uuid = ?1 AND mount_point IS NOT NULL"));
        st.bind(1, volume_uuid);
        if (QC_TRY(st.step())) mount = QC_TRY(st.get_text(0));
    }
    std::string new_rel(old_rel_path);
    if (mount) {
        // Playback opens mount point + relative path: a path that is not below the mount
        // point would look relinked and yet not play.
        auto rel = maintenance::rel_below_mount(fs::path(*mount), fs::path(std::string(new_abs_path)));
        if (!rel) return std::unexpected(Error::other(fmt::format(fmt::runtime(maintenance_texts::RELINK_OUTSIDE_MOUNT),
                                                                  new_abs_path)));
        new_rel = std::move(*rel);
    }
    auto st = QC_TRY(conn_.prepare("UPDATE assets SET rel_path = ?1, abs_path = ?2\n"
                                   "WHERE volume_uuid = ?3 AND rel_path = ?4"));
    st.bind(1, new_rel).bind(2, new_abs_path).bind(3, volume_uuid).bind(4, old_rel_path);
    // Returns the number of rows changed.
    const int changed = QC_TRY(st.execute());
    return changed > 0;
}

// ---------------------------------------------------------------------------------------
// Duplicate groups

Result<std::vector<DupGroup>> SqliteRepository::duplicate_groups(std::uint64_t limit,
                                                                const std::optional<std::string>& volume,
                                                                const OptionalList& online) {
    // First collects the (name, size) pairs, largest reclaimable size first, then reads each
    // pair's members. Each phase takes the lock on its own.
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    {
        const sqlite::ScopeClause scope = sqlite::scope_clause(volume, online, 2);
        const std::vector<std::string> ids = sqlite::scope_volumes(volume, online);
        std::lock_guard lock(mu_);
        // The whole catalogue or a large scope is read once, in table order, every row
        // tested: from the key index (a volume test) or the name and size index (the
        // grouping) each row would be a seek of its own, about 1 us where a volume's rows lie
        // together and 5 us where they lie scattered, against 0.4 to 0.8 us a catalogue row
        // for the pass (measured at 1M rows). Below one row in kDupGroupsSeekShare of the
        // catalogue the scope's own rows cost less in either layout, and they are what the
        // grouping then reads, through the key index; counting them stops at that share.
        bool seek = false;
        // An empty id list skips the count, and the grouping passes over the whole table.
        if (!ids.empty()) {
            // For example, 1,000,000 rows with a share of 50 give a cap of 20,000. Counting the
            // scope stops there, and seeking is chosen only when the scope holds fewer.
            const std::int64_t cap = QC_TRY(conn_.query_i64("SELECT COUNT(*) FROM assets")) / kDupGroupsSeekShare;
            seek = QC_TRY(sqlite::count_volume_rows(conn_, ids, cap)) < cap;
        }
        // NOT INDEXED makes the grouping read the table in order instead of through an index.
        auto st = QC_TRY(conn_.prepare(fmt::format("SELECT file_name, size_bytes FROM assets{}\n"
                                                   "WHERE size_bytes > 0 AND abs_path IS NOT NULL AND abs_path <> ''\n"
                                                   "AND 1=1 {}\n"
                                                   "GROUP BY file_name, size_bytes HAVING COUNT(*) > 1\n"
                                                   "ORDER BY size_bytes * (COUNT(*) - 1) DESC\n"
                                                   "LIMIT ?1",
                                                   seek ? "" : " NOT INDEXED", scope.sql)));
        st.bind(1, as_i64(limit)).bind_all(2, scope.params);
        while (QC_TRY(st.step())) pairs.emplace_back(QC_TRY(st.get_text(0)), QC_TRY(st.get_i64(1)));
    }
    std::vector<DupGroup> groups;
    // Parameters start at ?3 because ?1 and ?2 are the name and size.
    const sqlite::ScopeClause scope = sqlite::scope_clause(volume, online, 3);
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("SELECT volume_uuid, rel_path, abs_path, file_name, size_bytes,\n"
                                   "duration_sec, description\n"
                                   "FROM assets\n"
                                   "WHERE file_name = ?1 AND size_bytes = ?2 AND abs_path IS NOT NULL\n"
                                   "AND 1=1 " +
                                   scope.sql +
                                   "\n"
                                   "ORDER BY abs_path, volume_uuid, rel_path"));
    for (const auto& [name, size] : pairs) {
        st.reset();
        st.bind(1, name).bind(2, size).bind_all(3, scope.params);
        // reclaim_bytes starts at 0 and is set once the members are known.
        DupGroup g{name, size, 0, {}};
        while (QC_TRY(st.step())) {
            DupMember m;
            m.volume_uuid = QC_TRY(st.get_text(0));
            m.rel_path = QC_TRY(st.get_text(1));
            m.abs_path = QC_TRY(st.get_text(2));
            m.file_name = QC_TRY(st.get_text(3));
            m.size_bytes = QC_TRY(st.get_i64(4));
            m.duration_sec = QC_TRY(st.get_opt<double>(5));
            m.description = QC_TRY(st.get_opt<std::string>(6));
            g.members.push_back(std::move(m));
        }
        // The catalogue may have changed since the groups were counted.
        if (g.members.size() < 2) continue;
        // Everything but one copy can be reclaimed. For example, 3 copies of 10 MB give 20 MB.
        g.reclaim_bytes = static_cast<std::int64_t>(g.members.size() - 1) * size;
        groups.push_back(std::move(g));
    }
    return groups;
}

// ---------------------------------------------------------------------------------------
// Metadata back-fills

Result<std::vector<MetaTarget>> SqliteRepository::meta_targets(std::uint64_t limit,
                                                              const std::optional<std::string>& volume,
                                                              const OptionalList& online) {
    const sqlite::ScopeClause scope = sqlite::scope_clause(volume, online, 2);
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("SELECT rowid, volume_uuid, rel_path, abs_path FROM assets\n"
                                   "WHERE (description IS NULL OR TRIM(description)='')\n"
                                   "AND abs_path IS NOT NULL AND abs_path <> '' " +
                                   scope.sql + "\nLIMIT ?1"));
    // A limit of 0 means no limit.
    st.bind(1, limit == 0 ? kNoLimit : as_i64(limit)).bind_all(2, scope.params);
    return read_targets(st);
}

// Pages by rowid. The caller passes the last rowid of the previous page, and each page continues
// with the next rows whose meta_keywords is still NULL.
Result<std::vector<MetaTarget>> SqliteRepository::extra_meta_targets(std::int64_t after_rowid, std::uint64_t limit) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("SELECT rowid, volume_uuid, rel_path, abs_path FROM assets\n"
                                   "WHERE rowid > ?1 AND meta_keywords IS NULL\n"
                                   "AND abs_path IS NOT NULL AND abs_path <> ''\n"
                                   "ORDER BY rowid\n"
                                   "LIMIT ?2"));
    st.bind(1, after_rowid).bind(2, limit == 0 ? kNoLimit : as_i64(limit));
    return read_targets(st);
}

Result<bool> SqliteRepository::apply_meta_patch(const StableId& key, const MetaPatch& patch) {
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    std::optional<std::string> description = patch.description;
    // With description_only_if_blank, a stored description that is not blank wins and the patch's
    // description is dropped.
    if (description && patch.description_only_if_blank) {
        auto st = QC_TRY(conn_.prepare("SELECT TRIM(description) <> '' FROM assets WHERE volume_uuid = ?1 AND "
                                       "rel_path = ?2"));
        st.bind(1, key.volume_uuid).bind(2, key.rel_path);
        // A NULL comparison (no description) is blank too.
        if (QC_TRY(st.step()) && !st.is_null(0) && QC_TRY(st.get_i64(0)) != 0) description.reset();
    }
    // COALESCE keeps the stored value wherever the patch binds NULL, so a patch can set fields but
    // never clear them.
    auto up = QC_TRY(conn_.prepare("UPDATE assets SET description = COALESCE(?1, description),\n"
                                   "category = COALESCE(?2, category),\n"
                                   "cat_id = COALESCE(?3, cat_id),\n"
                                   "has_bwf = COALESCE(?4, has_bwf),\n"
                                   "meta_keywords = COALESCE(?7, meta_keywords)\n"
                                   "WHERE volume_uuid = ?5 AND rel_path = ?6"));
    up.bind(1, description).bind(2, patch.category).bind(3, patch.cat_id).bind(4, patch.has_bwf);
    up.bind(5, key.volume_uuid).bind(6, key.rel_path).bind(7, patch.keywords);
    if (QC_TRY(up.execute()) == 0) return false;  // the transaction rolls back, nothing written

    std::int64_t rowid = 0;
    {
        // The rowid is read after the update, inside the same transaction, to find the full-text
        // rows.
        auto st = QC_TRY(conn_.prepare("SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
        st.bind(1, key.volume_uuid).bind(2, key.rel_path);
        if (!QC_TRY(st.step())) return false;
        rowid = QC_TRY(st.get_i64(0));
    }
    // assets_fts mirrors the same COALESCE rule, so it keeps the values assets now holds.
    auto fts = QC_TRY(conn_.prepare("UPDATE assets_fts SET description = COALESCE(?1, description), "
                                    "category = COALESCE(?2, category), cat_id = COALESCE(?3, cat_id) "
                                    "WHERE rowid = ?4"));
    QC_CHECK(fts.bind(1, description).bind(2, patch.category).bind(3, patch.cat_id).bind(4, rowid).execute());
    // The zh table receives the category split into CJK characters, and only when the patch sets a
    // category.
    if (patch.category) {
        auto zh = QC_TRY(conn_.prepare("UPDATE assets_fts_zh SET zh_cat = ?1 WHERE rowid = ?2"));
        QC_CHECK(zh.bind(1, cjk::split_cjk_chars(*patch.category)).bind(2, rowid).execute());
    }
    QC_CHECK(tx.commit());
    return true;
}

}  // namespace quarn_core
