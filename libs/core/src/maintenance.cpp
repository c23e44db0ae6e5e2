/*
 * Index maintenance helpers. JSON writers cover the health, missing-file, relink, duplicate and
 * backfill reports. A bounded walk of a directory tree indexes files by name and size, skipping
 * pseudo file systems, so that moved files can be found again. Path helpers compute a path
 * relative to a mount point and derive a description and a category from a file's path, either
 * with every word of the name or with key words only.
 */
#include "quarn_core/maintenance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "corvane_platform/mounts.hpp"
#include "quarn_core/desc_words.hpp"
#include "quarn_core/filename_words.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/volume.hpp"
#include "white_space.hpp"

namespace quarn_core::maintenance {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

template <typename T>
Json opt_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The path's named components: root, empty and "." components left out, ".." kept.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const fs::path& c : path.relative_path()) {
        const std::string& s = c.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// The file name and the ancestors' names (outermost first) as catalogue text; a ".." has no
// name.
struct PathNames {
    std::string file_name;
    std::vector<std::string> folders;
};

// "/A/B/c.wav" gives the name "c.wav" and folders ["A", "B"]; "A/../c.wav" gives folders ["A",
// ""], so the empty last folder leaves it without a category.
PathNames path_names(const fs::path& path) {
    PathNames names;
    std::vector<std::string> comps = components(path);
    if (comps.empty()) return names;
    // A path ending in ".." has no file name.
    if (comps.back() != "..") names.file_name = path_text(comps.back());
    comps.pop_back();
    for (const std::string& c : comps)
        if (c != "..") names.folders.push_back(path_text(c));
    // The parent's own name decides the category: a parent ending in ".." has none.
    if (!comps.empty() && comps.back() == "..") names.folders.emplace_back();
    return names;
}

// The category is the immediate parent folder's name; none when there is no folder or its name is
// blank.
std::optional<std::string> derived_category(const PathNames& names) {
    if (names.folders.empty() || !has_non_space(names.folders.back())) return std::nullopt;
    return names.folders.back();
}

}  // namespace

void to_json(Json& j, const VolumeHealth& v) {
    j = Json::object();
    j["uuid"] = v.uuid;
    j["label"] = v.label;
    j["mount_point"] = opt_json(v.mount_point);
    j["online"] = v.online;
    j["assets"] = v.assets;
    j["meta_missing"] = v.meta_missing;
}

void to_json(Json& j, const IndexHealth& h) {
    j = Json::object();
    j["total_assets"] = h.total_assets;
    j["offline_assets"] = h.offline_assets;
    j["fts_orphans"] = h.fts_orphans;
    j["dup_path_groups"] = h.dup_path_groups;
    j["dup_path_rows"] = h.dup_path_rows;
    j["meta_missing"] = h.meta_missing;
    j["dup_groups"] = h.dup_groups;
    j["dup_rows"] = h.dup_rows;
    j["offline_volumes"] = h.offline_volumes;
    j["sample_total"] = h.sample_total;
    j["sample_missing"] = h.sample_missing;
    j["sample_empty_shell"] = h.sample_empty_shell;
    j["volumes"] = h.volumes;
    j["checked_ms"] = h.checked_ms;
}

// The fallback prefix is stripped when present; any other uuid is returned as it is.
std::string volume_label(std::string_view uuid) {
    if (uuid.starts_with(volume::FALLBACK_PREFIX)) uuid.remove_prefix(volume::FALLBACK_PREFIX.size());
    return std::string(uuid);
}

// Judges only from a single read of at most 8192 bytes: true when every byte read is zero. An
// empty file is not a shell.
std::expected<bool, std::error_code> is_empty_shell(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // errno is saved before close, which may change it.
    const int read_errno = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(std::error_code(read_errno, std::generic_category()));
    if (n == 0) return false;
    for (ssize_t i = 0; i < n; ++i)
        if (buf[i] != 0) return false;
    return true;
}

void to_json(Json& j, const MissingRow& r) {
    j = Json::object();
    j["volume_uuid"] = r.volume_uuid;
    j["rel_path"] = r.rel_path;
    j["abs_path"] = r.abs_path;
    j["file_name"] = r.file_name;
    j["size_bytes"] = r.size_bytes;
    j["candidate"] = opt_json(r.candidate);
    j["volume_online"] = r.volume_online;
    j["is_empty_shell"] = r.is_empty_shell;
}

void to_json(Json& j, const RelinkHit& h) {
    j = Json::object();
    j["volume_uuid"] = h.volume_uuid;
    j["rel_path"] = h.rel_path;
    j["file_name"] = h.file_name;
    j["old_abs_path"] = h.old_abs_path;
    j["new_abs_path"] = h.new_abs_path;
}

// Hashes name and size separately and combines them with xor after scaling the size hash, so equal
// names with different sizes usually hash differently.
std::size_t NameKeyHash::operator()(const NameKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.name) ^ (std::hash<std::int64_t>{}(k.size) * 0x9E3779B97F4A7C15ull);
}

// Mount points of pseudo file systems other than the root, read from the process's mountinfo;
// empty when it cannot be opened.
std::vector<std::string> pseudo_mount_points() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> out;
    for (const auto& m : corvane_platform::mounts::parse_mountinfo(text.str()))
        if (m.mount_point != "/" && corvane_platform::mounts::is_pseudo_fs(m.fs_type)) out.push_back(m.mount_point);
    return out;
}

// Depth-first walk kept on an explicit stack. The budget counts every entry read apart from "."
// and "..", including those that cannot be stat'd; once it runs out, the partial index is
// returned. Symlinks are not followed, so a linked folder is indexed as a file rather than
// entered. A later file with the same name and size replaces the earlier one. Skipped folders are
// matched by exact full-path text, and the root itself is never checked against them.
NameIndex build_name_index(const fs::path& root, std::size_t budget, const std::vector<std::string>& skip_dirs) {
    NameIndex index;
    const std::unordered_set<std::string_view> skip(skip_dirs.begin(), skip_dirs.end());
    std::vector<std::string> stack{root.native()};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        const int dfd = ::dirfd(dir);
        // A folder already ending in '/', such as "/", gets no second slash.
        const bool slash = !folder.empty() && folder.back() == '/';
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // The directory is closed before the early return.
            if (budget == 0) {
                ::closedir(dir);
                return index;
            }
            --budget;
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            std::string full;
            full.reserve(folder.size() + 1 + name.size());
            full.append(folder);
            if (!slash) full.push_back('/');
            full.append(name);
            if (S_ISDIR(st.st_mode)) {
                if (!skip.contains(full)) stack.push_back(std::move(full));
            } else {
                index.insert_or_assign(NameKey{path_text(name), static_cast<std::int64_t>(st.st_size)},
                                       std::move(full));
            }
        }
        ::closedir(dir);
    }
    return index;
}

NameIndex build_name_index(const fs::path& root) {
    return build_name_index(root, kNameIndexBudget, pseudo_mount_points());
}

// Native path bytes converted with utf8::from_native.
std::string path_text(std::string_view native) { return utf8::from_native(native); }

// Both paths must be absolute or both relative, and a "." or ".." in path gives nullopt. Mount
// "/mnt/v" and path "/mnt/v/A/b.wav" give "A/b.wav"; the mount itself, or a path outside it, gives
// nullopt.
std::optional<std::string> rel_below_mount(const fs::path& mount_point, const fs::path& path) {
    if (mount_point.is_absolute() != path.is_absolute()) return std::nullopt;
    std::vector<std::string> rest;
    for (const fs::path& c : path.relative_path()) {
        const std::string& s = c.native();
        if (s == "." || s == "..") return std::nullopt;
        if (!s.empty()) rest.push_back(s);
    }
    std::size_t skip = 0;
    for (const fs::path& c : mount_point.relative_path()) {
        const std::string& s = c.native();
        if (s.empty()) continue;
        if (skip >= rest.size() || rest[skip] != s) return std::nullopt;
        ++skip;
    }
    if (skip == rest.size()) return std::nullopt;
    std::string out;
    for (std::size_t i = skip; i < rest.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += rest[i];
    }
    return path_text(out);
}

void to_json(Json& j, const DupMember& m) {
    j = Json::object();
    j["volume_uuid"] = m.volume_uuid;
    j["rel_path"] = m.rel_path;
    j["abs_path"] = m.abs_path;
    j["file_name"] = m.file_name;
    j["size_bytes"] = m.size_bytes;
    j["duration_sec"] = opt_json(m.duration_sec);
    j["description"] = opt_json(m.description);
}

void to_json(Json& j, const DupGroup& g) {
    j = Json::object();
    j["file_name"] = g.file_name;
    j["size_bytes"] = g.size_bytes;
    j["reclaim_bytes"] = g.reclaim_bytes;
    j["members"] = g.members;
}

// Trimmed and ASCII-lower-cased, so " Filename_Key " selects Key; an empty or unknown mode falls
// back to Both.
BackfillMode parse_backfill_mode(std::string_view mode) {
    std::string m(white_space::trim(mode));
    for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (m == "embedded") return BackfillMode::Embedded;
    if (m == "filename") return BackfillMode::Filename;
    if (m == "key" || m == "filename_key") return BackfillMode::Key;
    return BackfillMode::Both;
}

// True when any of the description, category, category id or keywords is set.
bool carries_text(const MetaPatch& p) { return p.description || p.category || p.cat_id || p.keywords; }

void to_json(Json& j, const BackfillReport& r) {
    j = Json::object();
    j["scanned"] = r.scanned;
    j["filled"] = r.filled;
    j["from_filename"] = r.from_filename;
    j["no_meta"] = r.no_meta;
    j["failed"] = r.failed;
    j["remaining"] = r.remaining;
}

void to_json(Json& j, const ExtraMetaReport& r) {
    j = Json::object();
    j["scanned"] = r.scanned;
    j["wrote_keywords"] = r.wrote_keywords;
    j["wrote_category"] = r.wrote_category;
    j["unreadable"] = r.unreadable;
    j["last_rowid"] = r.last_rowid;
    j["done"] = r.done;
}

// Full mode: every word of the file name becomes the description, and the parent folder becomes
// the category.
DerivedMeta derive_meta_from_path(const fs::path& path) {
    const PathNames names = path_names(path);
    std::optional<std::string> description;
    if (std::string words = translate::filename_words(names.file_name); has_non_space(words))
        description = std::move(words);
    return {std::move(description), derived_category(names)};
}

// Key mode on a bare path: folders are read without noisy or library words and without the
// known-library and technical-layer filtering, and they are read whatever the name yields. Name
// words come first, then folder words, with no de-duplication.
DerivedMeta derive_meta_from_path_key(const fs::path& path) {
    const PathNames names = path_names(path);
    std::vector<std::string> layers;
    for (const std::string& f : names.folders)
        if (!f.empty()) layers.push_back(f);
    const auto name_words = translate::key_words_from_name(names.file_name);
    const auto dir_words = translate::key_words_from_dirs(layers, {}, {});
    std::optional<std::string> description;
    if (name_words && dir_words)
        description = *name_words + " " + *dir_words;
    else if (name_words)
        description = name_words;
    else
        description = dir_words;
    return {std::move(description), derived_category(names)};
}

// False for an empty or all-white-space text.
bool has_non_space(std::string_view text) { return !white_space::trim(text).empty(); }

}  // namespace quarn_core::maintenance
