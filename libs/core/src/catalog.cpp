/*
 * Converts catalog records to ordered JSON, whose keys keep insertion order. volume_head writes
 * the fields shared by the root and child volumes, and each record's own fields are appended after
 * them. Nested child_volumes and listing entries are converted through these same overloads by the
 * library's container support.
 */
#include "quarn_core/catalog.hpp"

#include "json_text.hpp"

namespace quarn_core {

namespace {

// The keys every volume record of the tree starts with, in contract order.
template <typename V>
nlohmann::ordered_json volume_head(const V& v) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["volume_uuid"] = v.volume_uuid;
    j["label"] = v.label;
    j["mount_point"] = opt_text(v.mount_point);
    j["online"] = v.online;
    j["assets"] = v.assets;
    j["package_name"] = opt_text(v.package_name);
    return j;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CatalogChildVolume& v) {
    j = volume_head(v);
    j["dir_in_parent"] = v.dir_in_parent;
    j["dir_from_root"] = v.dir_from_root;
    j["parent_volume_uuid"] = v.parent_volume_uuid;
    j["child_volumes"] = v.child_volumes;
}

void to_json(nlohmann::ordered_json& j, const CatalogRoot& r) {
    j = volume_head(r);
    j["child_volumes"] = r.child_volumes;
}

void to_json(nlohmann::ordered_json& j, const DirNode& d) {
    // Built from an initializer list, whose pairs keep the order name, dir, count.
    j = nlohmann::ordered_json{{"name", d.name}, {"dir", d.dir}, {"count", d.count}};
}

void to_json(nlohmann::ordered_json& j, const DirListing& l) {
    j = nlohmann::ordered_json::object();
    j["dirs"] = l.dirs;
    j["files"] = l.files;
}

}  // namespace quarn_core
