// Batch description writes: the one writer behind every batch change of English or Chinese
// descriptions, and its wrappers.
#include <limits>

#include <fmt/format.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "repo_desc_rows.hpp"
#include "white_space.hpp"

namespace quarn_core {

namespace desc_rows {

// Uses the cached statement because every item of a batch calls this.
Result<std::optional<std::int64_t>> rowid_of(sqlite::Connection& conn, const StableId& id) {
    auto st = QC_TRY(conn.prepare_cached("SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
    st->bind(1, id.volume_uuid).bind(2, id.rel_path);
    if (!QC_TRY(st->step())) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{QC_TRY(st->get_i64(0))};
}

// Expects sql with a single ?1 parameter for the row id, and reads only column 0 of the first row
// it returns.
std::string read_text_or_empty(sqlite::Connection& conn, std::string_view sql, std::int64_t rowid) {
    auto st = conn.prepare_cached(sql);
    if (!st) return {};
    (*st)->bind(1, rowid);
    auto row = (*st)->step();
    if (!row || !*row) return {};
    auto text = (*st)->get_text(0);
    return text ? std::move(*text) : std::string();
}

// Deletes and then inserts rather than updating, so the row exists afterwards whether or not it
// existed before, keyed by the same row id as its assets row.
Status replace_fts_zh_row(sqlite::Connection& conn, std::int64_t rowid, std::string_view file_name,
                          std::string_view description_zh, std::string_view category) {
    {
        auto del = QC_TRY(conn.prepare_cached("DELETE FROM assets_fts_zh WHERE rowid = ?1"));
        QC_CHECK(del->bind(1, rowid).execute());
    }
    auto ins = QC_TRY(conn.prepare_cached(
        "INSERT INTO assets_fts_zh(rowid, zh_name, zh_desc, zh_cat) VALUES (?1,?2,?3,?4)"));
    ins->bind(1, rowid)
        .bind(2, cjk::split_cjk_chars(file_name))
        .bind(3, cjk::split_cjk_chars(description_zh))
        .bind(4, cjk::split_cjk_chars(category));
    QC_CHECK(ins->execute());
    return {};
}

}  // namespace desc_rows

namespace {

// The column written and the statements that write it; the column names are ours.
struct DescColumn {
    // Writes only when the column is NULL or '', so a changed-row count of zero means the existing
    // text stays.
    std::string update_if_empty;
    // Used when overwrite is set; the Chinese version still skips a locked row.
    std::string update_always;
    // Copies the new text into assets_fts under the same row id.
    std::string_view fts_update;
};

// Returns one of two static statement sets: zh picks the description_zh statements, otherwise the
// description ones.
const DescColumn& desc_column(bool zh) {
    static const DescColumn en{
        "UPDATE assets SET description = ?1 WHERE rowid = ?2 AND (description IS NULL OR description = '')",
        "UPDATE assets SET description = ?1 WHERE rowid = ?2",
        "UPDATE assets_fts SET description = ?1 WHERE rowid = ?2"};
    // A Chinese description the user locked is replaced only by filling an empty one.
    static const DescColumn chinese{
        "UPDATE assets SET description_zh = ?1 WHERE rowid = ?2 AND (description_zh IS NULL OR description_zh = '')",
        "UPDATE assets SET description_zh = ?1 WHERE rowid = ?2 AND COALESCE(desc_locked, 0) = 0",
        "UPDATE assets_fts SET description_zh = ?1 WHERE rowid = ?2"};
    return zh ? chinese : en;
}

// The items of one language, inside the caller's transaction. Items run in input order, so a
// later item sees what an earlier one wrote.
Result<std::vector<KeyedText>> write_desc_items(sqlite::Connection& conn, const std::vector<KeyedText>& items,
                                                bool overwrite, bool zh) {
    const DescColumn& col = desc_column(zh);
    std::vector<KeyedText> written;
    // Each item is trimmed first. An item is skipped and left out of the result if its text is
    // blank, no row has its key, or the update changes nothing (a filled column without overwrite,
    // or a locked Chinese row).
    for (const auto& [id, raw] : items) {
        std::string_view text = white_space::trim(raw);
        if (text.empty()) continue;
        auto rowid = QC_TRY(desc_rows::rowid_of(conn, id));
        if (!rowid) continue;
        {
            // The changed-row count decides the next step: zero means the WHERE guard held the row
            // back, so neither full-text table is touched.
            auto up = QC_TRY(conn.prepare_cached(overwrite ? col.update_always : col.update_if_empty));
            if (QC_TRY(up->bind(1, text).bind(2, *rowid).execute()) == 0) continue;
        }
        {
            auto fts = QC_TRY(conn.prepare_cached(col.fts_update));
            QC_CHECK(fts->bind(1, text).bind(2, *rowid).execute());
        }
        // The Chinese full-text row holds spaced-out copies of name, description and category
        // together. The whole row is therefore rebuilt from the stored name and category plus the
        // new text.
        if (zh) {
            std::string name = desc_rows::read_text_or_empty(conn, "SELECT file_name FROM assets WHERE rowid = ?1", *rowid);
            std::string category =
                desc_rows::read_text_or_empty(conn, "SELECT category FROM assets WHERE rowid = ?1", *rowid);
            QC_CHECK(desc_rows::replace_fts_zh_row(conn, *rowid, name, text, category));
        }
        // Records the trimmed text that was actually stored; for example, "  雨声 " comes back as
        // "雨声".
        written.emplace_back(id, std::string(text));
    }
    return written;
}

}  // namespace

Result<std::vector<KeyedText>> SqliteRepository::batch_write_desc(const std::vector<KeyedText>& items, bool overwrite,
                                                                  bool zh) {
    // An empty batch returns at once without taking the lock or opening a transaction. Otherwise a
    // single lock and transaction cover the whole batch.
    if (items.empty()) return std::vector<KeyedText>{};
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    auto written = QC_TRY(write_desc_items(conn_, items, overwrite, zh));
    QC_CHECK(tx.commit());
    return written;
}

// A count-only wrapper that returns the number of items whose text was stored.
Result<std::uint64_t> SqliteRepository::batch_set_description_zh(const std::vector<KeyedText>& items, bool overwrite) {
    return QC_TRY(batch_write_desc(items, overwrite, true)).size();
}

Result<std::vector<KeyedText>> SqliteRepository::batch_set_description_zh_tracked(const std::vector<KeyedText>& items,
                                                                                   bool overwrite) {
    return batch_write_desc(items, overwrite, true);
}

Result<std::uint64_t> SqliteRepository::batch_set_description(const std::vector<KeyedText>& items, bool overwrite) {
    return QC_TRY(batch_write_desc(items, overwrite, false)).size();
}

// English items run before Chinese ones, both in one transaction, so a key in both lists gets both
// columns in a single commit.
Result<DescWrites> SqliteRepository::batch_set_descriptions(const std::vector<KeyedText>& en,
                                                            const std::vector<KeyedText>& zh, bool overwrite) {
    if (en.empty() && zh.empty()) return DescWrites{};
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    DescWrites out;
    out.en = QC_TRY(write_desc_items(conn_, en, overwrite, false));
    out.zh = QC_TRY(write_desc_items(conn_, zh, overwrite, true));
    QC_CHECK(tx.commit());
    return out;
}

}  // namespace quarn_core

namespace quarn_core {

namespace {

// Empties the descriptions of each key's row and rewrites its full-text rows; a locked
// Chinese description stays when `keep_locked_zh`. Counts the rows that lost a description.
Result<std::uint64_t> clear_desc_rows(sqlite::Connection& conn, const std::vector<StableId>& keys,
                                      bool keep_locked_zh) {
    std::uint64_t cleared = 0;
    // Keys with no row are skipped. The old texts and the lock flag are read first, because they
    // decide what stays and whether the row counts as cleared.
    for (const StableId& id : keys) {
        std::int64_t rowid = 0;
        std::string en, zh;
        bool locked = false;
        {
            auto st = QC_TRY(conn.prepare_cached(
                "SELECT rowid, COALESCE(description,''), COALESCE(description_zh,''), COALESCE(desc_locked, 0) "
                "FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
            st->bind(1, id.volume_uuid).bind(2, id.rel_path);
            if (!QC_TRY(st->step())) continue;
            rowid = QC_TRY(st->get_i64(0));
            en = QC_TRY(st->get_text(1));
            zh = QC_TRY(st->get_text(2));
            locked = QC_TRY(st->get_i64(3)) != 0;
        }
        // keep_zh is true only when the caller asked to keep locked text and this row is locked.
        // In that case the Chinese text is written back unchanged.
        const bool keep_zh = keep_locked_zh && locked;
        // A std::string: an empty default string_view would bind as NULL.
        const std::string new_zh = keep_zh ? zh : std::string();
        {
            auto up = QC_TRY(conn.prepare_cached(
                "UPDATE assets SET description = '', description_zh = ?2 WHERE rowid = ?1"));
            QC_CHECK(up->bind(1, rowid).bind(2, new_zh).execute());
        }
        {
            auto fts = QC_TRY(conn.prepare_cached(
                "UPDATE assets_fts SET description = '', description_zh = ?2 WHERE rowid = ?1"));
            QC_CHECK(fts->bind(1, rowid).bind(2, new_zh).execute());
        }
        std::string name = desc_rows::read_text_or_empty(conn, "SELECT file_name FROM assets WHERE rowid = ?1", rowid);
        std::string category = desc_rows::read_text_or_empty(conn, "SELECT category FROM assets WHERE rowid = ?1", rowid);
        // Rebuilds the Chinese full-text row with the kept or empty Chinese text, so a cleared
        // description no longer matches Chinese searches.
        QC_CHECK(desc_rows::replace_fts_zh_row(conn, rowid, name, new_zh, category));
        // A row counts only when something was actually lost. For example, an empty English text
        // plus a kept locked Chinese text does not count, while a non-empty Chinese text that was
        // not kept does.
        if (!en.empty() || (!zh.empty() && !keep_zh)) ++cleared;
    }
    return cleared;
}

// Reads rows shaped like kTargetColumns: the row id, the key, the two descriptions, and the lock
// flag. The descriptions are read as optionals so NULL stays distinct from ''.
Result<std::vector<DescTarget>> read_desc_targets(sqlite::Statement& st) {
    std::vector<DescTarget> out;
    while (QC_TRY(st.step())) {
        DescTarget t;
        t.rowid = QC_TRY(st.get_i64(0));
        t.id = StableId{QC_TRY(st.get_text(1)), QC_TRY(st.get_text(2))};
        t.description = QC_TRY(st.get_opt<std::string>(3));
        t.description_zh = QC_TRY(st.get_opt<std::string>(4));
        t.desc_locked = QC_TRY(st.get_i64(5)) != 0;
        out.push_back(std::move(t));
    }
    return out;
}

// The scope conditions after ?1 (after row id) and ?2 (limit), with their parameters.
struct TargetFilter {
    std::string sql;
    std::vector<std::string> params;
};

// Builds the WHERE part that follows the fixed ?1 and ?2. scope_clause numbers its parameters from
// 3, and the folder bounds take the next two numbers; for example, one scope parameter at ?3 puts
// the bounds at ?4 and ?5.
TargetFilter target_filter(const std::optional<std::string>& volume, const std::optional<std::string>& dir,
                           const OptionalList& online) {
    std::vector<std::string> conds;
    auto scope = sqlite::scope_clause(volume, online, 3);
    TargetFilter f{{}, std::move(scope.params)};
    std::string_view scope_sql = scope.sql;
    while (scope_sql.starts_with(" AND ")) scope_sql.remove_prefix(5);
    if (!scope_sql.empty()) conds.emplace_back(scope_sql);
    if (dir && !dir->empty()) {
        // Strictly below the folder, case-sensitive, without LIKE wildcards.
        const auto b = sqlite::folder_bounds(*dir);
        const int lo = 3 + static_cast<int>(f.params.size());
        conds.push_back(sqlite::below_folder_sql("rel_path", fmt::format("?{}", lo), fmt::format("?{}", lo + 1)));
        f.params.push_back(b.lo);
        f.params.push_back(b.hi);
    }
    for (const auto& c : conds) f.sql += (f.sql.empty() ? "" : " AND ") + c;
    // When there are no conditions at all, this still gives valid SQL inside "AND (...)".
    if (f.sql.empty()) f.sql = "1 = 1";
    return f;
}

constexpr std::string_view kTargetColumns =
    "SELECT rowid, volume_uuid, rel_path, description, description_zh, COALESCE(desc_locked, 0) FROM assets";

// A limit of 0 means no limit, and SQLite gets the largest 64-bit value instead.
std::int64_t sql_limit(std::int64_t limit) { return limit == 0 ? std::numeric_limits<std::int64_t>::max() : limit; }

}  // namespace

// Clears both descriptions, including locked Chinese ones, in one transaction.
Result<std::uint64_t> SqliteRepository::clear_descriptions(const std::vector<StableId>& keys) {
    if (keys.empty()) return 0;
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    auto n = QC_TRY(clear_desc_rows(conn_, keys, false));
    QC_CHECK(tx.commit());
    return n;
}

// Like clear_descriptions, except that a locked Chinese description survives.
Result<std::uint64_t> SqliteRepository::clear_garbage_descriptions(const std::vector<StableId>& keys) {
    if (keys.empty()) return 0;
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    auto n = QC_TRY(clear_desc_rows(conn_, keys, true));
    QC_CHECK(tx.commit());
    return n;
}

// Pages through rows that have any non-empty description, in row id order. Pass the last row id of
// one page as after_rowid to get the next page.
Result<std::vector<DescTarget>> SqliteRepository::desc_tail_targets(std::int64_t after_rowid, std::int64_t limit,
                                                                    const std::optional<std::string>& volume,
                                                                    const std::optional<std::string>& dir,
                                                                    const OptionalList& online) {
    const TargetFilter f = target_filter(volume, dir, online);
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(fmt::format(
        "{} WHERE rowid > ?1 AND ((description IS NOT NULL AND description <> '') OR (description_zh IS NOT NULL "
        "AND description_zh <> '')) AND ({}) ORDER BY rowid LIMIT ?2",
        kTargetColumns, f.sql)));
    st.bind(1, after_rowid).bind(2, sql_limit(limit)).bind_all(3, f.params);
    return read_desc_targets(st);
}

// Uses the same paging, but only for rows with a non-empty English description, and without a
// folder filter.
Result<std::vector<DescTarget>> SqliteRepository::vendor_desc_targets(std::int64_t after_rowid, std::int64_t limit,
                                                                      const std::optional<std::string>& volume,
                                                                      const OptionalList& online) {
    const TargetFilter f = target_filter(volume, std::nullopt, online);
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(fmt::format(
        "{} WHERE rowid > ?1 AND description IS NOT NULL AND description <> '' AND ({}) ORDER BY rowid LIMIT ?2",
        kTargetColumns, f.sql)));
    st.bind(1, after_rowid).bind(2, sql_limit(limit)).bind_all(3, f.params);
    return read_desc_targets(st);
}

}  // namespace quarn_core
