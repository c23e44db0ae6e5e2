// Volume identity and disk roots. Every catalogue key is a volume id plus a path relative to
// the volume's disk root. A path of the form "/Volumes/<name>/..." has "/Volumes/<name>" as
// its disk root; any other absolute path the deepest mount point that holds it (the start-up
// disk "/"). A disk's id is its file-system UUID, "fallback:" + its name without one.
// The mount table and the identities come from the replaceable MountSystem of the platform
// library, so tests run these rules over fake disks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_platform/mounts.hpp"
#include "quarn_core/model.hpp"
#include "quarn_core/repository.hpp"

namespace quarn_core::volume {

inline constexpr std::string_view FALLBACK_PREFIX = "fallback:";
inline constexpr std::string_view MANUAL_PREFIX = "manual:";
// Tries of a disk's UUID, and the pause between two of them: a disk that was just mounted
// may not have its udev links yet.
inline constexpr int UUID_TRIES = 3;
inline constexpr std::chrono::milliseconds UUID_RETRY_PAUSE{120};

struct VolumeIdentity {
    std::string name;                 // label, else the disk root's last component, else the root
    std::optional<std::string> uuid;  // trimmed

    // The trimmed UUID when it is not blank, else "fallback:" + name.
    std::string id_or_fallback() const;
    bool operator==(const VolumeIdentity&) const = default;
};

// Pure text rules over the given mount table; no file-system access.
std::filesystem::path disk_root_of(const std::filesystem::path& path, const corvane_platform::mounts::MountTable& table);
// The same over the mount table of now.
std::filesystem::path disk_root_of(const std::filesystem::path& path);

enum class DiskField { Uuid, Name };
// One fact about the disk mounted at `disk_root`, trimmed; nothing when it is missing or blank.
std::optional<std::string> disk_field(const std::filesystem::path& disk_root, DiskField field);

// The UUID (tried UUID_TRIES times) and the name of a disk. Always yields an identity.
Result<VolumeIdentity> detect_volume_identity(const std::filesystem::path& disk_root);

// Whether `id` stands for a disk: a file system's UUID (hex digits and dashes, as the disks
// name them; at least the eight digits of a FAT serial) or a name-based "fallback:" id. A
// placeholder's "manual:" id, and any other id, names a volume registered on a folder.
bool is_disk_identity(std::string_view id);

// Whether `dir` (trailing slashes aside) is a mount point in the table.
bool is_mount_point(std::string_view dir, const corvane_platform::mounts::MountTable& table);

// Whether the files of a volume can be reached now at its root (its mount point). A volume
// that stands for a disk, away from the start-up disk's "/", only while its root is a mount
// point: an unplugged disk leaves its empty mount-point folder behind. Any other volume while
// something exists at its root (links followed). An empty root is never reachable.
bool root_online(std::string_view id, std::string_view root, const corvane_platform::mounts::MountTable& table);
// The same over the mount table of now.
bool root_online(std::string_view id, std::string_view root);

// `path` relative to `root`, compared component by component, as catalogue text
// (utf8::from_native) without leading or trailing "/"; nothing when `root` is not a prefix.
std::optional<std::string> relative_to(const std::filesystem::path& root, const std::filesystem::path& path);

// `text` without its trailing slashes ("/" gives the empty text).
std::string_view trim_trailing_slashes(std::string_view text);
// The same, but "/" stays the start-up disk's "/".
std::string_view trim_trailing_slashes_keep_root(std::string_view text);

// Whole milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

// Writes a volume row seen on disk, keeping the label a stored row already has: the user may
// have renamed it, and a scan must not undo that.
Status upsert_seen_volume(Repository& repo, const Volume& seen);

// The offline row "manual:" + name for a name typed by the user, trimmed; nothing when blank.
std::optional<Volume> placeholder_volume(std::string_view typed_name, std::int64_t now);

}  // namespace quarn_core::volume
