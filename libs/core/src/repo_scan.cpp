// The scanner's lookups. One call covers many files of one folder, under one lock and one
// read transaction: outside a transaction every statement would take and drop the database
// file's locks on its own, which costs more than the lookup itself. A folder with few rows
// below it in the catalogue is read in one pass of the key index instead of one seek per
// file, so that a rescan costs little more than the walk.
#include <algorithm>
#include <numeric>

#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

namespace {

constexpr std::string_view kStoredStateSql =
    "SELECT size_bytes, mtime_ms, duration_sec IS NOT NULL FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2";
// Below this many files one seek each is as cheap as a pass over the folder.
constexpr std::size_t kFolderPassMin = 8;

std::string_view folder_of(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// The folder every file lies directly in; nothing when they differ or lie at the top.
std::optional<std::string_view> common_folder(const std::vector<ScanCandidate>& files) {
    const std::string_view first = folder_of(files.front().rel_path);
    if (first.empty()) return std::nullopt;
    for (const auto& f : files)
        if (folder_of(f.rel_path) != first) return std::nullopt;
    return first;
}

struct RowState {
    std::string rel_path;
    StoredFileState state;
};

// The rows below `folder` in key order, or nothing when there are more than `limit`.
Result<std::optional<std::vector<RowState>>> rows_below(sqlite::Connection& conn, std::string_view volume_uuid,
                                                        std::string_view folder, std::size_t limit) {
    const sqlite::FolderBounds b = sqlite::folder_bounds(folder);
    static const std::string sql =
        "SELECT rel_path, size_bytes, mtime_ms, duration_sec IS NOT NULL FROM assets WHERE volume_uuid = ?1 AND " +
        sqlite::below_folder_sql("rel_path", "?2", "?3") + " ORDER BY rel_path LIMIT ?4";
    auto st = QC_TRY(conn.prepare_cached(sql));
    st->bind(1, volume_uuid).bind(2, b.lo).bind(3, b.hi).bind(4, static_cast<std::int64_t>(limit) + 1);
    std::vector<RowState> rows;
    while (QC_TRY(st->step())) {
        if (rows.size() == limit) return std::optional<std::vector<RowState>>{};
        rows.push_back({QC_TRY(st->get_text(0)),
                        StoredFileState{QC_TRY(st->get_i64(1)), QC_TRY(st->get_i64(2)), QC_TRY(st->get_i64(3)) != 0}});
    }
    return std::optional<std::vector<RowState>>{std::move(rows)};
}

}  // namespace

Result<std::vector<ScanLookup>> SqliteRepository::lookup_scanned_files(std::string_view volume_uuid,
                                                                       const std::vector<ScanCandidate>& files) {
    std::vector<ScanLookup> out(files.size());
    if (files.empty()) return out;
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::read(conn_));

    std::optional<std::vector<RowState>> folder_rows;
    if (files.size() >= kFolderPassMin)
        if (auto folder = common_folder(files))
            folder_rows = QC_TRY(rows_below(conn_, volume_uuid, *folder, 2 * files.size() + 64));
    if (folder_rows) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto it = std::lower_bound(folder_rows->begin(), folder_rows->end(), files[i].rel_path,
                                       [](const RowState& r, std::string_view key) { return r.rel_path < key; });
            if (it != folder_rows->end() && it->rel_path == files[i].rel_path) out[i].stored = it->state;
        }
    } else {
        // In key order, so consecutive seeks walk the same index pages (a folder is listed in
        // hash order).
        std::vector<std::size_t> order(files.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return files[a].rel_path < files[b].rel_path; });
        for (std::size_t i : order) {
            auto st = QC_TRY(conn_.prepare_cached(kStoredStateSql));
            st->bind(1, volume_uuid).bind(2, files[i].rel_path);
            if (QC_TRY(st->step()))
                out[i].stored =
                    StoredFileState{QC_TRY(st->get_i64(0)), QC_TRY(st->get_i64(1)), QC_TRY(st->get_i64(2)) != 0};
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (out[i].stored || files[i].abs_path.empty()) continue;
        auto st = QC_TRY(conn_.prepare_cached(sqlite::kFindByAbsPathSql));
        st->bind(1, files[i].abs_path);
        if (QC_TRY(st->step())) out[i].same_path = StableId{QC_TRY(st->get_text(0)), QC_TRY(st->get_text(1))};
    }
    QC_CHECK(tx.commit());
    return out;
}

}  // namespace quarn_core
