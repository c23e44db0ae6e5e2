// Index maintenance: the records of the health report, the missing-file and relink
// searches, the duplicate groups and the metadata back-fills, and the pure pieces they share
// (the empty-shell test, the folder index by name and size, the back-fill modes and the
// texts derived from a path). The catalogue statements live in repo_maintenance.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/model.hpp"

namespace quarn_core::maintenance {

// ---------------------------------------------------------------------------------------
// Health report

struct VolumeHealth {
    std::string uuid;
    std::string label;  // the id without a leading "fallback:"
    std::optional<std::string> mount_point;
    bool online = false;
    std::uint64_t assets = 0;
    std::uint64_t meta_missing = 0;
    bool operator==(const VolumeHealth&) const = default;
};

struct IndexHealth {
    std::uint64_t total_assets = 0;
    std::uint64_t offline_assets = 0;
    std::uint64_t fts_orphans = 0;
    std::uint64_t dup_path_groups = 0;
    std::uint64_t dup_path_rows = 0;
    std::uint64_t meta_missing = 0;
    std::uint64_t dup_groups = 0;
    std::uint64_t dup_rows = 0;
    std::uint64_t offline_volumes = 0;
    std::uint64_t sample_total = 0;
    std::uint64_t sample_missing = 0;
    std::uint64_t sample_empty_shell = 0;
    std::vector<VolumeHealth> volumes;
    std::uint64_t checked_ms = 0;
};

void to_json(nlohmann::ordered_json& j, const VolumeHealth& v);
void to_json(nlohmann::ordered_json& j, const IndexHealth& h);

// The volume id shown without a leading "fallback:".
std::string volume_label(std::string_view uuid);

// True when one read of at most 8192 bytes returns data that is all zero; an empty file is
// no shell. Opening or reading errors are answered as errors.
std::expected<bool, std::error_code> is_empty_shell(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Missing files and relinking

struct MissingRow {
    std::string volume_uuid;
    std::string rel_path;
    std::string abs_path;
    std::string file_name;
    std::int64_t size_bytes = 0;
    std::optional<std::string> candidate;
    bool volume_online = false;
    bool is_empty_shell = false;
    bool operator==(const MissingRow&) const = default;
};

struct RelinkHit {
    std::string volume_uuid;
    std::string rel_path;
    std::string file_name;
    std::string old_abs_path;
    std::string new_abs_path;
    bool operator==(const RelinkHit&) const = default;
};

void to_json(nlohmann::ordered_json& j, const MissingRow& r);
void to_json(nlohmann::ordered_json& j, const RelinkHit& h);

// (file name as catalogue text, size from lstat).
struct NameKey {
    std::string name;
    std::int64_t size = 0;
    bool operator==(const NameKey&) const = default;
};
struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const noexcept;
};
// Full path (the file system's own bytes) of the entry visited last under each key.
using NameIndex = std::unordered_map<NameKey, std::string, NameKeyHash>;

inline constexpr std::size_t kNameIndexBudget = 200000;

// Mount points of kernel and memory file systems (proc, sysfs, cgroup, devpts, ...) from
// /proc/self/mountinfo: a walk from "/" must not wander into them.
std::vector<std::string> pseudo_mount_points();

// Depth-first walk below `root` (explicit stack, links never followed), at most `budget`
// entries examined; folders listed in `skip_dirs` are indexed as entries but not entered.
// Never fails: what cannot be listed or queried is skipped.
NameIndex build_name_index(const std::filesystem::path& root, std::size_t budget,
                           const std::vector<std::string>& skip_dirs);
// The same with the budget of 200,000 entries and the pseudo mount points of now.
NameIndex build_name_index(const std::filesystem::path& root);

// The catalogue text of a path (stray bytes kept distinct, as the scanner stores names).
std::string path_text(std::string_view native);

// `path` strictly below `mount_point`, component by component, as catalogue text without
// leading or trailing "/"; none when it is not below, is the mount point itself, or holds a
// "." or ".." component.
std::optional<std::string> rel_below_mount(const std::filesystem::path& mount_point,
                                           const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------
// Duplicate groups

struct DupMember {
    std::string volume_uuid;
    std::string rel_path;
    std::string abs_path;
    std::string file_name;
    std::int64_t size_bytes = 0;
    std::optional<double> duration_sec;
    std::optional<std::string> description;
    bool operator==(const DupMember&) const = default;
};

struct DupGroup {
    std::string file_name;
    std::int64_t size_bytes = 0;
    std::int64_t reclaim_bytes = 0;
    std::vector<DupMember> members;
    bool operator==(const DupGroup&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DupMember& m);
void to_json(nlohmann::ordered_json& j, const DupGroup& g);

// ---------------------------------------------------------------------------------------
// Metadata back-fills

enum class BackfillMode { Embedded, Filename, Key, Both };

// Trimmed of Unicode white space and ASCII-lower-cased: "embedded", "filename", "key" or
// "filename_key"; anything else is Both.
BackfillMode parse_backfill_mode(std::string_view mode);

struct MetaTarget {
    StableId key;
    std::string abs_path;
    std::int64_t rowid = 0;
    bool operator==(const MetaTarget&) const = default;
};

// What one write puts into a row; an absent field keeps its column.
struct MetaPatch {
    std::optional<std::string> description;
    std::optional<std::string> category;
    std::optional<std::string> cat_id;
    std::optional<std::string> keywords;
    // Absent when the file was not read: a flag nobody looked at is not evidence.
    std::optional<bool> has_bwf;
    // The description fills only a blank column (NULL or spaces), so a text the user wrote
    // is never replaced by a re-read of the file.
    bool description_only_if_blank = false;
    bool operator==(const MetaPatch&) const = default;
};

// Whether a patch carries any text (the flag alone does not count).
bool carries_text(const MetaPatch& patch);

struct BackfillReport {
    std::uint64_t scanned = 0;
    std::uint64_t filled = 0;
    std::uint64_t from_filename = 0;
    std::uint64_t no_meta = 0;
    std::uint64_t failed = 0;
    std::uint64_t remaining = 0;
    bool operator==(const BackfillReport&) const = default;
};

struct ExtraMetaReport {
    std::uint64_t scanned = 0;
    std::uint64_t wrote_keywords = 0;
    std::uint64_t wrote_category = 0;
    std::uint64_t unreadable = 0;
    std::int64_t last_rowid = 0;
    bool done = false;
    bool operator==(const ExtraMetaReport&) const = default;
};

void to_json(nlohmann::ordered_json& j, const BackfillReport& r);
void to_json(nlohmann::ordered_json& j, const ExtraMetaReport& r);

// (description, category) from a path alone: the words of the file name and the parent
// folder's name. Never touches the file system.
using DerivedMeta = std::pair<std::optional<std::string>, std::optional<std::string>>;
DerivedMeta derive_meta_from_path(const std::filesystem::path& path);
// The same with the key words of the name and of the folders, outermost first.
DerivedMeta derive_meta_from_path_key(const std::filesystem::path& path);

// Whether a text holds a character that is not Unicode white space.
bool has_non_space(std::string_view text);

}  // namespace quarn_core::maintenance
