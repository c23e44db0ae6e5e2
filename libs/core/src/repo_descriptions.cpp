// Batch description writes: the one writer behind every batch change of English or Chinese
// descriptions, and its wrappers.
#include <fmt/format.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "repo_desc_rows.hpp"
#include "white_space.hpp"

namespace quarn_core {

namespace desc_rows {

Result<std::optional<std::int64_t>> rowid_of(sqlite::Connection& conn, const StableId& id) {
    auto st = QC_TRY(conn.prepare_cached("SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
    st->bind(1, id.volume_uuid).bind(2, id.rel_path);
    if (!QC_TRY(st->step())) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{QC_TRY(st->get_i64(0))};
}

std::string read_text_or_empty(sqlite::Connection& conn, std::string_view sql, std::int64_t rowid) {
    auto st = conn.prepare_cached(sql);
    if (!st) return {};
    (*st)->bind(1, rowid);
    auto row = (*st)->step();
    if (!row || !*row) return {};
    auto text = (*st)->get_text(0);
    return text ? std::move(*text) : std::string();
}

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
    std::string update_if_empty;
    std::string update_always;
    std::string_view fts_update;
};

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
    for (const auto& [id, raw] : items) {
        std::string_view text = white_space::trim(raw);
        if (text.empty()) continue;
        auto rowid = QC_TRY(desc_rows::rowid_of(conn, id));
        if (!rowid) continue;
        {
            auto up = QC_TRY(conn.prepare_cached(overwrite ? col.update_always : col.update_if_empty));
            if (QC_TRY(up->bind(1, text).bind(2, *rowid).execute()) == 0) continue;
        }
        {
            auto fts = QC_TRY(conn.prepare_cached(col.fts_update));
            QC_CHECK(fts->bind(1, text).bind(2, *rowid).execute());
        }
        if (zh) {
            std::string name = desc_rows::read_text_or_empty(conn, "SELECT file_name FROM assets WHERE rowid = ?1", *rowid);
            std::string category =
                desc_rows::read_text_or_empty(conn, "SELECT category FROM assets WHERE rowid = ?1", *rowid);
            QC_CHECK(desc_rows::replace_fts_zh_row(conn, *rowid, name, text, category));
        }
        written.emplace_back(id, std::string(text));
    }
    return written;
}

}  // namespace

Result<std::vector<KeyedText>> SqliteRepository::batch_write_desc(const std::vector<KeyedText>& items, bool overwrite,
                                                                  bool zh) {
    if (items.empty()) return std::vector<KeyedText>{};
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    auto written = QC_TRY(write_desc_items(conn_, items, overwrite, zh));
    QC_CHECK(tx.commit());
    return written;
}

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
