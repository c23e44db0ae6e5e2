// Renames of volumes, import roots and folders. A folder rename moves the relative and the
// absolute paths of every asset at or below the folder, and the import roots there, in one
// transaction; folders are matched exactly and case-sensitively, as the disk does.
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "corvane_platform/file_ops.hpp"
#include "quarn_core/scan_texts.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/volume.hpp"
#include "white_space.hpp"

namespace quarn_core {

namespace {

namespace fs = std::filesystem;
namespace texts = scan_texts;

// `mount` joined with a relative path ("/" + rel for the start-up disk).
std::string under_mount(std::string_view mount, std::string_view rel) {
    // Trimming first keeps a mount given with a trailing slash from yielding "//": "/Volumes/A/"
    // and "x.wav" give "/Volumes/A/x.wav".
    const std::string_view m = volume::trim_trailing_slashes(mount);
    return fmt::format("{}/{}", m, rel);
}

// The new path of a row at or below ?4 (old folder), ?6 being the new folder; `col` is the
// column's old value.
std::string moved_path_sql(std::string_view col) {
    // SQLite's substr is 1-based, so +2 skips the old folder and its slash: with ?4 "a/b", ?6
    // "x/c" and a row "a/b/d.wav", substr from 5 gives "d.wav" and the result is "x/c/d.wav"; a
    // row equal to "a/b" becomes "x/c".
    return fmt::format("CASE WHEN {0} = ?4 THEN ?6 ELSE ?6 || '/' || substr({0}, length(?4) + 2) END", col);
}

// At or below the folder ?4, whose byte range is [?2, ?3).
std::string at_or_below_sql(std::string_view col) {
    // The exact match is tested on its own because the byte range holds only rows below the
    // folder, not the folder itself; callers bind ?2, ?3 and ?4 with these meanings.
    return fmt::format("({0} = ?4 OR {1})", col, sqlite::below_folder_sql(col, "?2", "?3"));
}

}  // namespace

std::string_view trim_folder_name(std::string_view name) { return white_space::trim(name); }

// Trims white space, then trailing and leading slashes, so "  /a/b/ " becomes "a/b"; a text of
// only slashes becomes empty, which the callers reject.
std::string_view trim_folder_path(std::string_view dir) {
    dir = volume::trim_trailing_slashes(white_space::trim(dir));
    while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    return dir;
}

// Expects an already trimmed name; rejects empty names, any path separator, and any leading dot,
// which covers ".", ".." and hidden names.
bool is_valid_folder_name(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.find('/') == std::string_view::npos &&
           trimmed.find('\\') == std::string_view::npos && !trimmed.starts_with('.');
}

Status SqliteRepository::rename_volume_label(std::string_view uuid, std::string_view label) {
    const std::string_view trimmed = white_space::trim(label);
    if (trimmed.empty()) return std::unexpected(Error::other(std::string(texts::LABEL_EMPTY)));
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("UPDATE volumes SET label = ?1 WHERE uuid = ?2"));
    // Zero changed rows means no volume has this uuid, and that is reported as an error rather
    // than as success.
    if (QC_TRY(st.bind(1, trimmed).bind(2, uuid).execute()) == 0)
        return std::unexpected(Error::other(fmt::format(fmt::runtime(texts::LIBRARY_NOT_FOUND_ID), uuid)));
    return {};
}

Result<bool> SqliteRepository::rename_import_root(std::string_view volume_uuid, std::string_view dir,
                                                  std::string_view new_name) {
    const std::string_view trimmed = white_space::trim(new_name);
    if (trimmed.empty()) return std::unexpected(Error::other(std::string(texts::ROOT_NAME_EMPTY)));
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("UPDATE import_roots SET name = ?1 WHERE volume_uuid = ?2 AND dir = ?3"));
    // Unlike the label rename, an unknown root is not an error: the result is false when no row
    // matched.
    return QC_TRY(st.bind(1, trimmed).bind(2, volume_uuid).bind(3, dir).execute()) > 0;
}

Result<std::uint64_t> SqliteRepository::rename_dir_prefix(std::string_view volume_uuid, std::string_view old_dir,
                                                          std::string_view new_dir) {
    const std::string old_folder(trim_folder_path(old_dir));
    const std::string new_folder(trim_folder_path(new_dir));
    if (old_folder.empty() || new_folder.empty()) return std::unexpected(Error::other(std::string(texts::DIR_NAME_EMPTY)));
    const sqlite::FolderBounds old_b = sqlite::folder_bounds(old_folder);
    const sqlite::FolderBounds new_b = sqlite::folder_bounds(new_folder);
    // The last component of the new folder becomes the display name of a root sitting exactly at
    // the old folder: "x/c" gives "c", and a one-level "c" is used whole.
    const std::size_t slash = new_folder.rfind('/');
    const std::string new_name = slash == std::string::npos ? new_folder : new_folder.substr(slash + 1);

    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    // Read inside the transaction; a volume without a mount point has its relative paths moved but
    // its absolute paths left as they are.
    std::optional<std::string> mount;
    {
        auto st = QC_TRY(conn_.prepare("SELECT mount_point FROM volumes WHERE uuid = ?1"));
        st.bind(1, volume_uuid);
        if (QC_TRY(st.step()) && !st.is_null(0)) mount = QC_TRY(st.get_text(0));
    }
    // The absolute path follows the relative one: its old prefix is swapped where it holds
    // one (keeping a name's own bytes), otherwise it is the mount point and the new path.
    const std::string abs_sql =
        mount ? fmt::format(", abs_path = CASE WHEN abs_path = ?7 THEN ?8 "
                            "WHEN {} THEN ?8 || substr(abs_path, length(?7) + 1) ELSE ?9 || {} END",
                            sqlite::below_folder_sql("abs_path", "?7 || '/'", "?7 || '0'"), moved_path_sql("rel_path"))
              : std::string();
    // Every asset of this volume at or below the old folder gets its relative path moved and, when
    // a mount is known, its absolute path rewritten through the CASE built above; ?7 is the old
    // absolute folder, ?8 the new one and ?9 the mount followed by "/".
    auto assets = QC_TRY(conn_.prepare(fmt::format("UPDATE assets SET rel_path = {}{} WHERE volume_uuid = ?1 AND {}",
                                                   moved_path_sql("rel_path"), abs_sql, at_or_below_sql("rel_path"))));
    assets.bind(1, volume_uuid).bind(2, old_b.lo).bind(3, old_b.hi).bind(4, old_folder).bind(6, new_folder);
    // Absolute paths hold the names' own bytes, relative ones their catalogue text.
    if (mount)
        assets.bind(7, under_mount(*mount, utf8::to_native(old_folder)))
            .bind(8, under_mount(*mount, utf8::to_native(new_folder)))
            .bind(9, under_mount(*mount, ""));
    const int moved = QC_TRY(assets.execute());
    // Nothing at or below the old folder: the transaction is left uncommitted and the import roots
    // are not touched.
    if (moved == 0) return 0;

    {
        // Roots move with the same CASE expression; only the root exactly at the old folder is
        // renamed, and roots below it keep their names.
        auto roots = QC_TRY(conn_.prepare(
            fmt::format("UPDATE import_roots SET dir = {}, name = CASE WHEN dir = ?4 THEN ?7 ELSE name END "
                        "WHERE volume_uuid = ?1 AND {}",
                        moved_path_sql("dir"), at_or_below_sql("dir"))));
        roots.bind(1, volume_uuid).bind(2, old_b.lo).bind(3, old_b.hi).bind(4, old_folder).bind(6, new_folder)
            .bind(7, new_name);
        (void)roots.execute();  // a root that cannot move keeps its place; the assets still move
    }
    std::vector<std::string> dirs;
    {
        // Written out rather than built with at_or_below_sql, because here ?2 is the new folder
        // and ?3 and ?4 are its bounds.
        auto st = QC_TRY(conn_.prepare(fmt::format("SELECT dir FROM import_roots WHERE volume_uuid = ?1 AND (dir = ?2 OR {})",
                                                   sqlite::below_folder_sql("dir", "?3", "?4"))));
        st.bind(1, volume_uuid).bind(2, new_folder).bind(3, new_b.lo).bind(4, new_b.hi);
        while (QC_TRY(st.step())) dirs.push_back(QC_TRY(st.get_text(0)));
    }
    // Counts are taken after the move, so every root at or below the new folder reports the assets
    // it now holds.
    for (const std::string& d : dirs) {
        const std::int64_t count = QC_TRY(sqlite::count_assets_at_or_below(conn_, volume_uuid, d));
        auto up = QC_TRY(conn_.prepare_cached("UPDATE import_roots SET asset_count = ?1 WHERE volume_uuid = ?2 AND dir = ?3"));
        QC_CHECK(up->bind(1, count).bind(2, volume_uuid).bind(3, d).execute());
    }
    QC_CHECK(tx.commit());
    return static_cast<std::uint64_t>(moved);
}

Status SqliteRepository::rename_volume_dir(std::string_view uuid, std::string_view new_name) {
    const std::string name(white_space::trim(new_name));
    if (name.empty()) return std::unexpected(Error::other(std::string(texts::LABEL_EMPTY)));
    // The name becomes a sibling of the mount folder, so separators and leading dots are refused
    // before anything touches the disk.
    if (!is_valid_folder_name(name)) return std::unexpected(Error::other(std::string(texts::NEW_NAME_INVALID)));

    std::optional<std::string> stored;
    {
        // The lock is held only for this read; the checks and the rename on disk below run without
        // it.
        std::lock_guard lock(mu_);
        auto st = QC_TRY(conn_.prepare("SELECT mount_point FROM volumes WHERE uuid = ?1"));
        st.bind(1, uuid);
        if (QC_TRY(st.step()) && !st.is_null(0)) stored = QC_TRY(st.get_text(0));
    }
    // A placeholder volume has no folder on any disk.
    if (!stored) return std::unexpected(Error::other(std::string(texts::LIBRARY_NOT_FOUND_OR_OFFLINE)));
    const fs::path mount(std::string(volume::trim_trailing_slashes_keep_root(*stored)));
    const auto table = corvane_platform::mounts::system()->mount_table();
    std::error_code ec;
    // An unplugged disk's empty mount-point folder is no library folder to rename.
    if (!fs::is_directory(mount, ec) || !volume::root_online(uuid, mount.native(), *table))
        return std::unexpected(Error::other(std::string(texts::LIBRARY_DIR_NOT_ON_DISK)));
    // A mount of "/" has no relative part and so no parent in which a rename could happen.
    if (!mount.has_relative_path()) return std::unexpected(Error::other(std::string(texts::NO_PARENT_DIR)));
    // The kernel keeps a mount point's name while a disk is mounted there.
    if (volume::is_mount_point(mount.native(), *table))
        return std::unexpected(Error::other(fmt::format(fmt::runtime(texts::MOUNT_POINT_RENAME), mount.native())));
    const fs::path target = mount.parent_path() / name;
    // symlink_status does not follow links, so even a dangling link with the new name counts as
    // taken.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
        return std::unexpected(Error::other(fmt::format(fmt::runtime(texts::NAME_TAKEN), name)));
    // Refuses to overwrite; an EEXIST here means the name was taken between the check above and
    // the rename, and gets the same message.
    if (int err = corvane_platform::rename_no_replace(mount, target); err != 0) {
        const std::string why = err == EEXIST ? fmt::format(fmt::runtime(texts::NAME_TAKEN), name)
                                              : corvane_platform::os_error_text(err);
        return std::unexpected(Error::database(fmt::format(fmt::runtime(texts::RENAME_FAILED), why)));
    }

    // Stores the new mount point, sets the label to the folder name, and rebases absolute paths in
    // one transaction.
    auto write = [&]() -> Status {
        std::lock_guard lock(mu_);
        auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
        auto st = QC_TRY(conn_.prepare("UPDATE volumes SET mount_point = ?1, label = ?2 WHERE uuid = ?3"));
        QC_CHECK(st.bind(1, target.native()).bind(2, name).bind(3, uuid).execute());
        // With mount "/Volumes/Old" the bounds are "/Volumes/Old/" and "/Volumes/Old0"; '0' is the
        // byte after '/', so the range is every path starting with "/Volumes/Old/". A row
        // "/Volumes/Old/a.wav" keeps substr from 14, "a.wav", under "/Volumes/New/".
        const std::string old_root = under_mount(mount.native(), "");
        auto abs = QC_TRY(conn_.prepare(fmt::format(
            "UPDATE assets SET abs_path = ?2 || substr(abs_path, length(?3) + 1) WHERE volume_uuid = ?1 AND {}",
            sqlite::below_folder_sql("abs_path", "?3", "?4"))));
        QC_CHECK(abs.bind(1, uuid)
                     .bind(2, under_mount(target.native(), ""))
                     .bind(3, old_root)
                     .bind(4, mount.native() + "0")
                     .execute());
        QC_CHECK(tx.commit());
        return {};
    };
    // When the catalogue cannot be updated, the folder is renamed back so disk and catalogue still
    // agree; a failure of that rename-back is not reported.
    if (auto written = write(); !written) {
        (void)corvane_platform::rename_no_replace(target, mount);
        return std::unexpected(Error::database(
            fmt::format(fmt::runtime(texts::INDEX_SYNC_FAILED), written.error().message())));
    }
    return {};
}

}  // namespace quarn_core
