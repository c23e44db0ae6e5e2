/*
 * Works out which disk a path lies on and what to call that disk. disk_root_of picks the mount
 * that holds a path, with a fixed rule for paths under /Volumes/. detect_volume_identity reads
 * that mount's file-system UUID and label through the platform MountSystem. The resulting identity
 * string is either the trimmed UUID or FALLBACK_PREFIX plus the name. root_online, relative_to and
 * is_disk_identity use these identities and roots to test whether a stored root is reachable and
 * to express paths relative to it. The overloads without a table argument read mounts::system()
 * each time; the others take a snapshot from the caller.
 */
#include "quarn_core/volume.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"
#include "white_space.hpp"

namespace quarn_core::volume {

namespace fs = std::filesystem;
namespace mounts = corvane_platform::mounts;

namespace {

// A path under this prefix is placed on the disk named by its first component, without consulting
// the mount table.
constexpr std::string_view kVolumesPrefix = "/Volumes/";
// The shortest file-system UUID: a FAT volume serial, "1234-ABCD".
constexpr std::size_t kMinUuidDigits = 8;

// Strips slashes at both ends: "/a/b/" gives "a/b", and "/" gives "".
std::string_view trim_slashes(std::string_view s) {
    s = trim_trailing_slashes(s);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

// The mount whose point is exactly `disk_root` (the last one when mounts are stacked).
std::optional<mounts::MountEntry> mount_at(const mounts::MountTable& table, const fs::path& disk_root) {
    // Keeps "/" rather than "" so that the root mount can match. Searching backwards returns the
    // last entry listed at that point.
    const std::string_view root = trim_trailing_slashes_keep_root(disk_root.native());
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (it->mount_point == root) return *it;
    return std::nullopt;
}

// Returns nullopt when no mount sits exactly at disk_root, when the platform gives no value, or
// when the value trims to nothing; a blank label is thus treated like a missing one.
std::optional<std::string> field_of(mounts::MountSystem& sys, const fs::path& disk_root, DiskField field) {
    auto entry = mount_at(*sys.mount_table(), disk_root);
    if (!entry) return std::nullopt;
    auto raw = field == DiskField::Uuid ? sys.fs_uuid(*entry) : sys.fs_label(*entry);
    if (!raw) return std::nullopt;
    auto text = utf8::from_native(*raw);
    auto trimmed = white_space::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// Also strips a lone root: "/" and "///" both become "".
std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Stops at one character, so "///" becomes "/" and "/a/" becomes "/a".
std::string_view trim_trailing_slashes_keep_root(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    return text;
}

// A UUID of only white space also falls back. The fallback depends on the name alone, so two disks
// with the same name get the same identity.
std::string VolumeIdentity::id_or_fallback() const {
    if (uuid) {
        auto trimmed = white_space::trim(*uuid);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(FALLBACK_PREFIX) + name;
}

// "/Volumes/Disk/a" gives "/Volumes/Disk", and "/Volumes/" gives "/Volumes"; a relative path gives
// "/". Otherwise the longest mount point that is a whole-component prefix wins: "/mnt/a" holds
// "/mnt/a" and "/mnt/a/x" but not "/mnt/ab". The root mount trims to "" and is skipped, and the
// "/" fallback covers it.
fs::path disk_root_of(const fs::path& path, const mounts::MountTable& table) {
    const std::string_view text = path.native();
    if (text.starts_with(kVolumesPrefix)) {
        std::string_view rest = trim_trailing_slashes(text.substr(kVolumesPrefix.size()));
        if (rest.empty()) return "/Volumes";
        return fs::path(std::string(kVolumesPrefix) + std::string(rest.substr(0, rest.find('/'))));
    }
    if (!text.starts_with('/')) return "/";
    std::string_view best;
    for (const auto& m : table) {
        const std::string_view mp = trim_trailing_slashes(m.mount_point);
        // Only a strictly longer match replaces `best`, so among equal mount points the first one
        // listed stays.
        if (mp.empty() || mp.size() <= best.size() || !text.starts_with(mp)) continue;
        if (text.size() == mp.size() || text[mp.size()] == '/') best = mp;
    }
    return best.empty() ? fs::path("/") : fs::path(std::string(best));
}

fs::path disk_root_of(const fs::path& path) { return disk_root_of(path, *mounts::system()->mount_table()); }

std::optional<std::string> disk_field(const fs::path& disk_root, DiskField field) {
    return field_of(*mounts::system(), disk_root, field);
}

// Reads the UUID up to UUID_TRIES times, pausing only between attempts. The name comes from the
// label, else from the last path component, else from the whole root when that component is empty,
// as for "/". No error is produced here.
Result<VolumeIdentity> detect_volume_identity(const fs::path& disk_root) {
    auto sys = mounts::system();
    VolumeIdentity id;
    for (int attempt = 0; attempt < UUID_TRIES && !id.uuid; ++attempt) {
        if (attempt > 0) sys->pause(UUID_RETRY_PAUSE);
        id.uuid = field_of(*sys, disk_root, DiskField::Uuid);
    }
    if (auto label = field_of(*sys, disk_root, DiskField::Name)) {
        id.name = std::move(*label);
    } else {
        const fs::path last = disk_root.filename();
        id.name = utf8::from_native(last.empty() ? disk_root.native() : last.native());
    }
    return id;
}

// True for fallback identities, and for strings of only hex digits and hyphens with at least
// kMinUuidDigits hex digits: "1234-ABCD" passes, "1234-ABC" does not.
bool is_disk_identity(std::string_view id) {
    if (id.starts_with(FALLBACK_PREFIX)) return true;
    std::size_t digits = 0;
    for (const char c : id) {
        if (std::isxdigit(static_cast<unsigned char>(c))) ++digits;
        else if (c != '-') return false;
    }
    return digits >= kMinUuidDigits;
}

bool is_mount_point(std::string_view dir, const mounts::MountTable& table) {
    const std::string_view wanted = trim_trailing_slashes_keep_root(dir);
    return std::ranges::any_of(table, [&](const mounts::MountEntry& m) { return m.mount_point == wanted; });
}

// For a disk identity, a directory other than "/" is online only while it is itself a mount point,
// so a folder left behind where the disk was mounted does not count. Otherwise a successful stat
// is enough. An empty root is never online.
bool root_online(std::string_view id, std::string_view root, const mounts::MountTable& table) {
    const std::string_view dir = trim_trailing_slashes_keep_root(root);
    if (dir.empty()) return false;
    if (dir != "/" && is_disk_identity(id)) return is_mount_point(dir, table);
    struct stat st {};
    return ::stat(std::string(dir).c_str(), &st) == 0;
}

bool root_online(std::string_view id, std::string_view root) {
    return root_online(id, root, *mounts::system()->mount_table());
}

// Root "/" trims to "", so any absolute path counts as under it; a relative root that trims to ""
// gives nullopt. The boundary check rejects "/ab" under "/a". "/a" under "/a" gives "", and
// "/a//b/" under "/a" gives "b".
std::optional<std::string> relative_to(const fs::path& root, const fs::path& path) {
    const std::string_view r = trim_trailing_slashes(root.native());
    const std::string_view p = path.native();
    std::string_view rest;
    if (r.empty()) {
        if (!root.native().starts_with('/') || !p.starts_with('/')) return std::nullopt;
        rest = p;
    } else if (p.starts_with(r) && (p.size() == r.size() || p[r.size()] == '/')) {
        rest = p.substr(r.size());
    } else {
        return std::nullopt;
    }
    return utf8::from_native(trim_slashes(rest));
}

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Clamped at 0 for a clock set before the epoch.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Status upsert_seen_volume(Repository& repo, const Volume& seen) {
    Volume row = seen;
    // The stored label replaces the seen one only when the lookup succeeds and finds a row; a
    // failed or empty lookup writes the seen row unchanged.
    if (auto stored = repo.get_volume(seen.uuid); stored && *stored) row.label = (*stored)->label;
    return repo.upsert_volume(row);
}

// The name is trimmed first; a name that trims to empty gives nullopt, and otherwise the id is
// MANUAL_PREFIX plus the trimmed name, stamped with `now`.
std::optional<Volume> placeholder_volume(std::string_view typed_name, std::int64_t now) {
    const std::string_view name = white_space::trim(typed_name);
    if (name.empty()) return std::nullopt;
    return Volume{std::string(MANUAL_PREFIX) + std::string(name), std::string(name), std::nullopt, false, now};
}

}  // namespace quarn_core::volume
