// The catalogue tree: volumes at the top, nested by mount point, and one folder level at a
// time below them. The roots take the lock once per statement and probe the disks without
// it, so a slow or hanging mount never holds up other operations.
#include <algorithm>
#include <unordered_map>

#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/volume.hpp"

namespace quarn_core {

namespace {

// One volume as the tree sees it, merged from up to three queries: id is the volume uuid, mount
// stays empty when no mount point is stored, assets is the number of asset rows joined to the
// volume, and online is decided by catalog_roots_impl.
struct Entry {
    std::string id;
    std::string mount;
    std::string label;
    std::optional<std::string> package;
    std::uint64_t assets = 0;
    bool online = false;
};

// `mount` without its first n bytes and then without leading slashes; the whole mount point
// when n lies past its end or inside a UTF-8 sequence.
std::string relative_mount(std::string_view mount, std::size_t n) {
    // A byte whose top two bits are 10 is a UTF-8 continuation byte, so cutting there would split
    // a character. For example, with mount "/Volumes/A/B" and n = 10, mount[10] is '/', which is a
    // boundary, so rest is "/B" and the result is "B". With n = 13, past the end, the whole mount
    // point is returned.
    const bool boundary = n <= mount.size() && (n == mount.size() || (static_cast<unsigned char>(mount[n]) & 0xC0) != 0x80);
    std::string_view rest = boundary ? mount.substr(n) : mount;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return std::string(rest);
}

// Keeps a reference to the entries, so it must not outlive them. Parents are found by comparing
// every pair of entries, which is quadratic in the number of volumes.
class TreeBuilder {
public:
    explicit TreeBuilder(const std::vector<Entry>& entries) : entries_(entries) {
        for (const Entry& c : entries_) {
            const Entry* parent = nullptr;
            for (const Entry& p : entries_) {
                // Skips itself, unmounted volumes and any mount that is not strictly shorter than
                // the child's. That length rule rules out cycles and stops equal mounts from
                // nesting under each other.
                if (p.id == c.id || p.mount.empty() || p.mount.size() >= c.mount.size()) continue;
                const std::string_view base = volume::trim_trailing_slashes(p.mount);
                // The trimmed base must be followed by '/' in the child, so "/mnt/a/" encloses
                // "/mnt/a/b" but not "/mnt/ab" or "/mnt/a" itself.
                if (!(c.mount.starts_with(base) && c.mount.size() > base.size() && c.mount[base.size()] == '/')) continue;
                // The deepest enclosing volume; the first of equally deep ones stays.
                if (!parent || p.mount.size() > parent->mount.size()) parent = &p;
            }
            // Entries with no parent entry here become roots in roots().
            if (parent) parent_of_.emplace(c.id, parent->id);
        }
        // A second pass in entries_ order, so each child list follows the order of the entries
        // before children() sorts it.
        for (const Entry& c : entries_)
            if (auto it = parent_of_.find(c.id); it != parent_of_.end()) children_of_[it->second].push_back(&c);
    }

    // Roots come out in entries_ order, which catalog_roots_impl sets to asset count descending.
    // The root's own mount serves as both the parent and the root for its children's relative
    // paths.
    std::vector<CatalogRoot> roots() const {
        std::vector<CatalogRoot> out;
        for (const Entry& e : entries_) {
            if (parent_of_.contains(e.id)) continue;
            out.push_back(CatalogRoot{e.id, e.label, e.mount, e.online, e.assets, e.package,
                                      children(e.id, e.mount, e.mount)});
        }
        return out;
    }

private:
    // Ends because every parent's mount point is strictly shorter than its children's.
    std::vector<CatalogChildVolume> children(const std::string& parent_id, std::string_view parent_mount,
                                             std::string_view root_mount) const {
        std::vector<CatalogChildVolume> out;
        auto it = children_of_.find(parent_id);
        if (it == children_of_.end()) return out;
        for (const Entry* c : it->second) {
            // For root "/mnt/a", child "/mnt/a/b" and grandchild "/mnt/a/b/c", the grandchild's
            // first relative mount is "c" (below its parent) and its second is "b/c" (below the
            // root).
            out.push_back(CatalogChildVolume{c->id, c->label, c->mount, c->online, c->assets, c->package,
                                             relative_mount(c->mount, parent_mount.size()),
                                             relative_mount(c->mount, root_mount.size()), parent_id,
                                             children(c->id, c->mount, root_mount)});
        }
        // Most assets first, then label by bytes. Stable, so children equal on both keep their
        // children_of_ order.
        std::stable_sort(out.begin(), out.end(), [](const CatalogChildVolume& a, const CatalogChildVolume& b) {
            if (a.assets != b.assets) return a.assets > b.assets;
            return a.label < b.label;
        });
        return out;
    }

    const std::vector<Entry>& entries_;
    // Child id to parent id, only for entries that have an enclosing volume.
    std::unordered_map<std::string, std::string> parent_of_;
    // Parent id to pointers into entries_, which stay valid while the referenced vector is
    // unchanged.
    std::unordered_map<std::string, std::vector<const Entry*>> children_of_;
};

// The probe used when none has been set.
bool root_probe(const std::string& volume_uuid, const std::string& mount_point) {
    return volume::root_online(volume_uuid, mount_point);
}

}  // namespace

// Guarded by probe_mu_ rather than mu_, so replacing the probe never waits on a database
// statement. An empty probe brings back the default.
void SqliteRepository::set_mount_probe(MountProbe probe) {
    std::lock_guard lock(probe_mu_);
    probe_ = std::move(probe);
}

// Returns a copy, so the caller runs the probe after probe_mu_ is released.
SqliteRepository::MountProbe SqliteRepository::mount_probe() const {
    std::lock_guard lock(probe_mu_);
    return probe_ ? probe_ : MountProbe(root_probe);
}

// Asks the probe whether each mounted volume is reachable now.
Result<std::vector<CatalogRoot>> SqliteRepository::catalog_roots() { return catalog_roots_impl(true); }

// Uses the stored is_online flags and never touches the disks.
Result<std::vector<CatalogRoot>> SqliteRepository::catalog_roots_from_index() { return catalog_roots_impl(false); }

Result<std::vector<CatalogRoot>> SqliteRepository::catalog_roots_impl(bool probe) {
    // Three statements, each under its own lock: a volume added or removed between them
    // falls back to the maps' defaults (no mount point, offline).
    std::unordered_map<std::string, std::string> mounts;
    {
        std::lock_guard lock(mu_);
        // Only volumes with a non-empty mount point enter mounts. Every other volume keeps an
        // empty mount and is shown offline.
        auto st = QC_TRY(conn_.prepare(
            "SELECT uuid, mount_point FROM volumes WHERE mount_point IS NOT NULL AND mount_point <> ''"));
        while (QC_TRY(st.step())) {
            std::string id = QC_TRY(st.get_text(0));
            mounts[std::move(id)] = QC_TRY(st.get_text(1));
        }
    }
    std::unordered_map<std::string, bool> stored_online;
    {
        std::lock_guard lock(mu_);
        auto st = QC_TRY(conn_.prepare("SELECT uuid, is_online FROM volumes"));
        while (QC_TRY(st.step())) {
            std::string id = QC_TRY(st.get_text(0));
            // Any non-zero is_online counts as online.
            stored_online[std::move(id)] = QC_TRY(st.get_i64(1)) != 0;
        }
    }
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mu_);
        // The LEFT JOIN keeps volumes with no assets, and COUNT(a.rowid) gives 0 for them. ORDER
        // BY 4 sorts by that count, largest first, and this is the order the roots come out in.
        auto st = QC_TRY(conn_.prepare(
            "SELECT v.uuid, v.label, v.package_name, COUNT(a.rowid),\n"
            "                            SUM(CASE WHEN a.abs_path IS NOT NULL AND a.abs_path <> '' THEN 1 ELSE 0 END)\n"
            "                 FROM volumes v LEFT JOIN assets a ON a.volume_uuid = v.uuid\n"
            "                 GROUP BY v.uuid, v.label, v.package_name ORDER BY 4 DESC"));
        while (QC_TRY(st.step())) {
            Entry e;
            e.id = QC_TRY(st.get_text(0));
            e.label = QC_TRY(st.get_text(1));
            e.package = QC_TRY(st.get_opt<std::string>(2));
            const std::int64_t count = st.is_null(3) ? 0 : QC_TRY(st.get_i64(3));
            // A null or negative count becomes 0.
            e.assets = count < 0 ? 0 : static_cast<std::uint64_t>(count);
            entries.push_back(std::move(e));
        }
    }

    // The probe is fetched once, and no mutex is held while it runs in the loop below.
    const MountProbe reachable = probe ? mount_probe() : MountProbe{};
    for (Entry& e : entries) {
        if (auto it = mounts.find(e.id); it != mounts.end()) e.mount = it->second;
        // No mount point always means offline. Otherwise the probe decides, or the stored flag
        // does; a volume missing from stored_online stays false.
        if (e.mount.empty())
            e.online = false;
        else if (probe)
            e.online = reachable(e.id, e.mount);
        else if (auto it = stored_online.find(e.id); it != stored_online.end())
            e.online = it->second;
    }
    // entries lives until this full expression ends, so the builder's reference stays valid while
    // roots() copies everything out.
    return TreeBuilder(entries).roots();
}

// Counts the assets one level below dir: each direct subfolder with the number of assets anywhere
// under it, and in files the number of assets directly in dir. For example, with dir "music",
// "music/drums/kick.wav" counts toward "drums" and "music/a.wav" counts as a file.
Result<DirListing> SqliteRepository::catalog_children(std::string_view volume_uuid, std::string_view dir) {
    // The prefix turns a child name back into a full relative folder path, and an empty dir means
    // the volume root.
    const std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
    const sqlite::FolderBounds b = sqlite::folder_bounds(dir);
    // Two texts rather than one with "?2 = '' OR ...", so that either form can walk the
    // (volume_uuid, rel_path) key.
    const std::string rest = dir.empty() ? "rel_path" : "substr(rel_path, length(?2) + 2)";
    // With a folder, rows are restricted to the range built from the bounds bound as ?3 and ?4.
    // substr from length(?2) + 2 skips the folder name and its slash because substr counts from 1:
    // for dir "ab", rest starts at character 4.
    const std::string where =
        dir.empty() ? "volume_uuid = ?1" : "volume_uuid = ?1 AND " + sqlite::below_folder_sql("rel_path", "?3", "?4");
    // Rows whose rest is empty are dropped. An empty child marks a file directly in dir. Grouping
    // and ordering by child gives subfolders sorted by bytes, with the empty child first.
    const std::string sql =
        "SELECT child, COUNT(*) FROM (\n"
        "                    SELECT CASE WHEN instr(rest, '/') > 0\n"
        "                                THEN substr(rest, 1, instr(rest, '/') - 1)\n"
        "                                ELSE '' END AS child\n"
        "                    FROM (\n"
        "                        SELECT " + rest + " AS rest\n"
        "                        FROM assets\n"
        "                        WHERE " + where + "\n"
        "                    )\n"
        "                    WHERE rest <> ''\n"
        "                 ) GROUP BY child ORDER BY child";

    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(sql));
    st.bind(1, volume_uuid);
    // ?2 to ?4 appear only in the folder form of the text, so they are bound only then.
    if (!dir.empty()) st.bind(2, dir).bind(3, b.lo).bind(4, b.hi);
    DirListing out;
    while (QC_TRY(st.step())) {
        std::string child = QC_TRY(st.get_text(0));
        const std::int64_t count = QC_TRY(st.get_i64(1));
        const std::uint64_t n = count < 0 ? 0 : static_cast<std::uint64_t>(count);
        if (child.empty()) {
            out.files = n;
        } else {
            // Full path of the subfolder, such as "music/drums".
            std::string path = prefix + child;
            out.dirs.push_back(DirNode{std::move(child), std::move(path), n});
        }
    }
    return out;
}

}  // namespace quarn_core
