// The imports that run inside their command: a whole disk or one folder at once, a list of
// picked files, and the audit that tells which imported folders are complete. Each path is
// taken in its one spelling (path_spelling::normal_path).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_desktop/json.hpp"
#include "quarn_core/repository.hpp"
#include "quarn_core/scanner.hpp"

namespace corvane_desktop {

// JSON keys: dir, diskCount, indexed, ok.
struct ImportAuditRow {
    std::string dir;  // as passed in
    std::uint64_t disk_count = 0;
    std::uint64_t indexed = 0;
    bool ok = false;

    bool operator==(const ImportAuditRow&) const = default;
};
void to_json(Json& j, const ImportAuditRow& r);

// Registers the disk's volume (unless a registered volume encloses the path), folds older
// records of the same disk into it and scans the path.
quarn_core::Result<quarn_core::scanner::ScanStats> scan_volume_now(quarn_core::Repository& repo,
                                                                   const std::filesystem::path& path,
                                                                   const quarn_core::scanner::MetadataProbe& probe);

// Scans the files and records their folders as import roots.
quarn_core::Result<quarn_core::scanner::ScanStats> import_files(quarn_core::Repository& repo,
                                                                const std::vector<std::filesystem::path>& paths,
                                                                const quarn_core::scanner::MetadataProbe& probe);

std::vector<ImportAuditRow> import_audit(quarn_core::Repository& repo, const std::vector<std::string>& dirs);

}  // namespace corvane_desktop
