// Batch renames: of the catalogue's file names only, or of the files on disk with the
// catalogue following each one.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "corvane_platform/file_ops.hpp"
#include "quarn_core/desc_texts.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"
#include "repo_desc_rows.hpp"
#include "white_space.hpp"

namespace quarn_core {

namespace {

namespace fs = std::filesystem;

using corvane_platform::os_error_text;
using corvane_platform::rename_no_replace;

// Uses lstat, which does not follow symbolic links, so a link whose target is gone still counts as
// an existing entry. The target check below relies on this, so a rename never lands on the name of
// a dangling link.
bool lstat_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A name that stays one entry of the file's own folder.
bool is_valid_file_name(std::string_view name) {
    // Rejects the empty name, "." and "..", and any name with a slash, so "a/b.wav" cannot move
    // the file into another folder. A NUL byte is rejected because the C path string would end
    // there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Keeps the folder part of rel_path and puts name in place of the last component. For example,
// "rain/heavy/a.wav" with "b.wav" gives "rain/heavy/b.wav", and "a.wav" gives "b.wav".
std::string parent_joined(std::string_view rel_path, std::string_view name) {
    std::size_t slash = rel_path.rfind('/');
    // A slash at index 0, as in "/a.wav", also gives the bare name, so no joined path starts with
    // "/".
    if (slash == std::string_view::npos || slash == 0) return std::string(name);
    return fmt::format("{}/{}", rel_path.substr(0, slash), name);
}

// Refreshes the full-text rows of a row whose file name changed.
Status refresh_name_fts(sqlite::Connection& conn, std::int64_t rowid, std::string_view name) {
    {
        // The braces end this statement's scope before the catalogue reads that follow.
        auto fts = QC_TRY(conn.prepare_cached("UPDATE assets_fts SET file_name = ?1 WHERE rowid = ?2"));
        QC_CHECK(fts->bind(1, name).bind(2, rowid).execute());
    }
    // replace_fts_zh_row rewrites the whole row, so category and description_zh are read back from
    // assets, with empty text for a missing value. Only the name changes here.
    std::string category = desc_rows::read_text_or_empty(conn, "SELECT category FROM assets WHERE rowid = ?1", rowid);
    std::string zh = desc_rows::read_text_or_empty(conn, "SELECT description_zh FROM assets WHERE rowid = ?1", rowid);
    return desc_rows::replace_fts_zh_row(conn, rowid, name, zh, category);
}

// One rename that passed every check in the first pass. old_abs is the stored disk path and
// new_abs is the target on disk. new_rel and new_name are the key and name the catalogue takes
// once the disk rename succeeds.
struct Plan {
    StableId id;
    std::string old_abs;
    fs::path new_abs;
    std::string new_rel;
    std::string new_name;
};

}  // namespace

// Renames catalogue entries only and never touches the disk. All rows go in one transaction under
// the lock, and any error returns before the commit. Blank names, unknown ids and unchanged names
// are passed over and not counted. For example, the names " rain.wav ", "   " and the current name
// give 1.
Result<std::uint64_t> SqliteRepository::batch_rename_index(const std::vector<KeyedText>& items) {
    if (items.empty()) return 0;
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    std::uint64_t count = 0;
    for (const auto& [id, raw] : items) {
        // The trimmed text is both compared and stored, so " a.wav " is saved as "a.wav".
        std::string_view name = white_space::trim(raw);
        if (name.empty()) continue;
        auto rowid = QC_TRY(desc_rows::rowid_of(conn_, id));
        if (!rowid) continue;
        {
            auto st = QC_TRY(conn_.prepare_cached("SELECT file_name FROM assets WHERE rowid = ?1"));
            st->bind(1, *rowid);
            // A row that equals the stored name after trimming is left alone and not counted. If
            // no row comes back, the update below still runs.
            if (QC_TRY(st->step()) && QC_TRY(st->get_text(0)) == name) continue;
        }
        {
            auto up = QC_TRY(conn_.prepare_cached("UPDATE assets SET file_name = ?1 WHERE rowid = ?2"));
            QC_CHECK(up->bind(1, name).bind(2, *rowid).execute());
        }
        // Without this refresh, full-text search would still find the row under its old name.
        QC_CHECK(refresh_name_fts(conn_, *rowid, name));
        ++count;
    }
    QC_CHECK(tx.commit());
    return count;
}

// The caller holds the lock and an open transaction. The row's key, name and absolute path all
// change together. A missing row is an error, which lets the caller undo a rename already made on
// disk.
Status SqliteRepository::sync_renamed_index(sqlite::Connection& conn, const StableId& old_id, std::string_view new_rel,
                                            std::string_view new_name, std::string_view new_abs) {
    auto rowid = QC_TRY(desc_rows::rowid_of(conn, old_id));
    if (!rowid) return std::unexpected(Error::database(fmt::format(fmt::runtime(RENAME_ROW_GONE), old_id.volume_uuid,
                                                                   old_id.rel_path)));
    {
        auto up = QC_TRY(conn.prepare_cached(
            "UPDATE assets SET rel_path = ?1, file_name = ?2, abs_path = ?3 WHERE rowid = ?4"));
        QC_CHECK(up->bind(1, new_rel).bind(2, new_name).bind(3, new_abs).bind(4, *rowid).execute());
    }
    QC_CHECK(refresh_name_fts(conn, *rowid, new_name));
    // Marked sounds follow the file; an entry the folder already holds under the new key stays.
    auto ws = QC_TRY(conn.prepare_cached(
        "UPDATE OR IGNORE workspace_items SET rel_path = ?1 WHERE volume_uuid = ?2 AND rel_path = ?3"));
    // Matches workspace items by the old volume and path, so only marks of this one file move.
    QC_CHECK(ws->bind(1, new_rel).bind(2, old_id.volume_uuid).bind(3, old_id.rel_path).execute());
    return {};
}

// Works in two passes. The first validates every item and plans it without touching the disk,
// taking the lock only for each path lookup. The second renames on disk and then syncs the
// catalogue, one transaction per file. A failure there leaves earlier renames in place. The report
// counts renamed files and lists skipped and failed ids with their reasons.
Result<BatchRenameReport> SqliteRepository::batch_rename_files(const std::vector<KeyedText>& items) {
    BatchRenameReport report;
    std::vector<Plan> plans;
    std::unordered_set<std::string> planned_targets;

    for (const auto& [id, name] : items) {
        auto skip = [&](std::string reason) { report.skipped.emplace_back(id, std::move(reason)); };
        if (!is_valid_file_name(name)) {
            skip(fmt::format(fmt::runtime(RENAME_INVALID_NAME), name));
            continue;
        }
        std::string old_abs;
        {
            std::lock_guard lock(mu_);
            // Failures to prepare or step are not reported. They leave old_abs empty, just like a
            // NULL path, so the item is skipped as having no disk path.
            auto st = conn_.prepare_cached("SELECT abs_path FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2");
            if (st) {
                (*st)->bind(1, id.volume_uuid).bind(2, id.rel_path);
                auto row = (*st)->step();
                if (row && *row && !(*st)->is_null(0)) old_abs = (*st)->get_text(0).value_or("");
            }
        }
        if (old_abs.empty()) {
            skip(std::string(RENAME_NO_DISK_PATH));
            continue;
        }
        std::error_code ec;
        // An error while checking counts the file as gone, not as present.
        if (!fs::exists(fs::path(old_abs), ec) || ec) {
            skip(std::string(RENAME_FILE_GONE));
            continue;
        }
        // The target stays in the folder of the stored path. The name's bytes are used as given
        // for the disk path.
        fs::path new_abs = fs::path(old_abs).parent_path() / name;
        if (new_abs == fs::path(old_abs)) {
            skip(std::string(RENAME_NAME_UNCHANGED));
            continue;
        }
        // An earlier plan of this batch will put a file there as well.
        if (lstat_exists(new_abs) || planned_targets.contains(new_abs.string())) {
            skip(fmt::format(fmt::runtime(RENAME_TARGET_EXISTS), name));
            continue;
        }
        planned_targets.insert(new_abs.string());
        // The new name as a scan would catalogue it, so that the key leads to this very file.
        std::string name_text = utf8::from_native(name);
        // new_rel is built from the key's rel_path, not from the disk path, so the new key sits in
        // the same catalogue folder as the old one.
        plans.push_back({id, old_abs, std::move(new_abs), parent_joined(id.rel_path, name_text), std::move(name_text)});
    }

    for (const Plan& plan : plans) {
        // A nonzero return is an error number, turned into text by os_error_text. The catalogue is
        // not touched for this file.
        if (int err = rename_no_replace(plan.old_abs, plan.new_abs); err != 0) {
            report.failed.emplace_back(plan.id, os_error_text(err));
            continue;
        }
        Status synced = [&]() -> Status {
            std::lock_guard lock(mu_);
            auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
            QC_CHECK(sync_renamed_index(conn_, plan.id, plan.new_rel, plan.new_name,
                                        utf8::sanitize(plan.new_abs.string())));
            return tx.commit();
        }();
        if (synced) {
            ++report.renamed;
            continue;
        }
        // The catalogue could not follow: put the file back under the name it knows.
        const bool undone = rename_no_replace(plan.new_abs, plan.old_abs) == 0;
        report.failed.emplace_back(plan.id, fmt::format(fmt::runtime(undone ? RENAME_SYNC_FAILED_UNDONE : RENAME_SYNC_FAILED),
                                                        synced.error().display()));
    }
    // Items skipped in the first pass never reached the disk.
    return report;
}

}  // namespace quarn_core
