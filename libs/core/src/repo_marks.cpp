// Marks: the folder tree of workspace_folders with its two special folders, the items of
// workspace_items with their snapshots, the audition history and the backup document.
// Special folders are always found by their kind, never by id; at most one of each kind is
// ever created, and a lookup that fails ends the call rather than create a second one.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "quarn_core/marks_texts.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

namespace {

using sqlite::Connection;

// Text of the error returned when a row that must exist is missing, as in existing_folder_kind,
// create_workspace_folder and move_workspace_folder.
constexpr std::string_view kNoRows = "Query returned no rows";

// There is LIMIT 1 and no ORDER BY, so if several folders share one kind, which of them is
// returned is not fixed.
constexpr std::string_view kFindSpecialSql = "SELECT id FROM workspace_folders WHERE is_special = ?1 LIMIT 1";
constexpr std::string_view kInsertFolderSql =
    "INSERT INTO workspace_folders (name, parent_id, sort_order, is_special, created_ms) VALUES (?1, ?2, ?3, ?4, ?5)";
// A NULL is_special reads as 0, the value that rename_workspace_folder and export_workspace treat
// as a user folder.
constexpr std::string_view kFolderKindSql = "SELECT COALESCE(is_special, 0) FROM workspace_folders WHERE id = ?1";
// first_value separates the two empty cases here: a top-level folder gives a row holding NULL, and
// an unknown id gives no row.
constexpr std::string_view kFolderParentSql = "SELECT parent_id FROM workspace_folders WHERE id = ?1";

// Adds or refreshes one item. ?5..?9 are snapshot values given by the caller (a backup's);
// where one is NULL the catalogue row's value stands in. A refreshed row never loses a
// snapshot value to a NULL, and takes the new snap_at only with a new name.
constexpr std::string_view kUpsertItemSql =
    "INSERT INTO workspace_items (folder_id, volume_uuid, rel_path, added_at, snap_name, snap_desc, snap_desc_zh, "
    "snap_cat, snap_dur, snap_at) "
    "SELECT ?1, ?2, ?3, ?4, COALESCE(?5, a.file_name), COALESCE(?6, a.description), "
    "COALESCE(?7, a.description_zh), COALESCE(?8, a.category), COALESCE(?9, a.duration_sec), ?4 "
    "FROM (SELECT NULL) LEFT JOIN assets a ON a.volume_uuid = ?2 AND a.rel_path = ?3 WHERE true "
    "ON CONFLICT (folder_id, volume_uuid, rel_path) DO UPDATE SET added_at = excluded.added_at, "
    "snap_name = COALESCE(excluded.snap_name, snap_name), snap_desc = COALESCE(excluded.snap_desc, snap_desc), "
    "snap_desc_zh = COALESCE(excluded.snap_desc_zh, snap_desc_zh), snap_cat = COALESCE(excluded.snap_cat, snap_cat), "
    "snap_dur = COALESCE(excluded.snap_dur, snap_dur), "
    "snap_at = CASE WHEN excluded.snap_name IS NOT NULL THEN excluded.snap_at ELSE snap_at END";

// Items without snapshot (auditions, the backup's root items): a new row has none, an
// existing one only takes the new time.
constexpr std::string_view kTouchItemSql =
    "INSERT INTO workspace_items (folder_id, volume_uuid, rel_path, added_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (folder_id, volume_uuid, rel_path) DO UPDATE SET added_at = excluded.added_at";

// Newest first; the items of one add share their time and keep the order of the call.
constexpr std::string_view kItemOrder = "wi.added_at DESC, wi.rowid ASC";

// Name and position given to a special folder when special_folder_id has to create it.
struct SpecialFolder {
    std::string_view name;
    // The seeds are -1 and -2. create_workspace_folder takes the top-level maximum plus one, so
    // the first user folder at the top level gets 0: MAX(-1, -2) + 1.
    std::int64_t sort_order;
};

// Every kind other than kHistoryFolder gets the marks seed. The callers in this file pass only
// kHistoryFolder or kMarksFolder.
SpecialFolder special_folder(std::int64_t kind) {
    return kind == kHistoryFolder ? SpecialFolder{marks::HISTORY_FOLDER_NAME, -1}
                                  : SpecialFolder{marks::MARKS_FOLDER_NAME, -2};
}

// First column of the first row, as an optional integer; nothing when there is no row.
Result<std::optional<std::optional<std::int64_t>>> first_value(Connection& conn, std::string_view sql,
                                                                std::int64_t arg) {
    // Only the first row is read. The outer optional says whether there was a row, and the inner
    // one says whether its first column was NULL.
    auto st = QC_TRY(conn.prepare_cached(sql));
    st->bind(1, arg);
    if (!QC_TRY(st->step())) return std::optional<std::optional<std::int64_t>>{};
    return std::optional<std::optional<std::int64_t>>{std::in_place, QC_TRY(st->get_opt<std::int64_t>(0))};
}

// The kind of a folder (is_special); nothing when no such folder exists.
Result<std::optional<std::int64_t>> folder_kind(Connection& conn, std::int64_t id) {
    // The SQL already maps a NULL kind to 0. value_or(0) also covers a NULL that reaches this
    // point.
    auto v = QC_TRY(first_value(conn, kFolderKindSql, id));
    if (!v) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{v->value_or(0)};
}

// The kind of a folder that must exist, else the database's "no rows" error.
Result<std::int64_t> existing_folder_kind(Connection& conn, std::int64_t id) {
    auto kind = QC_TRY(folder_kind(conn, id));
    // A missing folder becomes a database error here, not not_found. delete_workspace_folder and
    // move_workspace_folder therefore report an unknown id differently from
    // rename_workspace_folder.
    if (!kind) return std::unexpected(Error::database(std::string(kNoRows)));
    return *kind;
}

// Returns the new row's id through last_insert_rowid. Every caller holds mu_, so no other
// statement on conn_ runs between the execute and that read.
Result<std::int64_t> insert_folder(Connection& conn, std::string_view name, std::optional<std::int64_t> parent,
                                   std::int64_t sort_order, std::int64_t kind, std::int64_t created_ms) {
    auto st = QC_TRY(conn.prepare_cached(kInsertFolderSql));
    st->bind(1, name).bind(2, parent).bind(3, sort_order).bind(4, kind).bind(5, created_ms);
    QC_CHECK(st->execute());
    return conn.last_insert_rowid();
}

// The special folder of `kind`, created at the top level with its seeded name and position
// when there is none.
Result<std::int64_t> special_folder_id(Connection& conn, std::int64_t kind, std::int64_t created_ms) {
    auto found = QC_TRY(first_value(conn, kFindSpecialSql, kind));
    // A row whose id is NULL counts as not found, so a new folder is inserted.
    if (found && *found) return **found;
    const SpecialFolder seed = special_folder(kind);
    // The new folder is placed at the top level (NULL parent). Find and insert are two statements,
    // and only mu_ keeps them together.
    return insert_folder(conn, seed.name, std::nullopt, seed.sort_order, kind, created_ms);
}

// Each field binds one of ?5..?9, with ucs going to snap_cat. A default-constructed value binds
// all NULL, which makes the upsert take every snapshot value from the catalogue row.
struct SnapshotValues {
    std::optional<std::string_view> name, desc, desc_zh, ucs;
    std::optional<double> dur;
};

Status upsert_item(Connection& conn, std::int64_t folder_id, std::string_view volume_uuid, std::string_view rel_path,
                   std::int64_t at_ms, const SnapshotValues& snap) {
    // If there is no catalogue row, the LEFT JOIN still yields one row of NULLs. The item is then
    // inserted with NULL snapshot values, or a refreshed row keeps its old ones.
    auto st = QC_TRY(conn.prepare_cached(kUpsertItemSql));
    st->bind(1, folder_id).bind(2, volume_uuid).bind(3, rel_path).bind(4, at_ms);
    st->bind(5, snap.name).bind(6, snap.desc).bind(7, snap.desc_zh).bind(8, snap.ucs).bind(9, snap.dur);
    QC_CHECK(st->execute());
    return {};
}

Status touch_item(Connection& conn, std::int64_t folder_id, std::string_view volume_uuid, std::string_view rel_path,
                  std::int64_t at_ms) {
    auto st = QC_TRY(conn.prepare_cached(kTouchItemSql));
    QC_CHECK(st->bind(1, folder_id).bind(2, volume_uuid).bind(3, rel_path).bind(4, at_ms).execute());
    return {};
}

// The view points into *v, so it is valid only while the optional it came from lives.
// import_workspace uses it within one upsert_item call.
template <typename T>
std::optional<std::string_view> view(const std::optional<T>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

}  // namespace

// now_ms reads clock_ without locking. Every caller of now_ms in this file already holds mu_.
void SqliteRepository::set_clock(Clock clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
}

std::int64_t SqliteRepository::now_ms() const {
    // A value from the injected clock is returned as given, without the clamp below.
    if (clock_) return clock_();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system time before the epoch is clamped to 0.
    return ms < 0 ? 0 : ms;
}

// ------------------------------------------------------------------------- folder tree

Result<std::vector<WsFolder>> SqliteRepository::list_workspace_folders() {
    // Both seeds pass created_ms 0. A failure while seeding ends the call before any folder is
    // listed.
    std::lock_guard lock(mu_);
    // Repairs a database that lost a special folder; each seed stands on its own.
    QC_CHECK(special_folder_id(conn_, kHistoryFolder, 0));
    QC_CHECK(special_folder_id(conn_, kMarksFolder, 0));
    // Special folders come first, higher kind first, and then each group is ordered by position.
    // The subquery counts every item of the folder, whether or not its catalogue row exists.
    auto st = QC_TRY(conn_.prepare_cached(
        "SELECT f.id, f.name, f.parent_id, f.sort_order, f.is_special, "
        "(SELECT COUNT(*) FROM workspace_items wi WHERE wi.folder_id = f.id) "
        "FROM workspace_folders f ORDER BY f.is_special DESC, f.sort_order ASC, f.id ASC"));
    std::vector<WsFolder> out;
    // The item count is read as int64 and cast to the unsigned field. COUNT(*) cannot be negative.
    while (QC_TRY(st->step())) {
        out.push_back(WsFolder{QC_TRY(st->get_i64(0)), QC_TRY(st->get_text(1)), QC_TRY(st->get_opt<std::int64_t>(2)),
                               QC_TRY(st->get_i64(3)), QC_TRY(st->get_i64(4)),
                               static_cast<std::uint64_t>(QC_TRY(st->get_i64(5)))});
    }
    return out;
}

Result<WsFolder> SqliteRepository::create_workspace_folder(std::string_view name,
                                                           std::optional<std::int64_t> parent_id) {
    std::lock_guard lock(mu_);
    // The place is read under the write lock, so that no other writer takes it meanwhile.
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    // Example: a parent whose children have positions 0, 1 and 3 gives 4. A parent with no
    // children gives -1 + 1 = 0.
    std::int64_t sort_order = 0;
    {
        // The special folders take part in the top level's maximum.
        auto next = QC_TRY(conn_.prepare_cached(
            parent_id ? "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM workspace_folders WHERE parent_id = ?1"
                      : "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM workspace_folders WHERE parent_id IS NULL"));
        if (parent_id) next->bind(1, *parent_id);
        // An aggregate without GROUP BY always returns one row, so this branch is only a guard.
        if (!QC_TRY(next->step())) return std::unexpected(Error::database(std::string(kNoRows)));
        sort_order = QC_TRY(next->get_i64(0));
    }
    const std::int64_t id = QC_TRY(insert_folder(conn_, name, parent_id, sort_order, kUserFolder, now_ms()));
    QC_CHECK(tx.commit());
    // The returned folder has no items (count 0) and the kind kUserFolder, built here without
    // reading the row back.
    return WsFolder{id, std::string(name), parent_id, sort_order, kUserFolder, 0};
}

Status SqliteRepository::rename_workspace_folder(std::int64_t id, std::string_view name) {
    std::lock_guard lock(mu_);
    // The is_special = 0 condition keeps special folders from being renamed in the same statement
    // that renames user folders.
    auto st = QC_TRY(conn_.prepare_cached("UPDATE workspace_folders SET name = ?2 WHERE id = ?1 AND is_special = 0"));
    if (QC_TRY(st->bind(1, id).bind(2, name).execute()) > 0) return {};
    // When nothing changed, a second lookup tells a missing folder (not_found) apart from a
    // special one.
    auto kind = QC_TRY(folder_kind(conn_, id));
    if (!kind) return std::unexpected(Error::not_found(fmt::format(fmt::runtime(marks::FOLDER_NOT_FOUND), id)));
    return std::unexpected(Error::other(std::string(marks::SPECIAL_NO_RENAME)));
}

Status SqliteRepository::delete_workspace_folder(std::int64_t id) {
    std::lock_guard lock(mu_);
    if (QC_TRY(existing_folder_kind(conn_, id)) != kUserFolder)
        return std::unexpected(Error::other(std::string(marks::SPECIAL_NO_DELETE)));
    // The foreign keys take the whole sub-tree and every item in it.
    auto st = QC_TRY(conn_.prepare_cached("DELETE FROM workspace_folders WHERE id = ?1"));
    QC_CHECK(st->bind(1, id).execute());
    return {};
}

Status SqliteRepository::move_workspace_folder(std::int64_t id, std::optional<std::int64_t> new_parent_id,
                                               std::optional<std::int64_t> target_folder_id) {
    std::lock_guard lock(mu_);
    // Kinds are compared with kUserFolder. A special folder, or any folder whose kind differs,
    // cannot be moved.
    if (QC_TRY(existing_folder_kind(conn_, id)) != kUserFolder)
        return std::unexpected(Error::other(std::string(marks::SPECIAL_NO_MOVE)));
    if (new_parent_id) {
        // This check gives a clearer message for the case the walk below would also catch on its
        // first step.
        if (*new_parent_id == id) return std::unexpected(Error::other(std::string(marks::MOVE_UNDER_ITSELF)));
        // Bounded, so that parent links that already form a loop cannot hold the walk.
        std::int64_t at = *new_parent_id;
        // The walk climbs from the new parent towards the top level. Example: with C under B and B
        // under A, moving A under C visits C, then B, then A, which equals id and fails. If 1001
        // steps pass without reaching the top level or id, the move goes on.
        for (int step = 0; step < 1001; ++step) {
            if (at == id) return std::unexpected(Error::other(std::string(marks::MOVE_INTO_DESCENDANT)));
            auto parent = QC_TRY(first_value(conn_, kFolderParentSql, at));
            // A parent id that names no folder ends the move with the no-rows error.
            if (!parent) return std::unexpected(Error::database(std::string(kNoRows)));
            if (!*parent) break;
            at = **parent;
        }
    }

    // Lists the future siblings in their current order, leaving out the folder being moved. At the
    // top level this list also holds the special folders, which are renumbered along with the
    // rest.
    auto st = QC_TRY(conn_.prepare_cached(
        new_parent_id ? "SELECT id FROM workspace_folders WHERE parent_id = ?1 AND id <> ?2 "
                        "ORDER BY sort_order ASC, id ASC"
                      : "SELECT id FROM workspace_folders WHERE parent_id IS NULL AND id <> ?1 "
                        "ORDER BY sort_order ASC, id ASC"));
    if (new_parent_id) st->bind(1, *new_parent_id).bind(2, id);
    else st->bind(1, id);
    std::vector<std::int64_t> siblings;
    while (QC_TRY(st->step())) siblings.push_back(QC_TRY(st->get_i64(0)));

    // The moved folder goes just before the target. If no target is given, or the target is not
    // among the siblings, it goes last.
    auto target = target_folder_id ? std::find(siblings.begin(), siblings.end(), *target_folder_id) : siblings.end();
    siblings.insert(target, id);

    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    auto set = QC_TRY(conn_.prepare_cached("UPDATE workspace_folders SET sort_order = ?2, parent_id = ?3 WHERE id = ?1"));
    // Every sibling is renumbered 0..n-1 and given the new parent. Example: siblings [4, 7, 9]
    // with 5 moved before 7 become 4, 5, 7, 9 at positions 0 to 3.
    for (std::size_t i = 0; i < siblings.size(); ++i)
        QC_CHECK(set->bind(1, siblings[i]).bind(2, static_cast<std::int64_t>(i)).bind(3, new_parent_id).execute());
    return tx.commit();
}

Status SqliteRepository::clear_workspace_folder(std::int64_t id) {
    std::lock_guard lock(mu_);
    // Works on any folder, special ones included. An unknown id deletes nothing and still
    // succeeds.
    auto st = QC_TRY(conn_.prepare_cached("DELETE FROM workspace_items WHERE folder_id = ?1"));
    QC_CHECK(st->bind(1, id).execute());
    return {};
}

// ------------------------------------------------------------------------- items

Result<std::vector<AssetFile>> SqliteRepository::list_workspace_items(std::int64_t folder_id, std::uint32_t limit,
                                                                      std::uint32_t offset) {
    std::lock_guard lock(mu_);
    // The inner JOIN leaves out items that have no catalogue row, so LIMIT and OFFSET count only
    // items that do have one.
    auto st = QC_TRY(conn_.prepare_cached(fmt::format(
        "SELECT {} FROM assets JOIN workspace_items wi ON wi.volume_uuid = assets.volume_uuid AND "
        "wi.rel_path = assets.rel_path WHERE wi.folder_id = ?1 ORDER BY {} LIMIT ?2 OFFSET ?3",
        sqlite::asset_columns("assets."), kItemOrder)));
    st->bind(1, folder_id).bind(2, std::int64_t{limit}).bind(3, std::int64_t{offset});
    return sqlite::read_assets(*st);
}

Result<std::vector<StableId>> SqliteRepository::list_workspace_item_keys(std::int64_t folder_id) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare_cached(fmt::format(
        "SELECT wi.volume_uuid, wi.rel_path FROM workspace_items wi WHERE wi.folder_id = ?1 ORDER BY {}", kItemOrder)));
    st->bind(1, folder_id);
    std::vector<StableId> out;
    while (QC_TRY(st->step())) out.push_back(StableId{QC_TRY(st->get_text(0)), QC_TRY(st->get_text(1))});
    return out;
}

Status SqliteRepository::add_workspace_items(std::int64_t folder_id, const std::vector<StableId>& keys) {
    // An empty list returns before taking the lock or opening a transaction.
    if (keys.empty()) return {};
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    // All keys share one time, so their order comes from rowid. A key repeated in the call updates
    // its existing row, which keeps its first rowid.
    const std::int64_t now = now_ms();
    // Empty snapshot values: on a refresh, new catalogue values replace the old ones, and snap_at
    // moves only when the catalogue gives a name.
    for (const StableId& key : keys) QC_CHECK(upsert_item(conn_, folder_id, key.volume_uuid, key.rel_path, now, {}));
    return tx.commit();
}

Status SqliteRepository::remove_workspace_item(std::int64_t folder_id, std::string_view volume_uuid,
                                               std::string_view rel_path) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare_cached(
        "DELETE FROM workspace_items WHERE folder_id = ?1 AND volume_uuid = ?2 AND rel_path = ?3"));
    QC_CHECK(st->bind(1, folder_id).bind(2, volume_uuid).bind(3, rel_path).execute());
    return {};
}

Status SqliteRepository::record_audition(std::string_view volume_uuid, std::string_view rel_path,
                                         std::int64_t at_ms) {
    std::lock_guard lock(mu_);
    // Each statement stands on its own; no transaction.
    const std::int64_t history = QC_TRY(special_folder_id(conn_, kHistoryFolder, at_ms));
    return touch_item(conn_, history, volume_uuid, rel_path, at_ms);
}

Status SqliteRepository::clear_audition_history() {
    std::lock_guard lock(mu_);
    // Matches the history kind as 1 directly. Without a history folder the subquery is NULL,
    // nothing is deleted, and no folder is created.
    auto st = QC_TRY(conn_.prepare_cached(
        "DELETE FROM workspace_items WHERE folder_id = (SELECT id FROM workspace_folders WHERE is_special = 1 LIMIT 1)"));
    QC_CHECK(st->execute());
    return {};
}

// ------------------------------------------------------------------------- backup document

namespace {

struct FolderRow {
    std::int64_t id;
    std::string name;
    std::optional<std::int64_t> parent_id;
    std::int64_t sort_order;
};

// Places the user folders parents first, in passes over the folders still waiting. A folder
// inside a special folder goes to the top level naming that folder's kind; when a pass
// places nothing, the rest never reach the top (their parent links loop or lead nowhere) and
// the first of them is placed at the top level, its sub-tree following under it.
void place_folders(std::vector<FolderRow> rows, const std::unordered_map<std::int64_t, std::int64_t>& special_kinds,
                   WsExportDto& doc, std::unordered_map<std::int64_t, std::uint64_t>& position) {
    // Each pass places at least one folder, so n folders need at most n passes. A parent is always
    // placed before its children, so a child's parent index is lower than its own.
    std::vector<FolderRow> waiting = std::move(rows);
    while (!waiting.empty()) {
        std::vector<FolderRow> next;
        // position maps a database id to the folder's index in doc.folders. The placed row's name
        // is moved out, which is why a row is never kept after being placed.
        auto place = [&](FolderRow& row, std::optional<std::uint64_t> parent, std::optional<std::int64_t> special) {
            position.emplace(row.id, doc.folders.size());
            doc.folders.push_back(WsExportFolder{std::move(row.name), parent, row.sort_order, special});
        };
        // Example: rows 5 (top), 6 (under 8) and 8 (under 5), read in id order. Pass one places 5
        // at index 0, sends 6 to wait, and places 8 at index 1 under 0. Pass two places 6 under 1.
        for (FolderRow& row : waiting) {
            if (!row.parent_id) {
                place(row, std::nullopt, std::nullopt);
            } else if (auto s = special_kinds.find(*row.parent_id); s != special_kinds.end()) {
                place(row, std::nullopt, s->second);
            } else if (auto p = position.find(*row.parent_id); p != position.end()) {
                place(row, p->second, std::nullopt);
            } else {
                next.push_back(std::move(row));
            }
        }
        // Example: 10 under 11 and 11 under 10. The first pass places neither, so 10 goes to the
        // top level, and the next pass places 11 under it.
        if (next.size() == waiting.size()) {
            place(next.front(), std::nullopt, std::nullopt);
            next.erase(next.begin());
        }
        waiting = std::move(next);
    }
}

}  // namespace

Result<WsExportDto> SqliteRepository::export_workspace() {
    std::lock_guard lock(mu_);
    WsExportDto doc;

    std::vector<FolderRow> rows;
    {
        auto st = QC_TRY(conn_.prepare_cached(
            "SELECT id, name, parent_id, sort_order FROM workspace_folders WHERE is_special = 0 ORDER BY id"));
        while (QC_TRY(st->step()))
            rows.push_back(FolderRow{QC_TRY(st->get_i64(0)), QC_TRY(st->get_text(1)),
                                     QC_TRY(st->get_opt<std::int64_t>(2)), QC_TRY(st->get_i64(3))});
    }
    std::unordered_map<std::int64_t, std::int64_t> special_kinds;
    {
        // Maps each special folder's id to its kind, so that user folders inside one can name it
        // through special_parent.
        auto st = QC_TRY(conn_.prepare_cached("SELECT id, is_special FROM workspace_folders WHERE is_special IN (1, 2)"));
        while (QC_TRY(st->step())) special_kinds.emplace(QC_TRY(st->get_i64(0)), QC_TRY(st->get_i64(1)));
    }
    std::unordered_map<std::int64_t, std::uint64_t> position;
    place_folders(std::move(rows), special_kinds, doc, position);

    {
        // Items of the history kind (1) are never exported. Marks items (2) are exported below as
        // root_items, without snapshots.
        auto st = QC_TRY(conn_.prepare_cached(fmt::format(
            "SELECT wi.folder_id, wi.volume_uuid, wi.rel_path, wi.snap_name, wi.snap_desc, wi.snap_desc_zh, "
            "wi.snap_cat, wi.snap_dur FROM workspace_items wi JOIN workspace_folders f ON f.id = wi.folder_id "
            "WHERE f.is_special = 0 ORDER BY wi.folder_id ASC, {}",
            kItemOrder)));
        while (QC_TRY(st->step())) {
            auto folder = position.find(QC_TRY(st->get_i64(0)));
            // Skips an item whose folder was not placed above.
            if (folder == position.end()) continue;
            doc.items.push_back(WsExportItem{folder->second, QC_TRY(st->get_text(1)), QC_TRY(st->get_text(2)),
                                             QC_TRY(st->get_opt<std::string>(3)), QC_TRY(st->get_opt<std::string>(4)),
                                             QC_TRY(st->get_opt<std::string>(5)), QC_TRY(st->get_opt<std::string>(6)),
                                             QC_TRY(st->get_opt<double>(7))});
        }
    }
    {
        auto st = QC_TRY(conn_.prepare_cached(fmt::format(
            "SELECT wi.volume_uuid, wi.rel_path FROM workspace_items wi JOIN workspace_folders f ON "
            "f.id = wi.folder_id WHERE f.is_special = 2 ORDER BY {}",
            kItemOrder)));
        while (QC_TRY(st->step())) doc.root_items.push_back(StableId{QC_TRY(st->get_text(0)), QC_TRY(st->get_text(1))});
    }
    // The document's version is always set to 1.
    doc.version = 1;
    return doc;
}

Result<WsImportReport> SqliteRepository::import_workspace(const WsExportDto& doc) {
    // No transaction is opened: if a statement fails, the folders and items written before it
    // remain.
    std::lock_guard lock(mu_);
    WsImportReport report;

    std::vector<std::int64_t> ids;
    ids.reserve(doc.folders.size());
    for (const WsExportFolder& f : doc.folders) {
        std::optional<std::int64_t> parent;
        // A parent index not yet imported, meaning one not earlier in doc.folders, counts as
        // absent. The folder then goes under the named special folder, or to the top level for any
        // other special_parent.
        if (f.parent && *f.parent < ids.size()) parent = ids[*f.parent];
        else if (f.special_parent == kHistoryFolder || f.special_parent == kMarksFolder)
            parent = QC_TRY(special_folder_id(conn_, *f.special_parent, 0));

        // Only user folders match, by exact name; a lookup that fails counts as not found.
        std::optional<std::int64_t> found;
        if (auto st = conn_.prepare_cached(
                parent ? "SELECT id FROM workspace_folders WHERE name = ?1 AND parent_id = ?2 AND is_special = 0 "
                         "LIMIT 1"
                       : "SELECT id FROM workspace_folders WHERE name = ?1 AND parent_id IS NULL AND is_special = 0 "
                         "LIMIT 1")) {
            (*st)->bind(1, f.name);
            if (parent) (*st)->bind(2, *parent);
            if (auto row = (*st)->step(); row && *row) {
                if (auto id = (*st)->get_i64(0)) found = *id;
            }
        }
        // A folder that is reused keeps its own position. A new one takes the document's
        // sort_order, which may equal that of an existing sibling. Importing the same document
        // twice reuses every folder.
        if (found) {
            ++report.folders_reused;
        } else {
            // The new folder's parent is not checked against the document's parent name, only the
            // resolved id.
            found = QC_TRY(insert_folder(conn_, f.name, parent, f.sort_order, kUserFolder, now_ms()));
            ++report.folders_created;
        }
        ids.push_back(*found);
    }

    for (const WsExportItem& it : doc.items) {
        // Items naming a folder index that is out of range are skipped and not counted.
        if (it.folder >= ids.size()) continue;
        // now_ms is read for each item. If the clock moves between rows, later items sort first
        // under kItemOrder.
        QC_CHECK(upsert_item(conn_, ids[it.folder], it.volume_uuid, it.rel_path, now_ms(),
                             SnapshotValues{view(it.name), view(it.desc), view(it.desc_zh), view(it.ucs), it.dur}));
        // Counts every upsert, refreshed rows included, so the count is not only of new items.
        ++report.items_added;
    }

    if (!doc.root_items.empty()) {
        // The marks folder is looked up, and created if needed, only when there are root items.
        const std::int64_t marks = QC_TRY(special_folder_id(conn_, kMarksFolder, now_ms()));
        for (const StableId& key : doc.root_items) {
            QC_CHECK(touch_item(conn_, marks, key.volume_uuid, key.rel_path, now_ms()));
            ++report.items_added;
        }
    }
    return report;
}

}  // namespace quarn_core
