// Library packages: one volume's catalogue (or the whole catalogue) and its waveform peaks
// carried between machines as one flat ZIP archive of "quarn.db", "quarn.peaks" and
// "manifest.json", and merged into the catalogue on the other side. Every entry of an
// imported package is outside input: sizes are bounded before anything is written, only the
// three known names become files, and the database is checked before it is attached.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarn_core/model.hpp"
#include "quarn_core/package_records.hpp"
#include "quarn_core/peaks.hpp"
#include "quarn_core/repository.hpp"

namespace quarn_core::package {

inline constexpr std::uint64_t SCHEMA_VERSION = 14;

inline constexpr std::string_view DB_ENTRY = "quarn.db";
inline constexpr std::string_view PEAKS_ENTRY = "quarn.peaks";
inline constexpr std::string_view MANIFEST_ENTRY = "manifest.json";

inline constexpr std::string_view EXPORT_DIR_PREFIX = "xev_export_";
inline constexpr std::string_view IMPORT_DIR_PREFIX = "xev_import_";
inline constexpr std::string_view BACKUP_DIR_PREFIX = "xev_backup_";

// Bounds on an imported archive, checked before anything is extracted.
inline constexpr std::uint64_t MAX_ENTRIES = 16;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;
inline constexpr std::uint64_t MAX_DATA_ENTRY_BYTES = 4294967295;  // no large-file option

// A "file:" URI naming `path` (made absolute), every byte outside the unreserved set and
// "/" percent-encoded, with "?mode=ro" when read-only. Bound as a parameter, never spliced.
std::string file_uri(const std::filesystem::path& path, bool read_only);

// Opens a package's database read-only on a connection of its own and refuses it (Database
// "挂载资料包数据库失败: {}") when it does not open, fails PRAGMA quick_check, holds a view or
// a trigger, or names volumes, assets or import_roots as anything but an ordinary table.
Status check_package_db(const std::filesystem::path& path);

// The manifest as written: sorted keys, indented by two, no trailing newline.
std::string manifest_text(std::string_view name, std::int64_t created_ms);

struct ManifestInfo {
    std::string name;                 // "未命名资料库" unless the manifest's name is a string
    std::uint64_t schema_version = 0; // 0 unless a JSON integer in [0, 2^64 - 1]

    bool operator==(const ManifestInfo&) const = default;
};
ManifestInfo read_manifest(const nlohmann::json& manifest);

// Creates "<parent>/<prefix><ms>" exclusively, counting the number up while that name is
// taken, so two exports or imports of one millisecond never share a folder.
std::expected<std::filesystem::path, std::string> make_stamped_dir(const std::filesystem::path& parent,
                                                                   std::string_view prefix, std::int64_t ms);

// Copies `src` into `dest_dir` under its own name when it exists; a failing copy is ignored.
// Answers whether the file was found.
bool copy_if_exists(const std::filesystem::path& src, const std::filesystem::path& dest_dir);

// Writes the package of `volume` (none: the whole catalogue) to `dest`, working in a
// temporary folder of `data_dir` that is removed afterwards, failed or not.
std::expected<ExportReport, std::string> export_package(Repository& repo, const PeakStore& peaks,
                                                        const std::filesystem::path& data_dir,
                                                        const std::string& dest, const std::string& name,
                                                        const std::optional<std::string>& volume);

// Unpacks, checks and merges the package at `src`, after backing up the catalogue and the
// peak cache into a new "xev_backup_" folder of `data_dir`. New volumes carried by a file
// system mounted here are set online at its mount point.
std::expected<ImportReport, std::string> import_package(Repository& repo, PeakStore& peaks,
                                                        const std::filesystem::path& data_dir,
                                                        const std::string& src);

}  // namespace quarn_core::package
