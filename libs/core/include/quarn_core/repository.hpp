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

#include "quarn_core/catalog.hpp"
#include "quarn_core/desc_records.hpp"
#include "quarn_core/maintenance.hpp"
#include "quarn_core/marks.hpp"
#include "quarn_core/model.hpp"
#include "quarn_core/package_records.hpp"
#include "quarn_core/translation_records.hpp"
#include "quarn_core/ucs_records.hpp"

namespace quarn_core {

using OptionalList = std::optional<std::vector<std::string>>;
// An asset's key and its absolute path ("" when the row has none).
using AbsPathPair = std::pair<StableId, std::string>;

// Progress of a long catalogue walk: (rows done, rows in scope).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// A list sort request of the front end. Only the keys "name", "desc", "catid", "format",
// "volume", "duration" and "channels" (compared case-sensitively) give an ORDER BY term;
// any other key keeps the default order.
struct SearchSort {
    std::string key;
    bool desc = false;

    // The ORDER BY term from a closed table, e.g. "file_name COLLATE NOCASE DESC"; the key is
    // never copied into SQL.
    std::optional<std::string> order_sql() const;
    bool operator==(const SearchSort&) const = default;
};

// A file the scanner met: its key's relative path and its absolute path (borrowed for the
// call).
struct ScanCandidate {
    std::string_view rel_path;
    std::string_view abs_path;
};

struct StoredFileState {
    std::int64_t size_bytes = 0;
    std::int64_t mtime_ms = 0;
    bool has_duration = false;

    bool operator==(const StoredFileState&) const = default;
};

struct ScanLookup {
    std::optional<StoredFileState> stored;  // the row under the file's key
    std::optional<StableId> same_path;      // without one: a row with the same absolute path

    bool operator==(const ScanLookup&) const = default;
};

// Where a search looks. No scope at all means the whole catalogue.
struct SearchScope {
    std::string folder;                 // relative to the disk root; "" = no folder filter
    std::optional<std::string> volume;  // one volume id
    OptionalList volumes;               // when present it wins; empty matches nothing

    bool operator==(const SearchScope&) const = default;
};

class Repository {
public:
    virtual ~Repository() = default;

    virtual Status upsert_volume(const Volume& volume) = 0;
    virtual Status set_volume_package_name(std::string_view uuid, const std::optional<std::string>& name) = 0;
    // Library packages (repo_package.cpp). A self-contained copy of the catalogue at `dest`
    // (which must not exist), trimmed to one volume when given; answers the copy's assets.
    virtual Result<std::uint64_t> export_library_db(const std::filesystem::path& dest,
                                                    const std::optional<std::string>& volume) = 0;
    // Merges a package's database (checked first with package::check_package_db) in one
    // transaction; the report's backup path stays empty.
    virtual Result<ImportReport> import_library_db(const std::filesystem::path& package_db,
                                                   std::string_view package_name) = 0;
    virtual Result<std::optional<Volume>> get_volume(std::string_view uuid) = 0;
    virtual Result<std::vector<Volume>> list_volumes() = 0;
    // Deleting indexed material by volume or folder; each answers the asset rows deleted.
    // The volume row goes too.
    virtual Result<std::uint64_t> delete_volume(std::string_view uuid) = 0;
    // The folder itself and everything below it ("" = the whole volume); import roots stay.
    virtual Result<std::uint64_t> delete_assets_in_dir(std::string_view volume_uuid, std::string_view dir) = 0;
    // The volume row and its import roots stay.
    virtual Result<std::uint64_t> clear_volume_assets(std::string_view uuid) = 0;
    // What the scanner compares files found on disk with, for many files of one volume
    // under one lock and one read transaction: per file, in order, the stored row's size,
    // time and whether it has a duration, or, without a row, the key of a row that holds the
    // same absolute path (an empty path is not looked up).
    virtual Result<std::vector<ScanLookup>> lookup_scanned_files(std::string_view volume_uuid,
                                                                 const std::vector<ScanCandidate>& files) = 0;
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
    // In key order; a key without a row, or whose row has no absolute path, gives no pair.
    virtual Result<std::vector<AbsPathPair>> assets_abs_by_keys(const std::vector<StableId>& keys) = 0;
    // The folder itself and everything below it; "" is the whole volume.
    virtual Result<std::vector<AbsPathPair>> assets_abs_in_dir(std::string_view volume_uuid, std::string_view dir) = 0;
    // Renames: the catalogue's file name only, all or nothing; or the files on disk, item by
    // item, with the catalogue following each (repo_file_renames.cpp).
    virtual Result<std::uint64_t> batch_rename_index(const std::vector<KeyedText>& items) = 0;
    virtual Result<BatchRenameReport> batch_rename_files(const std::vector<KeyedText>& items) = 0;
    // Description writers (repo_descriptions.cpp). Each call is one transaction; blank texts
    // and keys without a row are skipped. Without overwrite only an empty column is filled;
    // with it the English column is always replaced and the Chinese one unless desc_locked.
    virtual Result<std::uint64_t> batch_set_description_zh(const std::vector<KeyedText>& items, bool overwrite) = 0;
    virtual Result<std::vector<KeyedText>> batch_set_description_zh_tracked(const std::vector<KeyedText>& items,
                                                                             bool overwrite) = 0;
    virtual Result<std::uint64_t> batch_set_description(const std::vector<KeyedText>& items, bool overwrite) = 0;
    // Both languages in one transaction, so that an error leaves neither.
    virtual Result<DescWrites> batch_set_descriptions(const std::vector<KeyedText>& en,
                                                      const std::vector<KeyedText>& zh, bool overwrite) = 0;
    // Empties both descriptions of the keys; answers the assets that had one.
    virtual Result<std::uint64_t> clear_descriptions(const std::vector<StableId>& keys) = 0;
    // The same, except that a Chinese description under desc_locked is kept.
    virtual Result<std::uint64_t> clear_garbage_descriptions(const std::vector<StableId>& keys) = 0;
    // Re-indexes the full-text rows of a volume scope under the lock, reporting progress.
    virtual Result<std::uint64_t> rebuild_search_index(const ProgressFn& progress,
                                                       const std::optional<std::string>& volume,
                                                       const OptionalList& online) = 0;
    virtual Result<std::vector<std::string>> volume_rel_paths(std::string_view volume_uuid) = 0;
    virtual Result<std::int64_t> volume_asset_count(std::string_view uuid) = 0;
    // Name of the folder the volume's relative paths start from ("" when unknown); never fails.
    virtual std::string volume_root_name(std::string_view volume_uuid) = 0;
    virtual Result<std::optional<std::pair<std::string, std::string>>> find_enclosing_volume(
        std::string_view path) = 0;
    virtual Status absorb_volume(std::string_view from_uuid, std::string_view into_uuid, std::string_view prefix) = 0;
    // Rows after `after_rowid` in row-id order, at most `limit` (0: no limit), in a volume
    // scope: with a non-empty description of either language, optionally strictly below a
    // folder (desc_tail_targets); or with a non-empty English one (vendor_desc_targets).
    virtual Result<std::vector<DescTarget>> desc_tail_targets(std::int64_t after_rowid, std::int64_t limit,
                                                              const std::optional<std::string>& volume,
                                                              const std::optional<std::string>& dir,
                                                              const OptionalList& online) = 0;
    virtual Result<std::vector<DescTarget>> vendor_desc_targets(std::int64_t after_rowid, std::int64_t limit,
                                                                const std::optional<std::string>& volume,
                                                                const OptionalList& online) = 0;
    // The volumes at the top of the catalogue tree, nested by mount point; online as probed on
    // disk, or as stored (from_index), which touches no file system path.
    virtual Result<std::vector<CatalogRoot>> catalog_roots() = 0;
    virtual Result<std::vector<CatalogRoot>> catalog_roots_from_index() = 0;
    virtual Result<std::vector<CatalogRoot>> catalog_roots_impl(bool probe) = 0;
    virtual Status upsert_import_root(std::string_view volume_uuid, std::string_view dir, std::string_view name) = 0;
    virtual Result<std::vector<ImportRoot>> list_import_roots(const OptionalList& volume_ids) = 0;
    virtual Status delete_import_roots(std::string_view volume_uuid) = 0;
    virtual Status delete_import_root(std::string_view volume_uuid, std::string_view dir) = 0;
    virtual Result<std::int64_t> refresh_import_root_count(std::string_view volume_uuid, std::string_view dir) = 0;
    // Assets whose path is the folder or below it; "" counts nothing.
    virtual Result<std::int64_t> count_assets_in_dir(std::string_view volume_uuid, std::string_view dir) = 0;
    // Sub-folders of one folder ("" = the volume's top level) with their counts, and the
    // number of files directly in it.
    virtual Result<DirListing> catalog_children(std::string_view volume_uuid, std::string_view dir) = 0;
    // Assets below a folder ("" = the whole volume), paged. `order` is "a.rel_path ASC" or a
    // term of SearchSort::order_sql, never outside text.
    virtual Result<std::vector<AssetFile>> list_assets_in_dir(std::string_view volume_uuid, std::string_view dir,
                                                              std::uint32_t limit, std::uint32_t offset) = 0;
    virtual Result<std::vector<AssetFile>> list_assets_in_dir_impl(std::string_view volume_uuid, std::string_view dir,
                                                                   std::uint32_t limit, std::uint32_t offset,
                                                                   std::string_view order) = 0;
    virtual Result<std::vector<AssetFile>> list_assets_in_dir_sorted(std::string_view volume_uuid,
                                                                     std::string_view dir, std::uint32_t limit,
                                                                     std::uint32_t offset,
                                                                     const std::optional<SearchSort>& sort) = 0;
    // Relevance-ranked search over both full-text tables (the scoped searches lock per
    // statement, so other threads' writes may fall between their statements).
    virtual Result<std::vector<AssetFile>> search(std::string_view query, std::uint32_t limit,
                                                  std::uint32_t offset) = 0;
    virtual Result<std::vector<AssetFile>> search_in(std::string_view query, std::uint32_t limit,
                                                     std::uint32_t offset,
                                                     const std::optional<SearchScope>& scope) = 0;
    // Sorted by the sort's column and then by relevance when the sort key is known;
    // otherwise exactly search_in.
    virtual Result<std::vector<AssetFile>> search_in_sorted(std::string_view query, std::uint32_t limit,
                                                            std::uint32_t offset,
                                                            const std::optional<SearchScope>& scope,
                                                            const std::optional<SearchSort>& sort) = 0;
    virtual Result<std::int64_t> count_assets() = 0;
    // Paged listing of the catalogue: a given volume wins over the list, an empty list
    // matches nothing, neither lists everything.
    virtual Result<std::vector<AssetFile>> list_assets(const std::optional<std::string>& volume, std::uint32_t limit,
                                                       std::uint32_t offset, const OptionalList& online) = 0;
    virtual Result<std::vector<AssetFile>> list_assets_impl(const std::optional<std::string>& volume,
                                                            std::uint32_t limit, std::uint32_t offset,
                                                            const OptionalList& online, std::string_view order) = 0;
    virtual Result<std::vector<AssetFile>> list_assets_sorted(const std::optional<std::string>& volume,
                                                              std::uint32_t limit, std::uint32_t offset,
                                                              const OptionalList& online,
                                                              const std::optional<SearchSort>& sort) = 0;
    // The keys of the catalogue, or of the listed volumes (an empty list matches nothing), in
    // the default listing order: the first `limit` after `after`, from the start without it.
    virtual Result<std::vector<StableId>> list_asset_keys_after(const OptionalList& online,
                                                                const std::optional<StableId>& after,
                                                                std::uint32_t limit) = 0;

    // Chinese descriptions and their translation (repo_translate.cpp). A given volume wins
    // over the online list, an empty list matches nothing; "all" (exactly) selects locked
    // rows for clearing and filled rows for translating.
    virtual Status set_description_zh(const StableId& id, std::string_view description_zh, bool locked) = 0;
    virtual Result<TranslationStats> translation_stats(const std::optional<std::string>& volume,
                                                       const OptionalList& online) = 0;
    // One page of rows after `after_rowid` translated and written; `limit` 0 reads all.
    virtual Result<TranslateBatchReport> translate_batch(std::int64_t after_rowid, std::uint64_t limit,
                                                         std::string_view mode, std::string_view engine,
                                                         const std::optional<std::string>& volume,
                                                         const std::optional<std::string>& dir,
                                                         const std::optional<std::string>& target,
                                                         const OptionalList& online) = 0;
    // The rows a translation walk in this mode and scope visits.
    virtual Result<std::uint64_t> translate_estimate(std::string_view mode, const std::optional<std::string>& volume,
                                                     const std::optional<std::string>& dir,
                                                     const OptionalList& online) = 0;
    // Answers how many rows had a non-blank Chinese description before.
    virtual Result<std::uint64_t> clear_translations(std::string_view scope, const std::optional<std::string>& volume,
                                                     const OptionalList& online) = 0;

    // UCS classification: counts by category, listings of one category, and the writes of
    // the back-fill and of manual assignment (which sets ucs_locked).
    // (total, classified): every non-empty stored value counts as classified.
    virtual Result<std::pair<std::int64_t, std::int64_t>> ucs_status(const std::optional<std::string>& volume,
                                                                    const OptionalList& online) = 0;
    virtual Result<UcsIndexPayload> ucs_index(std::uint64_t limit, const std::optional<std::string>& volume,
                                              const OptionalList& online) = 0;
    // One page of a category key: a main category, a CatID (matched byte for byte) or
    // "__UNCLASSIFIED__"; `order` is "a.rel_path ASC" or a term of SearchSort::order_sql.
    virtual Result<std::vector<AssetFile>> list_assets_by_ucs(std::string_view key, std::uint32_t limit,
                                                              std::uint32_t offset,
                                                              const std::optional<std::string>& volume,
                                                              const OptionalList& online,
                                                              const std::optional<std::string>& query) = 0;
    virtual Result<std::vector<AssetFile>> list_assets_by_ucs_impl(std::string_view key, std::uint32_t limit,
                                                                   std::uint32_t offset,
                                                                   const std::optional<std::string>& volume,
                                                                   const OptionalList& online,
                                                                   const std::optional<std::string>& query,
                                                                   std::string_view order) = 0;
    virtual Result<std::vector<AssetFile>> list_assets_by_ucs_sorted(std::string_view key, std::uint32_t limit,
                                                                     std::uint32_t offset,
                                                                     const std::optional<std::string>& volume,
                                                                     const OptionalList& online,
                                                                     const std::optional<std::string>& query,
                                                                     const std::optional<SearchSort>& sort) = 0;
    // Unlocked rows after a row id, in row-id order; limit 0 reads all. `dir` keeps the rows
    // strictly below that folder.
    virtual Result<std::vector<UcsTarget>> ucs_backfill_targets(std::int64_t after_rowid, std::uint64_t limit,
                                                                const std::optional<std::string>& volume,
                                                                const std::optional<std::string>& dir,
                                                                bool only_unclassified,
                                                                const OptionalList& online) = 0;
    // Writes every item in one transaction, keeping assets_fts in step; answers the rows changed.
    virtual Result<std::uint64_t> apply_ucs_cat_ids(const std::vector<UcsWrite>& items) = 0;
    virtual Result<std::uint64_t> assign_ucs_cat_ids(const std::vector<std::pair<std::string, std::string>>& keys,
                                                     std::string_view cat_id, bool locked) = 0;
    virtual Result<bool> apply_ucs_cat_id(std::string_view volume_uuid, std::string_view rel_path,
                                          const std::optional<std::string>& cat_id) = 0;

    // Marks (repo_marks.cpp): the folder tree with its two special folders, the items with
    // their snapshots, the audition history and the backup document. They touch only the
    // two marks tables and read the catalogue.
    virtual Result<std::vector<WsFolder>> list_workspace_folders() = 0;
    virtual Result<WsFolder> create_workspace_folder(std::string_view name, std::optional<std::int64_t> parent_id) = 0;
    virtual Status rename_workspace_folder(std::int64_t id, std::string_view name) = 0;
    virtual Status delete_workspace_folder(std::int64_t id) = 0;
    virtual Status move_workspace_folder(std::int64_t id, std::optional<std::int64_t> new_parent_id,
                                         std::optional<std::int64_t> target_folder_id) = 0;
    virtual Status clear_workspace_folder(std::int64_t id) = 0;
    // Newest first; items whose asset left the catalogue take no place in the paging.
    virtual Result<std::vector<AssetFile>> list_workspace_items(std::int64_t folder_id, std::uint32_t limit,
                                                                std::uint32_t offset) = 0;
    virtual Result<std::vector<StableId>> list_workspace_item_keys(std::int64_t folder_id) = 0;
    // All or none, one time for the whole call.
    virtual Status add_workspace_items(std::int64_t folder_id, const std::vector<StableId>& keys) = 0;
    virtual Status remove_workspace_item(std::int64_t folder_id, std::string_view volume_uuid,
                                         std::string_view rel_path) = 0;
    // Puts the asset at the top of the History folder (created when missing) with `at_ms` as
    // its time; an item already there keeps its snapshot and only takes the new time.
    virtual Status record_audition(std::string_view volume_uuid, std::string_view rel_path, std::int64_t at_ms) = 0;
    virtual Status clear_audition_history() = 0;
    virtual Result<WsExportDto> export_workspace() = 0;
    virtual Result<WsImportReport> import_workspace(const WsExportDto& doc) = 0;

    // Renames (repo_volume_renames.cpp). Labels and names are stored trimmed; a blank one is refused.
    virtual Status rename_volume_label(std::string_view uuid, std::string_view label) = 0;
    // Whether a root of exactly that folder was renamed.
    virtual Result<bool> rename_import_root(std::string_view volume_uuid, std::string_view dir,
                                            std::string_view new_name) = 0;
    // Moves the relative and absolute paths of the assets at or below `old_dir` (matched
    // exactly) and the import roots there to `new_dir`, in one transaction; answers the asset
    // rows moved (0 leaves everything as it was).
    virtual Result<std::uint64_t> rename_dir_prefix(std::string_view volume_uuid, std::string_view old_dir,
                                                    std::string_view new_dir) = 0;
    // Renames the folder at the volume's mount point on disk, then its row; the folder gets
    // its old name back when the row cannot be written.
    virtual Status rename_volume_dir(std::string_view uuid, std::string_view new_name) = 0;
    // Index maintenance (repo_maintenance.cpp). A given volume wins over the online list, an
    // empty list matches nothing; the health check without either covers the volumes whose
    // root exists. Deletions and back-fill writes run one transaction per row.
    virtual Result<maintenance::IndexHealth> health_check(std::uint64_t sample,
                                                          const std::optional<std::string>& volume,
                                                          const OptionalList& online) = 0;
    // The larger of the two numbers of full-text rows deleted.
    virtual Result<std::uint64_t> purge_fts_orphans() = 0;
    virtual Result<std::uint64_t> purge_duplicate_paths(const std::optional<std::string>& volume,
                                                        const OptionalList& online) = 0;
    virtual Result<std::uint64_t> prune_assets(const std::vector<StableId>& keys) = 0;
    // Assets, volume rows and import roots of each id; answers the asset rows deleted.
    virtual Result<std::uint64_t> purge_volumes(const std::vector<std::string>& uuids) = 0;
    virtual Result<std::vector<maintenance::MissingRow>> find_missing(std::uint64_t limit,
                                                                      const std::optional<std::string>& volume,
                                                                      const OptionalList& online) = 0;
    virtual Result<std::vector<maintenance::RelinkHit>> relink_scan(std::string_view dir,
                                                                    const std::vector<StableId>& keys) = 0;
    // Whether a row changed. With a mount point, the new path must lie strictly below it.
    virtual Result<bool> relink_asset(std::string_view volume_uuid, std::string_view old_rel_path,
                                      std::string_view new_abs_path) = 0;
    virtual Result<std::vector<maintenance::DupGroup>> duplicate_groups(std::uint64_t limit,
                                                                        const std::optional<std::string>& volume,
                                                                        const OptionalList& online) = 0;
    // Rows without an English description (NULL or spaces) that have an absolute path;
    // limit 0 selects all.
    virtual Result<std::vector<maintenance::MetaTarget>> meta_targets(std::uint64_t limit,
                                                                      const std::optional<std::string>& volume,
                                                                      const OptionalList& online) = 0;
    // Rows after a row id whose keywords were never read, in row-id order; limit 0 reads all.
    virtual Result<std::vector<maintenance::MetaTarget>> extra_meta_targets(std::int64_t after_rowid,
                                                                            std::uint64_t limit) = 0;
    // One transaction: the row, its assets_fts columns and zh_cat. False when no row has the key.
    virtual Result<bool> apply_meta_patch(const StableId& key, const maintenance::MetaPatch& patch) = 0;
};

// Folder names and paths typed by the user. A name is valid when, trimmed of white space, it
// is not empty and holds no slash or backslash and does not begin with ".".
std::string_view trim_folder_name(std::string_view name);
bool is_valid_folder_name(std::string_view trimmed);
// Trimmed of white space, then of every leading and trailing "/".
std::string_view trim_folder_path(std::string_view dir);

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
