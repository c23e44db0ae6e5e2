/*
 * Maps between paths on disk and the catalogue's volume rows. A lookup trims trailing slashes and
 * matches a path against each row's mount point. It prefers a row with a real identity over one
 * whose uuid carries the fallback prefix. claim_and_upsert_volume first deletes empty rows left
 * under the same label with another id, then records the volume as seen at its mount path.
 * record_import_root keeps import roots from nesting, and create_placeholder_volume writes a row
 * and invalidates the cached catalogue roots.
 */
#include "corvane_desktop/volume_rows.hpp"

#include "corvane_desktop/catalog_roots_cache.hpp"
#include "quarn_core/path_spelling.hpp"
#include "quarn_core/scan_texts.hpp"

namespace corvane_desktop {

namespace fs = std::filesystem;
namespace volume = quarn_core::volume;

void to_json(Json& j, const VolumeRef& r) {
    j = Json::object();
    j["uuid"] = r.uuid;
    j["label"] = r.label;
    j["dir"] = r.dir;
}

// A path outside the disk root gives "", the same text as the root itself.
std::string rel_dir_from_disk_root(const fs::path& disk_root, const fs::path& path) {
    return volume::relative_to(disk_root, path).value_or("");
}

std::optional<VolumeLookup> find_volume_by_mount(quarn_core::Repository& repo, const fs::path& path) {
    // "/" stays the start-up disk's mount point.
    const std::string wanted(volume::trim_trailing_slashes_keep_root(path.native()));
    if (wanted.empty()) return std::nullopt;
    auto rows = repo.list_volumes();
    if (!rows) return std::nullopt;
    std::optional<VolumeLookup> fallback;
    for (const auto& v : *rows) {
        // Both sides are trimmed, so "/Volumes/SFX/" and "/Volumes/SFX" match.
        if (!v.mount_point || volume::trim_trailing_slashes_keep_root(*v.mount_point) != wanted) continue;
        VolumeLookup found{v.uuid, wanted, v.label};
        // A row with a real id wins at once. A fallback-id row is kept only in case no real one
        // shares the mount point, and the last such row seen is returned.
        if (!v.uuid.starts_with(volume::FALLBACK_PREFIX)) return found;
        fallback = std::move(found);
    }
    return fallback;
}

void clear_stale_volumes(quarn_core::Repository& repo, std::string_view id, std::string_view name) {
    auto rows = repo.list_volumes();
    if (!rows) return;
    for (const auto& v : *rows) {
        // Skips the volume being claimed and every row under a different label.
        if (v.uuid == id || v.label != name) continue;
        // Asks for one asset only: a volume holding any assets is kept, and so is one whose
        // listing fails.
        auto first = repo.list_assets(v.uuid, 1, 0, std::nullopt);
        if (first && first->empty()) (void)repo.delete_volume(v.uuid);
    }
}

std::optional<std::string> claim_and_upsert_volume(quarn_core::Repository& repo,
                                                   const volume::VolumeIdentity& identity, const fs::path& mount_path) {
    std::string id = identity.id_or_fallback();
    clear_stale_volumes(repo, id, identity.name);
    const quarn_core::Volume row{id, identity.name, mount_path.native(), true, volume::now_ms()};
    if (!volume::upsert_seen_volume(repo, row)) return std::nullopt;
    return id;
}

std::optional<std::string> record_import_root(quarn_core::Repository& repo, std::string_view volume_id,
                                              std::string_view dir) {
    if (dir.empty()) return std::nullopt;
    const std::string folder(dir);
    // The last path component names the root; when it is empty, as with a trailing slash, the
    // whole folder text is the name.
    const std::string name = fs::path(folder).filename().empty() ? folder : fs::path(folder).filename().string();
    auto roots = repo.list_import_roots(std::vector<std::string>{std::string(volume_id)});
    // A failed listing counts as no roots, so the folder is still recorded.
    const std::vector<quarn_core::ImportRoot> existing = roots ? std::move(*roots) : std::vector<quarn_core::ImportRoot>{};
    for (const auto& r : existing)
        if (folder == r.dir || folder.starts_with(r.dir + "/")) return r.dir;
    for (const auto& r : existing)
        if (r.dir.starts_with(folder + "/")) (void)repo.delete_import_root(volume_id, r.dir);
    (void)repo.upsert_import_root(volume_id, folder, name);
    return folder;
}

std::optional<VolumeRef> resolve_volume_by_path(quarn_core::Repository& repo, const fs::path& given) {
    const fs::path path = quarn_core::path_spelling::normal_path(given);
    const fs::path root = volume::disk_root_of(path);
    // Only the disk root is matched against mount points; the rest of the path becomes the
    // volume-relative dir.
    auto found = find_volume_by_mount(repo, root);
    if (!found) return std::nullopt;
    return VolumeRef{std::move(found->id), std::move(found->label), rel_dir_from_disk_root(root, path)};
}

std::expected<void, std::string> create_placeholder_volume(quarn_core::Repository& repo, std::string_view name) {
    auto row = volume::placeholder_volume(name, volume::now_ms());
    if (!row) return std::unexpected(std::string(quarn_core::scan_texts::NAME_EMPTY));
    if (auto written = repo.upsert_volume(*row); !written) return std::unexpected(written.error().display());
    // Invalidated after the write so later reads of the cached roots see the new row.
    catalog_roots_invalidate();
    return {};
}

}  // namespace corvane_desktop
