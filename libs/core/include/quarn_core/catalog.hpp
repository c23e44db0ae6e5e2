// Records of the catalogue tree shown in the sidebar: volumes at the top (nested by mount
// point), and one folder level at a time below them. Keys of their JSON forms are the field
// names, in field order, every key always present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_core {

// A volume whose mount point lies inside another volume's mount point.
struct CatalogChildVolume {
    std::string volume_uuid;
    std::string label;
    std::optional<std::string> mount_point;
    bool online = false;
    std::uint64_t assets = 0;
    std::optional<std::string> package_name;
    std::string dir_in_parent;  // mount point relative to the direct parent's, no leading "/"
    std::string dir_from_root;  // the same relative to the root of the branch
    std::string parent_volume_uuid;
    std::vector<CatalogChildVolume> child_volumes;

    bool operator==(const CatalogChildVolume&) const = default;
};

struct CatalogRoot {
    std::string volume_uuid;
    std::string label;
    std::optional<std::string> mount_point;  // "" when the volume has none
    bool online = false;
    std::uint64_t assets = 0;  // this volume's own rows, nested volumes not included
    std::optional<std::string> package_name;
    std::vector<CatalogChildVolume> child_volumes;

    bool operator==(const CatalogRoot&) const = default;
};

// One sub-folder of a listed folder.
struct DirNode {
    std::string name;
    std::string dir;  // relative to the disk root
    std::uint64_t count = 0;  // assets at any depth below it

    bool operator==(const DirNode&) const = default;
};

struct DirListing {
    std::vector<DirNode> dirs;  // by name, byte order
    std::uint64_t files = 0;    // assets directly in the listed folder

    bool operator==(const DirListing&) const = default;
};

void to_json(nlohmann::ordered_json& j, const CatalogChildVolume& v);
void to_json(nlohmann::ordered_json& j, const CatalogRoot& r);
void to_json(nlohmann::ordered_json& j, const DirNode& d);
void to_json(nlohmann::ordered_json& j, const DirListing& l);

}  // namespace quarn_core
