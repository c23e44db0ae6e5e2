/*
 * Renames one folder of a catalogued library on its disk, then rewrites the catalogue's paths
 * under it to match. rename_library_dir checks the new name and the folder text first. It then
 * looks up the volume's mount point and renames on disk without replacing anything. Only after
 * that does it move the catalogue's path prefix, and if that step fails the disk rename is undone
 * so disk and catalogue agree. Faults come back as formatted message texts.
 */
#include "corvane_desktop/volume_renames.hpp"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "corvane_platform/file_ops.hpp"
#include "quarn_core/path_spelling.hpp"
#include "quarn_core/scan_texts.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop {

namespace fs = std::filesystem;
namespace texts = quarn_core::scan_texts;

namespace {

template <typename... A>
std::unexpected<std::string> refuse(std::string_view text, A&&... args) {
    return std::unexpected(fmt::format(fmt::runtime(text), std::forward<A>(args)...));
}

// ".." would make the folder on disk another one than the catalogue's.
bool has_parent_component(std::string_view dir) {
    // Splits on '/' and tests each piece. The bound is <= so a trailing empty piece is visited
    // too: "a/.." checks "a" then ".." and returns true, while "a/..b" stays false.
    for (std::size_t at = 0; at <= dir.size();) {
        std::size_t end = dir.find('/', at);
        if (end == std::string_view::npos) end = dir.size();
        if (dir.substr(at, end - at) == "..") return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::expected<std::uint64_t, std::string> rename_library_dir(quarn_core::Repository& repo, std::string_view volume_uuid,
                                                             std::string_view dir_arg, std::string_view new_name) {
    const std::string name(quarn_core::trim_folder_name(new_name));
    if (name.empty()) return refuse(texts::NEW_NAME_EMPTY);
    if (!quarn_core::is_valid_folder_name(name)) return refuse(texts::NEW_NAME_INVALID);
    const std::string_view given = quarn_core::trim_folder_path(dir_arg);
    const std::string dir = quarn_core::path_spelling::catalog_folder(given);
    // An empty catalogue folder means the volume root itself, which has no name of its own to
    // change.
    if (dir.empty()) return refuse(texts::RENAME_VOLUME_ROOT);
    if (has_parent_component(dir)) return refuse(texts::DIR_HAS_DOTS, given);

    auto row = repo.get_volume(volume_uuid);
    if (!row) return std::unexpected(row.error().display());
    if (!*row) return refuse(texts::LIBRARY_NOT_FOUND);
    // A volume the catalogue knows but with no mount point is not attached, so there is nothing on
    // disk to rename.
    if (!(*row)->mount_point) return refuse(texts::DISK_NOT_CONNECTED);

    // The catalogue's text of a name that is not UTF-8 leads back to the name's own bytes.
    const fs::path old_path = fs::path(*(*row)->mount_point) / quarn_core::utf8::to_native(dir);
    std::error_code ec;
    if (!fs::is_directory(old_path, ec)) return refuse(texts::DIR_NOT_ON_DISK, old_path.native());
    // Guards parent_path below: a path with no relative part is a root and has no parent folder to
    // hold the new name.
    if (!old_path.has_relative_path()) return refuse(texts::NO_PARENT_DIR);
    const fs::path new_path = old_path.parent_path() / name;
    // symlink_status makes a dangling link count as taken too; rename_no_replace still answers
    // EEXIST if the name appears in between.
    if (fs::symlink_status(new_path, ec).type() != fs::file_type::not_found) return refuse(texts::NAME_TAKEN, name);
    if (int err = corvane_platform::rename_no_replace(old_path, new_path); err != 0) {
        if (err == EEXIST) return refuse(texts::NAME_TAKEN, name);
        return refuse(texts::RENAME_FAILED, corvane_platform::os_error_text(err));
    }

    // For dir "Rain/heavy" and name "light", slash is 4 and new_rel is "Rain/light"; a top-level
    // "Rain" becomes just the new name.
    const std::size_t slash = dir.rfind('/');
    // The new name's bytes as the catalogue spells them (a name imitating an escape is escaped).
    const std::string name_text = quarn_core::utf8::from_native(name);
    const std::string new_rel = slash == std::string::npos ? name_text : dir.substr(0, slash + 1) + name_text;
    auto moved = repo.rename_dir_prefix(volume_uuid, dir, new_rel);
    if (!moved) {
        (void)corvane_platform::rename_no_replace(new_path, old_path);
        return refuse(texts::INDEX_SYNC_FAILED, moved.error().display());
    }
    return *moved;
}

}  // namespace corvane_desktop
