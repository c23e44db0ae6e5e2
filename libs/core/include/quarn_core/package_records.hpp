// The records of library packages: what an export and an import report to the front end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_core {

struct ExportReport {
    std::string package_name;
    std::uint64_t asset_count = 0;   // assets in the package's database
    std::uint64_t volume_count = 0;  // volumes of the whole catalogue
    std::string dest_path;

    bool operator==(const ExportReport&) const = default;
};
// Keys packageName, assetCount, volumeCount, destPath.
void to_json(nlohmann::ordered_json& j, const ExportReport& r);

struct ImportReport {
    std::string package_name;
    std::vector<std::string> volumes;  // the package's volume ids, as the merge read them
    std::uint64_t assets_added = 0;
    std::uint64_t assets_updated = 0;
    std::string backup_path;

    bool operator==(const ImportReport&) const = default;
};
// Keys packageName, volumes, assetsAdded, assetsUpdated, backupPath.
void to_json(nlohmann::ordered_json& j, const ImportReport& r);

}  // namespace quarn_core
