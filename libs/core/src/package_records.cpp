/*
 * Serializes the package export and import reports as ordered JSON objects with camelCase keys in
 * a fixed order, replacing anything j held.
 */
#include "quarn_core/package_records.hpp"

namespace quarn_core {

void to_json(nlohmann::ordered_json& j, const ExportReport& r) {
    j = nlohmann::ordered_json::object();
    j["packageName"] = r.package_name;
    j["assetCount"] = r.asset_count;
    j["volumeCount"] = r.volume_count;
    j["destPath"] = r.dest_path;
}

void to_json(nlohmann::ordered_json& j, const ImportReport& r) {
    j = nlohmann::ordered_json::object();
    j["packageName"] = r.package_name;
    j["volumes"] = r.volumes;
    j["assetsAdded"] = r.assets_added;
    j["assetsUpdated"] = r.assets_updated;
    j["backupPath"] = r.backup_path;
}

}  // namespace quarn_core
