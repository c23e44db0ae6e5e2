// The volume rows of disks met while scanning: finding a registered volume by its mount
// path, claiming a disk's volume (clearing stale asset-less rows of the same name), recording
// imported folders as import roots, and the two volume commands' bodies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/json.hpp"
#include "quarn_core/repository.hpp"
#include "quarn_core/volume.hpp"

namespace corvane_desktop {

// A registered volume as the scans use it.
struct VolumeLookup {
    std::string id;
    std::string mount;  // without trailing slashes ("/" for the start-up disk)
    std::string label;

    bool operator==(const VolumeLookup&) const = default;
};

// What resolve_volume_by_path answers. JSON keys: uuid, label, dir.
struct VolumeRef {
    std::string uuid;
    std::string label;
    std::string dir;  // relative to the disk root; "" for the root itself

    bool operator==(const VolumeRef&) const = default;
};
void to_json(Json& j, const VolumeRef& r);

// `path` relative to `disk_root` (components compared), no leading or trailing "/"; "" when
// it is the root or not below it.
std::string rel_dir_from_disk_root(const std::filesystem::path& disk_root, const std::filesystem::path& path);

// The volume row whose mount point is `path` (trailing slashes ignored); a row with a real id
// wins over "fallback:" rows, of which the last in label order counts. "/" finds the
// start-up disk's volume.
std::optional<VolumeLookup> find_volume_by_mount(quarn_core::Repository& repo, const std::filesystem::path& path);

// Deletes rows of other ids labelled `name` that hold no asset (placeholders and stale rows
// of the same disk); every failure is ignored.
void clear_stale_volumes(quarn_core::Repository& repo, std::string_view id, std::string_view name);

// Clears stale rows and writes the disk's volume (online, seen now, a stored label kept);
// the id, or nothing when the row cannot be written.
std::optional<std::string> claim_and_upsert_volume(quarn_core::Repository& repo,
                                                   const quarn_core::volume::VolumeIdentity& identity,
                                                   const std::filesystem::path& mount_path);

// Records `dir` as an import root unless one already covers it; roots below it are taken
// in. Answers the covering root, nothing for the empty folder. Write failures are ignored.
std::optional<std::string> record_import_root(quarn_core::Repository& repo, std::string_view volume_id,
                                              std::string_view dir);

std::optional<VolumeRef> resolve_volume_by_path(quarn_core::Repository& repo, const std::filesystem::path& path);

// Writes the offline placeholder volume "manual:" + name; the error is the text to show.
std::expected<void, std::string> create_placeholder_volume(quarn_core::Repository& repo, std::string_view name);

}  // namespace corvane_desktop
