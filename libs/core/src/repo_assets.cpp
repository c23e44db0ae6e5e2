// Asset rows: upsert, read, delete, keeping both full-text rows in step.
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"

#include <fmt/format.h>

namespace quarn_core {

Status SqliteRepository::upsert_asset(const AssetFile& asset) {
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    QC_CHECK(sqlite::upsert_asset_rows(conn_, asset));
    return tx.commit();
}

Status SqliteRepository::upsert_assets(const std::vector<AssetFile>& assets) {
    if (assets.empty()) return {};
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    {
        auto writer = QC_TRY(sqlite::AssetRowWriter::open(conn_));
        for (const AssetFile& a : assets) QC_CHECK(writer.write(a));
    }
    return tx.commit();
}

Result<std::optional<AssetFile>> SqliteRepository::get_asset(const StableId& id) {
    std::lock_guard lock(mu_);
    // Cached: the scanner asks this for every file it meets.
    auto st = QC_TRY(conn_.prepare_cached(
        "SELECT volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms,\n"
        "                        duration_sec, sample_rate, channels, bit_depth, codec,\n"
        "                        description, description_zh, category, cat_id, has_bwf, abs_path, meta_keywords\n"
        "                 FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
    st->bind(1, id.volume_uuid).bind(2, id.rel_path);
    if (!QC_TRY(st->step())) return std::optional<AssetFile>{};
    return std::optional<AssetFile>{QC_TRY(sqlite::asset_from_row(id, *st))};
}

Result<std::optional<StableId>> SqliteRepository::find_by_abs_path(std::string_view abs_path) {
    if (abs_path.empty()) return std::optional<StableId>{};
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare_cached(sqlite::kFindByAbsPathSql));
    st->bind(1, abs_path);
    if (!QC_TRY(st->step())) return std::optional<StableId>{};
    return std::optional<StableId>{StableId{QC_TRY(st->get_text(0)), QC_TRY(st->get_text(1))}};
}

Result<std::int64_t> SqliteRepository::count_assets() {
    std::lock_guard lock(mu_);
    return conn_.query_i64("SELECT COUNT(*) FROM assets");
}

Result<bool> SqliteRepository::delete_asset(const StableId& id) {
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    std::optional<std::int64_t> rowid;
    {
        auto st = QC_TRY(conn_.prepare("SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
        st.bind(1, id.volume_uuid).bind(2, id.rel_path);
        if (QC_TRY(st.step())) rowid = QC_TRY(st.get_i64(0));
    }
    auto del = QC_TRY(conn_.prepare("DELETE FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
    const int deleted = QC_TRY(del.bind(1, id.volume_uuid).bind(2, id.rel_path).execute());
    if (rowid) {
        auto f = QC_TRY(conn_.prepare("DELETE FROM assets_fts WHERE rowid = ?1"));
        QC_CHECK(f.bind(1, *rowid).execute());
        auto z = QC_TRY(conn_.prepare("DELETE FROM assets_fts_zh WHERE rowid = ?1"));
        QC_CHECK(z.bind(1, *rowid).execute());
    }
    QC_CHECK(tx.commit());
    return deleted > 0;
}

Result<std::uint64_t> SqliteRepository::delete_asset_keys(const std::vector<StableId>& keys) {
    if (keys.empty()) return 0;
    std::lock_guard lock(mu_);
    QC_CHECK(conn_.execute_batch("CREATE TEMP TABLE IF NOT EXISTS corvane_del_keys (vu TEXT, rp TEXT)"));
    QC_CHECK(conn_.execute_batch("DELETE FROM corvane_del_keys"));
    {
        auto ins = QC_TRY(conn_.prepare("INSERT INTO corvane_del_keys(vu, rp) VALUES (?1, ?2)"));
        for (const StableId& k : keys) QC_CHECK(ins.bind(1, k.volume_uuid).bind(2, k.rel_path).execute());
    }
    // Driven from the keys into the catalogue's key index, one seek per key: a test of every
    // catalogue row against the key table would cost rows times keys. CROSS JOIN keeps the
    // key table outside whatever the planner guesses of two tables it has no statistics for;
    // a key listed twice only repeats a row id in the IN list.
    constexpr std::string_view kRows =
        "SELECT a.rowid FROM corvane_del_keys k CROSS JOIN assets a ON a.volume_uuid = k.vu AND a.rel_path = k.rp";
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    // Full-text rows first, while their assets still exist.
    QC_CHECK(conn_.execute(fmt::format("DELETE FROM assets_fts WHERE rowid IN ({})", kRows)));
    QC_CHECK(conn_.execute(fmt::format("DELETE FROM assets_fts_zh WHERE rowid IN ({})", kRows)));
    const int n = QC_TRY(conn_.execute(fmt::format("DELETE FROM assets WHERE rowid IN ({})", kRows)));
    QC_CHECK(tx.commit());
    return static_cast<std::uint64_t>(n);
}

}  // namespace quarn_core
