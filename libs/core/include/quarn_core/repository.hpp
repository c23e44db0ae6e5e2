// The one interface through which every subsystem reads and writes the catalogue.
// Operations are declared in the interface's fixed order as their areas are built; the
// only implementation is SqliteRepository.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/model.hpp"

namespace quarn_core {

using OptionalList = std::optional<std::vector<std::string>>;

// Progress of a long catalogue walk: (rows done, rows in scope).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

class Repository {
public:
    virtual ~Repository() = default;

    virtual Status upsert_volume(const Volume& volume) = 0;
    virtual Status set_volume_package_name(std::string_view uuid, const std::optional<std::string>& name) = 0;
    virtual Result<std::optional<Volume>> get_volume(std::string_view uuid) = 0;
    virtual Result<std::vector<Volume>> list_volumes() = 0;
    virtual Status set_volume_online(std::string_view uuid, const std::optional<std::filesystem::path>& mount_point,
                                     bool online, std::int64_t last_seen_ms) = 0;
    virtual Status upsert_asset(const AssetFile& asset) = 0;
    virtual Status upsert_assets(const std::vector<AssetFile>& assets) = 0;
    virtual Result<std::optional<AssetFile>> get_asset(const StableId& id) = 0;
    virtual Result<std::optional<StableId>> find_by_abs_path(std::string_view abs_path) = 0;
    virtual Result<std::vector<std::pair<std::string, std::string>>> prefs_all() = 0;
    virtual Status set_pref(std::string_view key, std::string_view value) = 0;
    virtual Result<bool> delete_asset(const StableId& id) = 0;
    virtual Result<std::uint64_t> delete_asset_keys(const std::vector<StableId>& keys) = 0;
    // Re-indexes the full-text rows of a volume scope under the lock, reporting progress.
    virtual Result<std::uint64_t> rebuild_search_index(const ProgressFn& progress,
                                                       const std::optional<std::string>& volume,
                                                       const OptionalList& online) = 0;
    virtual Result<std::int64_t> volume_asset_count(std::string_view uuid) = 0;
    virtual Result<std::optional<std::pair<std::string, std::string>>> find_enclosing_volume(
        std::string_view path) = 0;
    virtual Status absorb_volume(std::string_view from_uuid, std::string_view into_uuid, std::string_view prefix) = 0;
    virtual Status upsert_import_root(std::string_view volume_uuid, std::string_view dir, std::string_view name) = 0;
    virtual Result<std::vector<ImportRoot>> list_import_roots(const OptionalList& volume_ids) = 0;
    virtual Status delete_import_roots(std::string_view volume_uuid) = 0;
    virtual Status delete_import_root(std::string_view volume_uuid, std::string_view dir) = 0;
    virtual Result<std::int64_t> refresh_import_root_count(std::string_view volume_uuid, std::string_view dir) = 0;
    virtual Result<std::int64_t> count_assets() = 0;
};

using RepositoryPtr = std::shared_ptr<Repository>;

// The event the rebuild of the search index sends for each progress report, and its payload
// {"done": done, "total": total}.
inline constexpr std::string_view kSearchIndexRebuildEvent = "search-index-rebuild";
nlohmann::ordered_json search_index_rebuild_payload(std::uint64_t done, std::uint64_t total);

using EventEmitFn = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Rebuilds the search index of a scope, emitting kSearchIndexRebuildEvent for every
// progress report; a failure to emit is ignored. Answers the count re-indexed.
Result<std::uint64_t> rebuild_search_index_with_events(Repository& repo, const EventEmitFn& emit,
                                                       const std::optional<std::string>& volume,
                                                       const OptionalList& online);

}  // namespace quarn_core
