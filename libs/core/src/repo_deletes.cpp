// Removing a volume's or a folder's asset rows, full-text rows first in the same
// transaction, so no search hit ever points at a row that is gone.
#include <fmt/format.h>

#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

namespace {

// These are the per-row deletes for delete_volume, fetched through the statement cache so every
// row reuses them.
constexpr std::string_view kDeleteFtsRow = "DELETE FROM assets_fts WHERE rowid = ?1";
constexpr std::string_view kDeleteFtsZhRow = "DELETE FROM assets_fts_zh WHERE rowid = ?1";

}  // namespace

// Removes a volume's assets, their rows in both full-text tables, and the volume row, all in one
// transaction. It returns the number of asset rows deleted.
Result<std::uint64_t> SqliteRepository::delete_volume(std::string_view uuid) {
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    // The row ids are collected and the read statement closed before any delete runs, because the
    // full-text rows can be found only through asset rows that are about to go.
    std::vector<std::int64_t> rowids;
    {
        auto st = QC_TRY(conn_.prepare("SELECT rowid FROM assets WHERE volume_uuid = ?1"));
        st.bind(1, uuid);
        while (QC_TRY(st.step())) rowids.push_back(QC_TRY(st.get_i64(0)));
    }
    for (std::int64_t rowid : rowids) {
        for (std::string_view sql : {kDeleteFtsRow, kDeleteFtsZhRow}) {
            auto del = QC_TRY(conn_.prepare_cached(sql));
            QC_CHECK(del->bind(1, rowid).execute());
        }
    }
    auto assets = QC_TRY(conn_.prepare("DELETE FROM assets WHERE volume_uuid = ?1"));
    const int deleted = QC_TRY(assets.bind(1, uuid).execute());
    auto volume = QC_TRY(conn_.prepare("DELETE FROM volumes WHERE uuid = ?1"));
    QC_CHECK(volume.bind(1, uuid).execute());
    QC_CHECK(tx.commit());
    return static_cast<std::uint64_t>(deleted);
}

// Works like delete_volume but keeps the volume row. The full-text deletes come first because
// their subqueries find rows through assets.
Result<std::uint64_t> SqliteRepository::clear_volume_assets(std::string_view uuid) {
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    int deleted = 0;
    for (std::string_view sql :
         {"DELETE FROM assets_fts WHERE rowid IN (SELECT rowid FROM assets WHERE volume_uuid = ?1)",
          "DELETE FROM assets_fts_zh WHERE rowid IN (SELECT rowid FROM assets WHERE volume_uuid = ?1)",
          "DELETE FROM assets WHERE volume_uuid = ?1"}) {
        auto st = QC_TRY(conn_.prepare(sql));
        // deleted is overwritten on each pass, so the returned count is that of the last
        // statement, the assets delete.
        deleted = QC_TRY(st.bind(1, uuid).execute());
    }
    QC_CHECK(tx.commit());
    return static_cast<std::uint64_t>(deleted);
}

Result<std::uint64_t> SqliteRepository::delete_assets_in_dir(std::string_view volume_uuid, std::string_view dir) {
    // The folder's own path and the exact, case-sensitive range below it: a folder whose
    // name differs only in letter case is another folder on Linux.
    const sqlite::FolderBounds b = sqlite::folder_bounds(dir);
    // With an empty dir the whole volume matches. Otherwise the match is the folder's own row plus
    // everything strictly below it, with ?3 and ?4 as the range bounds.
    const std::string filter =
        dir.empty() ? std::string("a.volume_uuid = ?1")
                    : "(a.volume_uuid = ?1 AND (a.rel_path = ?2 OR " + sqlite::below_folder_sql("a.rel_path", "?3", "?4") +
                          "))";
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    int deleted = 0;
    // This order is needed: the assets rows must outlive the two full-text deletes, whose subquery
    // selects from assets. The count kept is the one from assets.
    for (std::string_view table : {"assets_fts", "assets_fts_zh", "assets"}) {
        auto st = QC_TRY(conn_.prepare(
            fmt::format("DELETE FROM {} WHERE rowid IN (SELECT a.rowid FROM assets a WHERE {})", table, filter)));
        st.bind(1, volume_uuid);
        if (!dir.empty()) st.bind(2, dir).bind(3, b.lo).bind(4, b.hi);
        deleted = QC_TRY(st.execute());
    }
    QC_CHECK(tx.commit());
    return static_cast<std::uint64_t>(deleted);
}

}  // namespace quarn_core
