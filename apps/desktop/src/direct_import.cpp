/*
 * Direct scans and imports that register volumes by disk root. scan_volume_now scans under a
 * volume that already encloses the path. Failing that, it registers the disk's own volume, clears
 * stale ones, and folds sub-volumes into it. It then scans either the whole volume or just the
 * subfolder. import_files scans single files, then records and recounts an import root for each
 * distinct parent folder. import_audit compares audio files on disk with indexed counts, folder by
 * folder. IdentityCache detects each disk root's identity at most once per call.
 */
#include "corvane_desktop/direct_import.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "corvane_desktop/volume_rows.hpp"
#include "quarn_core/path_spelling.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/volume.hpp"

namespace corvane_desktop {

namespace fs = std::filesystem;
namespace path_spelling = quarn_core::path_spelling;
namespace scanner = quarn_core::scanner;
namespace volume = quarn_core::volume;

namespace {

// Moves the rows of volumes registered at folders of this disk into the disk's volume, each
// row's path prefixed with that folder. The start-up disk holds every other mount point as
// a folder, so it folds nothing; a volume whose mount point is another disk (a mount inside
// this one) keeps its record too.
void fold_sub_volumes(quarn_core::Repository& repo, const std::string& id, const fs::path& disk_root) {
    // An empty root returns without folding.
    const std::string root(volume::trim_trailing_slashes(disk_root.native()));
    if (root.empty()) return;
    auto rows = repo.list_volumes();
    if (!rows) return;
    for (const auto& v : *rows) {
        if (!v.mount_point || v.uuid == id) continue;
        const std::string_view mount = volume::trim_trailing_slashes(*v.mount_point);
        // Appending "/" stops "/mnt/d2" from being taken as lying under "/mnt/d".
        if (mount.empty() || !mount.starts_with(root + "/")) continue;
        if (volume::disk_root_of(std::string(mount)) != disk_root) continue;
        // With root "/mnt/d" and mount "/mnt/d/music", sub becomes "music".
        std::string_view sub = mount.substr(root.size());
        while (sub.starts_with('/')) sub.remove_prefix(1);
        (void)repo.absorb_volume(v.uuid, id, sub);
    }
}

// Volume ids by disk root, each disk asked once per command.
class IdentityCache {
public:
    const std::string& id_of(const fs::path& root) {
        auto it = ids_.find(root);
        // The first lookup of a root detects its identity and stores it. Later lookups reuse the
        // stored id.
        if (it == ids_.end()) it = ids_.emplace(root, volume::detect_volume_identity(root)->id_or_fallback()).first;
        return it->second;
    }

private:
    std::map<fs::path, std::string> ids_;
};

}  // namespace

void to_json(Json& j, const ImportAuditRow& r) {
    j = Json::object();
    j["dir"] = r.dir;
    j["diskCount"] = r.disk_count;
    j["indexed"] = r.indexed;
    j["ok"] = r.ok;
}

quarn_core::Result<scanner::ScanStats> scan_volume_now(quarn_core::Repository& repo, const fs::path& given,
                                                       const scanner::MetadataProbe& probe) {
    // The path is normalized before its disk root is derived.
    const fs::path path = path_spelling::normal_path(given);
    const fs::path root = volume::disk_root_of(path);
    const auto identity = QC_TRY(volume::detect_volume_identity(root));
    std::string id;
    fs::path base;
    // An enclosing volume wins and supplies both the id and the base. Only without one is the disk
    // itself registered at its root.
    if (auto enclosing = QC_TRY(repo.find_enclosing_volume(path.native()))) {
        id = enclosing->first;
        base = enclosing->second;
    } else {
        id = identity.id_or_fallback();
        clear_stale_volumes(repo, id, identity.name);
        QC_CHECK(volume::upsert_seen_volume(repo, quarn_core::Volume{id, identity.name, root.native(), true,
                                                                     volume::now_ms()}));
        fold_sub_volumes(repo, id, root);
        base = root;
    }
    const quarn_core::Volume vol{id, identity.name, base.native(), true, volume::now_ms()};
    scanner::NoopObserver observer;
    // The scan cannot be cancelled and reports no progress.
    scanner::CancelFlag never{false};
    const scanner::ScanOptions options;
    // A path equal to the base scans the whole volume. Any deeper path scans just that subfolder.
    if (volume::relative_to(base, path) == "") return scanner::scan_volume(repo, vol, &probe, options, observer, never);
    return scanner::scan_subdir(repo, vol, path, &probe, options, observer, never);
}

quarn_core::Result<scanner::ScanStats> import_files(quarn_core::Repository& repo, const std::vector<fs::path>& given,
                                                    const scanner::MetadataProbe& probe) {
    // An empty list returns zero stats without scanning.
    if (given.empty()) return scanner::ScanStats{};
    std::vector<fs::path> paths;
    paths.reserve(given.size());
    for (const auto& p : given) paths.push_back(path_spelling::normal_path(p));
    scanner::NoopObserver observer;
    scanner::CancelFlag never{false};
    const auto stats = QC_TRY(scanner::scan_files(repo, paths, &probe, {}, observer, never));

    // Collects the distinct parent folders in first-seen order, using a linear search.
    std::vector<fs::path> folders;
    for (const auto& p : paths) {
        fs::path parent = p.parent_path();
        if (!parent.empty() && std::find(folders.begin(), folders.end(), parent) == folders.end())
            folders.push_back(std::move(parent));
    }
    IdentityCache ids;
    for (const auto& folder : folders) {
        const fs::path root = volume::disk_root_of(folder);
        const std::string rel = rel_dir_from_disk_root(root, folder);
        // A file directly at a disk root records no import root.
        if (rel.empty()) continue;
        const std::string& id = ids.id_of(root);
        // The count is refreshed only for the covering root that record_import_root returns, and
        // its result is ignored.
        if (auto covering = record_import_root(repo, id, rel)) (void)repo.refresh_import_root_count(id, *covering);
    }
    return stats;
}

std::vector<ImportAuditRow> import_audit(quarn_core::Repository& repo, const std::vector<std::string>& dirs) {
    std::vector<ImportAuditRow> out;
    IdentityCache ids;
    const scanner::ScanOptions options;
    for (const auto& dir : dirs) {
        std::error_code ec;
        // A missing path, a non-directory, or a stat error gives zero counts and ok false.
        if (!fs::is_directory(dir, ec)) {
            out.push_back({dir, 0, 0, false});
            continue;
        }
        const fs::path folder = path_spelling::normal_path(dir);
        const fs::path root = volume::disk_root_of(folder);
        // Counted under the volume that supplies the id, relative to its own mount point.
        std::string id;
        fs::path base = root;
        // A lookup error falls back to the disk's id, where scan_volume_now would pass the error
        // up.
        if (auto enclosing = repo.find_enclosing_volume(folder.native()); enclosing && *enclosing) {
            id = (*enclosing)->first;
            base = (*enclosing)->second;
        } else {
            id = ids.id_of(root);
        }
        // The path is taken relative to the base, so a folder equal to the base counts the whole
        // volume.
        const std::string rel = rel_dir_from_disk_root(base, folder);
        const std::uint64_t on_disk = scanner::count_audio_files(folder, options);
        const auto counted = rel.empty() ? repo.volume_asset_count(id) : repo.count_assets_in_dir(id, rel);
        // An error or a non-positive count becomes 0.
        const std::uint64_t indexed = counted && *counted > 0 ? static_cast<std::uint64_t>(*counted) : 0;
        // ok only when the counts match. For example, 12 on disk and 12 indexed is ok, while 12
        // and 11 is not.
        out.push_back({dir, on_disk, indexed, on_disk == indexed});
    }
    return out;
}

}  // namespace corvane_desktop
