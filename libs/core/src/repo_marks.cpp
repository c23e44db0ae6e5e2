// Marks: the items of the workspace folders and the audition history.
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

namespace {

// The special folder that holds the audition history, as created when it is missing.
constexpr std::string_view kHistoryFolderName = "历史记录";

}  // namespace

Status SqliteRepository::record_audition(std::string_view volume_uuid, std::string_view rel_path,
                                         std::int64_t at_ms) {
    std::lock_guard lock(mu_);
    // Each statement stands on its own; no transaction.
    std::optional<std::int64_t> history;
    if (auto find = conn_.prepare("SELECT id FROM workspace_folders WHERE is_special = 1 LIMIT 1")) {
        if (auto row = find->step(); row && *row) {
            if (auto id = find->get_i64(0)) history = *id;
        }
    }
    if (!history) {
        auto create = QC_TRY(conn_.prepare(
            "INSERT INTO workspace_folders (name, parent_id, sort_order, is_special, created_ms) "
            "VALUES (?1, NULL, -1, 1, ?2)"));
        QC_CHECK(create.bind(1, kHistoryFolderName).bind(2, at_ms).execute());
        history = conn_.last_insert_rowid();
    }
    // A new history row has no snapshot (NULLs, snap_at 0); an existing one keeps its own.
    auto upsert = QC_TRY(conn_.prepare(
        "INSERT INTO workspace_items (folder_id, volume_uuid, rel_path, added_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(folder_id, volume_uuid, rel_path) DO UPDATE SET added_at = excluded.added_at"));
    QC_CHECK(upsert.bind(1, *history).bind(2, volume_uuid).bind(3, rel_path).bind(4, at_ms).execute());
    return {};
}

}  // namespace quarn_core
