// Volumes, import roots and the front end's stored preferences.
#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/volume.hpp"

namespace quarn_core {

namespace {

// Turns the path's own bytes into valid UTF-8 catalogue text; an absent path stays absent.
std::optional<std::string> mount_text(const std::optional<std::filesystem::path>& p) {
    if (!p) return std::nullopt;
    return utf8::sanitize(p->native());
}

// Reads columns by position, so every SELECT that feeds it must list uuid, label, mount_point,
// is_online and last_seen_ms in this order.
Result<Volume> volume_from_row(const sqlite::Statement& st) {
    Volume v;
    v.uuid = QC_TRY(st.get_text(0));
    v.label = QC_TRY(st.get_text(1));
    v.mount_point = QC_TRY(st.get_opt<std::string>(2));
    v.is_online = QC_TRY(st.get_i64(3)) != 0;
    v.last_seen_ms = QC_TRY(st.get_i64(4));
    return v;
}

}  // namespace

// Inserts a new volume or overwrites these four fields of an existing one; columns not listed,
// such as package_name, keep their stored values on conflict.
Status SqliteRepository::upsert_volume(const Volume& v) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(
        "INSERT INTO volumes (uuid, label, mount_point, is_online, last_seen_ms)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "             ON CONFLICT(uuid) DO UPDATE SET\n"
        "               label = excluded.label,\n"
        "               mount_point = excluded.mount_point,\n"
        "               is_online = excluded.is_online,\n"
        "               last_seen_ms = excluded.last_seen_ms"));
    st.bind(1, v.uuid).bind(2, v.label).bind(3, v.mount_point).bind(4, v.is_online).bind(5, v.last_seen_ms);
    QC_CHECK(st.execute());
    return {};
}

Status SqliteRepository::set_volume_package_name(std::string_view uuid, const std::optional<std::string>& name) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("UPDATE volumes SET package_name = ?2 WHERE uuid = ?1"));
    QC_CHECK(st.bind(1, uuid).bind(2, name).execute());
    return {};
}

// An unknown uuid gives an empty optional, not an error.
Result<std::optional<Volume>> SqliteRepository::get_volume(std::string_view uuid) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(
        "SELECT uuid, label, mount_point, is_online, last_seen_ms\n"
        "                     FROM volumes WHERE uuid = ?1"));
    st.bind(1, uuid);
    if (!QC_TRY(st.step())) return std::optional<Volume>{};
    return std::optional<Volume>{QC_TRY(volume_from_row(st))};
}

Result<std::vector<Volume>> SqliteRepository::list_volumes() {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(
        "SELECT uuid, label, mount_point, is_online, last_seen_ms FROM volumes\n"
        "                 ORDER BY label"));
    std::vector<Volume> out;
    while (QC_TRY(st.step())) out.push_back(QC_TRY(volume_from_row(st)));
    return out;
}

Status SqliteRepository::set_volume_online(std::string_view uuid, const std::optional<std::filesystem::path>& mount_point,
                                           bool online, std::int64_t last_seen_ms) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(
        "UPDATE volumes SET mount_point = ?2, is_online = ?3, last_seen_ms = ?4\n"
        "                 WHERE uuid = ?1"));
    st.bind(1, uuid).bind(2, mount_text(mount_point)).bind(3, online).bind(4, last_seen_ms);
    // Zero changed rows is reported as not_found, so a caller learns the volume was never
    // registered.
    if (QC_TRY(st.execute()) == 0) return std::unexpected(Error::not_found(fmt::format("volume {}", uuid)));
    return {};
}

Result<std::int64_t> SqliteRepository::volume_asset_count(std::string_view uuid) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("SELECT COUNT(*) FROM assets WHERE volume_uuid = ?1"));
    st.bind(1, uuid);
    // COUNT(*) always yields one row, so step is only checked for failure; a volume with no assets
    // gives 0.
    QC_CHECK(st.step());
    return st.get_i64(0);
}

// Returns the uuid and trimmed mount point of the volume whose mount is the longest proper
// ancestor of the path, or empty when none is.
Result<std::optional<std::pair<std::string, std::string>>> SqliteRepository::find_enclosing_volume(
    std::string_view path_in) {
    using Found = std::optional<std::pair<std::string, std::string>>;
    const std::string_view path = volume::trim_trailing_slashes(path_in);
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("SELECT uuid, COALESCE(mount_point,'') FROM volumes"));
    Found best;
    for (;;) {
        auto more = st.step();
        // A failed step stops the loop, and the best match so far is returned as a success.
        if (!more || !*more) break;  // read failures end the scan with what was found
        auto uuid = st.get_text(0);
        auto mount = st.get_text(1);
        // A row whose text cannot be read is passed over rather than ending the scan.
        if (!uuid || !mount) continue;
        const std::string_view mp = volume::trim_trailing_slashes(*mount);
        // A mount that trims to nothing is skipped, and so is a mount equal to the path: a volume
        // does not enclose its own mount point.
        if (mp.empty() || mp == path) continue;
        // The slash test keeps "/Volumes/AB/x" from matching a mount of "/Volumes/A"; with mounts
        // "/Volumes/A" and "/Volumes/A/Sub", the path "/Volumes/A/Sub/x" gets the longer one.
        if (path.size() > mp.size() && path.starts_with(mp) && path[mp.size()] == '/') {
            if (!best || mp.size() > best->second.size()) best = std::pair{std::move(*uuid), std::string(mp)};
        }
    }
    return best;
}

Status SqliteRepository::absorb_volume(std::string_view from_uuid, std::string_view into_uuid,
                                       std::string_view prefix) {
    // Absorbing a volume into itself would delete its own row and orphan every asset.
    if (from_uuid == into_uuid)
        return std::unexpected(Error::volume(fmt::format("不能将卷并入自身：{}", from_uuid)));
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    // A template whose braces later take the column name: with prefix "Sub", a rel_path "a.wav"
    // becomes "Sub/a.wav"; without a prefix the column is kept as is.
    const std::string new_path = prefix.empty() ? "{}" : "?3 || '/' || {}";
    {
        // Assets move first and by UPDATE; when a prefix is given it comes first in their relative
        // paths, matching how roots and marked items are rekeyed below.
        auto st = QC_TRY(conn_.prepare(
            prefix.empty() ? "UPDATE assets SET volume_uuid = ?1 WHERE volume_uuid = ?2"
                           : "UPDATE assets SET volume_uuid = ?1, rel_path = ?2 || '/' || rel_path\n"
                             "                 WHERE volume_uuid = ?3"));
        if (prefix.empty())
            st.bind(1, into_uuid).bind(2, from_uuid);
        else
            st.bind(1, into_uuid).bind(2, prefix).bind(3, from_uuid);
        QC_CHECK(st.execute());
    }
    // Import roots and marked items name files by the same key, so they move with the
    // assets; an entry the receiving volume already has is kept once.
    {
        auto ins = QC_TRY(conn_.prepare(fmt::format(
            "INSERT OR IGNORE INTO import_roots (volume_uuid, dir, name, imported_ms, asset_count) "
            "SELECT ?1, {}, name, imported_ms, asset_count FROM import_roots WHERE volume_uuid = ?2",
            fmt::format(fmt::runtime(new_path), "dir"))));
        ins.bind(1, into_uuid).bind(2, from_uuid);
        if (!prefix.empty()) ins.bind(3, prefix);
        QC_CHECK(ins.execute());
        // The source rows are deleted after copying, so one that clashed with an existing entry of
        // the receiving volume is dropped, not kept twice.
        auto del = QC_TRY(conn_.prepare("DELETE FROM import_roots WHERE volume_uuid = ?1"));
        QC_CHECK(del.bind(1, from_uuid).execute());
    }
    {
        auto ins = QC_TRY(conn_.prepare(fmt::format(
            "INSERT OR IGNORE INTO workspace_items (folder_id, volume_uuid, rel_path, added_at, snap_name, "
            "snap_desc, snap_desc_zh, snap_cat, snap_dur, snap_at) "
            "SELECT folder_id, ?1, {}, added_at, snap_name, snap_desc, snap_desc_zh, snap_cat, snap_dur, snap_at "
            "FROM workspace_items WHERE volume_uuid = ?2",
            fmt::format(fmt::runtime(new_path), "rel_path"))));
        ins.bind(1, into_uuid).bind(2, from_uuid);
        if (!prefix.empty()) ins.bind(3, prefix);
        QC_CHECK(ins.execute());
        auto del = QC_TRY(conn_.prepare("DELETE FROM workspace_items WHERE volume_uuid = ?1"));
        QC_CHECK(del.bind(1, from_uuid).execute());
    }
    {
        // The source volume row goes last, once nothing in these tables still names it.
        auto st = QC_TRY(conn_.prepare("DELETE FROM volumes WHERE uuid = ?1"));
        QC_CHECK(st.bind(1, from_uuid).execute());
    }
    return tx.commit();
}

Status SqliteRepository::upsert_import_root(std::string_view volume_uuid, std::string_view dir,
                                            std::string_view name) {
    // An empty dir or name is ignored and reported as success, with nothing written.
    if (dir.empty() || name.empty()) return {};
    std::lock_guard lock(mu_);
    // imported_ms is whole seconds times 1000; on conflict the name and time are replaced and
    // asset_count is kept.
    auto st = QC_TRY(conn_.prepare(
        "INSERT INTO import_roots (volume_uuid, dir, name, imported_ms)\n"
        "             VALUES (?1, ?2, ?3, (strftime('%s','now') * 1000))\n"
        "             ON CONFLICT(volume_uuid, dir) DO UPDATE SET name = excluded.name,\n"
        "                                                        imported_ms = excluded.imported_ms"));
    QC_CHECK(st.bind(1, volume_uuid).bind(2, dir).bind(3, name).execute());
    return {};
}

Result<std::vector<ImportRoot>> SqliteRepository::list_import_roots(const OptionalList& volume_ids) {
    std::lock_guard lock(mu_);
    // The LEFT JOIN keeps roots whose volume row is gone, and COALESCE shows them as offline.
    auto st = QC_TRY(conn_.prepare(
        "SELECT r.volume_uuid, r.dir, r.name, r.asset_count,\n"
        "                          COALESCE(v.is_online, 0) AS online\n"
        "                   FROM import_roots r\n"
        "                   LEFT JOIN volumes v ON v.uuid = r.volume_uuid\n"
        "                   ORDER BY r.volume_uuid, r.dir"));
    std::vector<ImportRoot> out;
    while (QC_TRY(st.step())) {
        ImportRoot r;
        r.volume_uuid = QC_TRY(st.get_text(0));
        r.dir = QC_TRY(st.get_text(1));
        r.name = QC_TRY(st.get_text(2));
        const std::int64_t count = QC_TRY(st.get_i64(3));
        // A count below 1 is shown as 0, so a negative stored value never wraps around when cast
        // to unsigned.
        r.assets = count < 1 ? 0 : static_cast<std::uint64_t>(count);
        r.online = QC_TRY(st.get_i64(4)) != 0;
        // The volume filter is applied after reading each row; with no list given, roots of every
        // volume are returned.
        if (volume_ids && std::find(volume_ids->begin(), volume_ids->end(), r.volume_uuid) == volume_ids->end())
            continue;
        out.push_back(std::move(r));
    }
    return out;
}

Status SqliteRepository::delete_import_roots(std::string_view volume_uuid) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("DELETE FROM import_roots WHERE volume_uuid = ?1"));
    QC_CHECK(st.bind(1, volume_uuid).execute());
    return {};
}

Status SqliteRepository::delete_import_root(std::string_view volume_uuid, std::string_view dir) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("DELETE FROM import_roots WHERE volume_uuid = ?1 AND dir = ?2"));
    QC_CHECK(st.bind(1, volume_uuid).bind(2, dir).execute());
    return {};
}

Result<std::int64_t> SqliteRepository::refresh_import_root_count(std::string_view volume_uuid, std::string_view dir) {
    std::lock_guard lock(mu_);
    // Recounts from the assets table under the same lock as the write; the count is returned even
    // when no root row matched.
    const std::int64_t count = QC_TRY(sqlite::count_assets_at_or_below(conn_, volume_uuid, dir));
    auto up = QC_TRY(conn_.prepare("UPDATE import_roots SET asset_count = ?1 WHERE volume_uuid = ?2 AND dir = ?3"));
    QC_CHECK(up.bind(1, count).bind(2, volume_uuid).bind(3, dir).execute());
    return count;
}

Status SqliteRepository::set_pref(std::string_view key, std::string_view value) {
    std::lock_guard lock(mu_);
    // Upserts by key, so setting a key again replaces its value.
    auto st = QC_TRY(conn_.prepare(
        "INSERT INTO prefs (key, value) VALUES (?1, ?2)\n"
        "             ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    QC_CHECK(st.bind(1, key).bind(2, value).execute());
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteRepository::prefs_all() {
    std::lock_guard lock(mu_);
    // No ORDER BY: the pairs come in whatever order SQLite returns them.
    auto st = QC_TRY(conn_.prepare("SELECT key, value FROM prefs"));
    std::vector<std::pair<std::string, std::string>> out;
    while (QC_TRY(st.step())) out.emplace_back(QC_TRY(st.get_text(0)), QC_TRY(st.get_text(1)));
    return out;
}

}  // namespace quarn_core
