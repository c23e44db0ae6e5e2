// The SQLite implementation of Repository: one connection behind one non-reentrant mutex.
// Operations live in one source file per area (repo_assets.cpp, repo_volumes.cpp, ...).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "quarn_core/repository.hpp"
#include "quarn_core/sqlite.hpp"

namespace quarn_core {

// The MATCH expressions of one search, each searched in its own full-text table. An asset
// found by several counts once, with the lowest source number.
struct SearchExprs {
    std::optional<std::string> chinese;      // assets_fts_zh, source 0
    std::optional<std::string> english;      // assets_fts, source 1
    std::optional<std::string> equivalents;  // assets_fts, source 2

    bool operator==(const SearchExprs&) const = default;
};

class SqliteRepository final : public Repository {
public:
    // Page cache and checkpoint interval of the catalogue connection. A scan's batches land
    // all over the key and path indexes: with SQLite's 2 MB cache and a checkpoint every
    // 4 MB of log, each batch read those index pages back and each checkpoint rewrote them.
    static constexpr std::string_view kWriteTuningSql =
        "PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 16384;";

    // When a statement of a volume scope seeks the scope's rows volume by volume through the
    // key index rather than read the whole catalogue in one pass (the figures beside their use).
    // Select all walks the path index only when fewer rows than this lie outside the scope;
    // otherwise it merges the volumes, at most this many in one statement (SQLite bounds the
    // parts of a compound SELECT), a longer list walks.
    static constexpr std::int64_t kKeyWalkOutsideRows = 1024;
    static constexpr std::size_t kKeyMergeVolumes = 64;
    // The duplicate groups, and the health check's duplicate counts, seek when the scope holds
    // fewer than one row in this many of the catalogue.
    static constexpr std::int64_t kDupGroupsSeekShare = 8;
    static constexpr std::int64_t kDupCountsSeekShare = 64;

    // Receives what opening found wrong but carried on past (for the diagnostic log).
    using OpenLog = std::function<void(std::string_view)>;
    static Result<std::shared_ptr<SqliteRepository>> open(const std::filesystem::path& path, const OpenLog& log = {});
    // Takes over an open connection: pragma batch, migration, then the lock.
    static Result<std::shared_ptr<SqliteRepository>> from_connection(sqlite::Connection conn,
                                                                     const OpenLog& log = {});

    Status upsert_volume(const Volume& volume) override;
    Status set_volume_package_name(std::string_view uuid, const std::optional<std::string>& name) override;
    Result<std::uint64_t> export_library_db(const std::filesystem::path& dest,
                                            const std::optional<std::string>& volume) override;
    Result<ImportReport> import_library_db(const std::filesystem::path& package_db,
                                           std::string_view package_name) override;
    Result<std::optional<Volume>> get_volume(std::string_view uuid) override;
    Result<std::vector<Volume>> list_volumes() override;
    Result<std::uint64_t> delete_volume(std::string_view uuid) override;
    Result<std::uint64_t> delete_assets_in_dir(std::string_view volume_uuid, std::string_view dir) override;
    Result<std::uint64_t> clear_volume_assets(std::string_view uuid) override;
    Result<std::vector<ScanLookup>> lookup_scanned_files(std::string_view volume_uuid,
                                                         const std::vector<ScanCandidate>& files) override;
    Status set_volume_online(std::string_view uuid, const std::optional<std::filesystem::path>& mount_point,
                             bool online, std::int64_t last_seen_ms) override;
    Status upsert_asset(const AssetFile& asset) override;
    Status upsert_assets(const std::vector<AssetFile>& assets) override;
    Result<std::optional<AssetFile>> get_asset(const StableId& id) override;
    Result<std::optional<StableId>> find_by_abs_path(std::string_view abs_path) override;
    Result<std::vector<std::pair<std::string, std::string>>> prefs_all() override;
    Status set_pref(std::string_view key, std::string_view value) override;
    Result<bool> delete_asset(const StableId& id) override;
    Result<std::uint64_t> delete_asset_keys(const std::vector<StableId>& keys) override;
    Result<std::vector<AbsPathPair>> assets_abs_by_keys(const std::vector<StableId>& keys) override;
    Result<std::vector<AbsPathPair>> assets_abs_in_dir(std::string_view volume_uuid, std::string_view dir) override;
    Result<std::uint64_t> batch_rename_index(const std::vector<KeyedText>& items) override;
    Result<BatchRenameReport> batch_rename_files(const std::vector<KeyedText>& items) override;
    Result<std::uint64_t> batch_set_description_zh(const std::vector<KeyedText>& items, bool overwrite) override;
    Result<std::vector<KeyedText>> batch_set_description_zh_tracked(const std::vector<KeyedText>& items,
                                                                     bool overwrite) override;
    Result<std::uint64_t> batch_set_description(const std::vector<KeyedText>& items, bool overwrite) override;
    Result<DescWrites> batch_set_descriptions(const std::vector<KeyedText>& en, const std::vector<KeyedText>& zh,
                                              bool overwrite) override;
    Result<std::uint64_t> clear_descriptions(const std::vector<StableId>& keys) override;
    Result<std::uint64_t> clear_garbage_descriptions(const std::vector<StableId>& keys) override;
    Result<std::uint64_t> rebuild_search_index(const ProgressFn& progress, const std::optional<std::string>& volume,
                                               const OptionalList& online) override;
    Result<std::vector<std::string>> volume_rel_paths(std::string_view volume_uuid) override;
    Result<std::int64_t> volume_asset_count(std::string_view uuid) override;
    std::string volume_root_name(std::string_view volume_uuid) override;
    Result<std::optional<std::pair<std::string, std::string>>> find_enclosing_volume(std::string_view path) override;
    Status absorb_volume(std::string_view from_uuid, std::string_view into_uuid, std::string_view prefix) override;
    Result<std::vector<DescTarget>> desc_tail_targets(std::int64_t after_rowid, std::int64_t limit,
                                                      const std::optional<std::string>& volume,
                                                      const std::optional<std::string>& dir,
                                                      const OptionalList& online) override;
    Result<std::vector<DescTarget>> vendor_desc_targets(std::int64_t after_rowid, std::int64_t limit,
                                                        const std::optional<std::string>& volume,
                                                        const OptionalList& online) override;
    Result<std::vector<CatalogRoot>> catalog_roots() override;
    Result<std::vector<CatalogRoot>> catalog_roots_from_index() override;
    Result<std::vector<CatalogRoot>> catalog_roots_impl(bool probe) override;
    Status upsert_import_root(std::string_view volume_uuid, std::string_view dir, std::string_view name) override;
    Result<std::vector<ImportRoot>> list_import_roots(const OptionalList& volume_ids) override;
    Status delete_import_roots(std::string_view volume_uuid) override;
    Status delete_import_root(std::string_view volume_uuid, std::string_view dir) override;
    Result<std::int64_t> refresh_import_root_count(std::string_view volume_uuid, std::string_view dir) override;
    Result<std::int64_t> count_assets_in_dir(std::string_view volume_uuid, std::string_view dir) override;
    Result<DirListing> catalog_children(std::string_view volume_uuid, std::string_view dir) override;
    Result<std::vector<AssetFile>> list_assets_in_dir(std::string_view volume_uuid, std::string_view dir,
                                                      std::uint32_t limit, std::uint32_t offset) override;
    Result<std::vector<AssetFile>> list_assets_in_dir_impl(std::string_view volume_uuid, std::string_view dir,
                                                           std::uint32_t limit, std::uint32_t offset,
                                                           std::string_view order) override;
    Result<std::vector<AssetFile>> list_assets_in_dir_sorted(std::string_view volume_uuid, std::string_view dir,
                                                             std::uint32_t limit, std::uint32_t offset,
                                                             const std::optional<SearchSort>& sort) override;
    Result<std::vector<AssetFile>> search(std::string_view query, std::uint32_t limit, std::uint32_t offset) override;
    Result<std::vector<AssetFile>> search_in(std::string_view query, std::uint32_t limit, std::uint32_t offset,
                                             const std::optional<SearchScope>& scope) override;
    Result<std::vector<AssetFile>> search_in_sorted(std::string_view query, std::uint32_t limit,
                                                    std::uint32_t offset, const std::optional<SearchScope>& scope,
                                                    const std::optional<SearchSort>& sort) override;
    Result<std::int64_t> count_assets() override;
    Result<std::vector<AssetFile>> list_assets(const std::optional<std::string>& volume, std::uint32_t limit,
                                               std::uint32_t offset, const OptionalList& online) override;
    Result<std::vector<AssetFile>> list_assets_impl(const std::optional<std::string>& volume, std::uint32_t limit,
                                                    std::uint32_t offset, const OptionalList& online,
                                                    std::string_view order) override;
    Result<std::vector<AssetFile>> list_assets_sorted(const std::optional<std::string>& volume, std::uint32_t limit,
                                                      std::uint32_t offset, const OptionalList& online,
                                                      const std::optional<SearchSort>& sort) override;
    Result<std::vector<StableId>> list_asset_keys_after(const OptionalList& online,
                                                        const std::optional<StableId>& after,
                                                        std::uint32_t limit) override;

    Status set_description_zh(const StableId& id, std::string_view description_zh, bool locked) override;
    Result<TranslationStats> translation_stats(const std::optional<std::string>& volume,
                                               const OptionalList& online) override;
    Result<TranslateBatchReport> translate_batch(std::int64_t after_rowid, std::uint64_t limit, std::string_view mode,
                                                 std::string_view engine, const std::optional<std::string>& volume,
                                                 const std::optional<std::string>& dir,
                                                 const std::optional<std::string>& target,
                                                 const OptionalList& online) override;
    Result<std::uint64_t> translate_estimate(std::string_view mode, const std::optional<std::string>& volume,
                                             const std::optional<std::string>& dir,
                                             const OptionalList& online) override;
    Result<std::uint64_t> clear_translations(std::string_view scope, const std::optional<std::string>& volume,
                                             const OptionalList& online) override;

    Result<std::pair<std::int64_t, std::int64_t>> ucs_status(const std::optional<std::string>& volume,
                                                            const OptionalList& online) override;
    Result<UcsIndexPayload> ucs_index(std::uint64_t limit, const std::optional<std::string>& volume,
                                      const OptionalList& online) override;
    Result<std::vector<AssetFile>> list_assets_by_ucs(std::string_view key, std::uint32_t limit, std::uint32_t offset,
                                                      const std::optional<std::string>& volume,
                                                      const OptionalList& online,
                                                      const std::optional<std::string>& query) override;
    Result<std::vector<AssetFile>> list_assets_by_ucs_impl(std::string_view key, std::uint32_t limit,
                                                           std::uint32_t offset,
                                                           const std::optional<std::string>& volume,
                                                           const OptionalList& online,
                                                           const std::optional<std::string>& query,
                                                           std::string_view order) override;
    Result<std::vector<AssetFile>> list_assets_by_ucs_sorted(std::string_view key, std::uint32_t limit,
                                                             std::uint32_t offset,
                                                             const std::optional<std::string>& volume,
                                                             const OptionalList& online,
                                                             const std::optional<std::string>& query,
                                                             const std::optional<SearchSort>& sort) override;
    Result<std::vector<UcsTarget>> ucs_backfill_targets(std::int64_t after_rowid, std::uint64_t limit,
                                                        const std::optional<std::string>& volume,
                                                        const std::optional<std::string>& dir, bool only_unclassified,
                                                        const OptionalList& online) override;
    Result<std::uint64_t> apply_ucs_cat_ids(const std::vector<UcsWrite>& items) override;
    Result<std::uint64_t> assign_ucs_cat_ids(const std::vector<std::pair<std::string, std::string>>& keys,
                                             std::string_view cat_id, bool locked) override;
    Result<bool> apply_ucs_cat_id(std::string_view volume_uuid, std::string_view rel_path,
                                  const std::optional<std::string>& cat_id) override;

    Result<std::vector<WsFolder>> list_workspace_folders() override;
    Result<WsFolder> create_workspace_folder(std::string_view name, std::optional<std::int64_t> parent_id) override;
    Status rename_workspace_folder(std::int64_t id, std::string_view name) override;
    Status delete_workspace_folder(std::int64_t id) override;
    Status move_workspace_folder(std::int64_t id, std::optional<std::int64_t> new_parent_id,
                                 std::optional<std::int64_t> target_folder_id) override;
    Status clear_workspace_folder(std::int64_t id) override;
    Result<std::vector<AssetFile>> list_workspace_items(std::int64_t folder_id, std::uint32_t limit,
                                                        std::uint32_t offset) override;
    Result<std::vector<StableId>> list_workspace_item_keys(std::int64_t folder_id) override;
    Status add_workspace_items(std::int64_t folder_id, const std::vector<StableId>& keys) override;
    Status remove_workspace_item(std::int64_t folder_id, std::string_view volume_uuid,
                                 std::string_view rel_path) override;
    Status record_audition(std::string_view volume_uuid, std::string_view rel_path, std::int64_t at_ms) override;
    Status clear_audition_history() override;
    Result<WsExportDto> export_workspace() override;
    Result<WsImportReport> import_workspace(const WsExportDto& doc) override;

    Result<maintenance::IndexHealth> health_check(std::uint64_t sample, const std::optional<std::string>& volume,
                                                  const OptionalList& online) override;
    Result<std::uint64_t> purge_fts_orphans() override;
    Result<std::uint64_t> purge_duplicate_paths(const std::optional<std::string>& volume,
                                                const OptionalList& online) override;
    Result<std::uint64_t> prune_assets(const std::vector<StableId>& keys) override;
    Result<std::uint64_t> purge_volumes(const std::vector<std::string>& uuids) override;
    Result<std::vector<maintenance::MissingRow>> find_missing(std::uint64_t limit,
                                                              const std::optional<std::string>& volume,
                                                              const OptionalList& online) override;
    Result<std::vector<maintenance::RelinkHit>> relink_scan(std::string_view dir,
                                                            const std::vector<StableId>& keys) override;
    Result<bool> relink_asset(std::string_view volume_uuid, std::string_view old_rel_path,
                              std::string_view new_abs_path) override;
    Result<std::vector<maintenance::DupGroup>> duplicate_groups(std::uint64_t limit,
                                                                const std::optional<std::string>& volume,
                                                                const OptionalList& online) override;
    Result<std::vector<maintenance::MetaTarget>> meta_targets(std::uint64_t limit,
                                                              const std::optional<std::string>& volume,
                                                              const OptionalList& online) override;
    Result<std::vector<maintenance::MetaTarget>> extra_meta_targets(std::int64_t after_rowid,
                                                                    std::uint64_t limit) override;
    Result<bool> apply_meta_patch(const StableId& key, const maintenance::MetaPatch& patch) override;

    // Volume id -> the folder its files lie under on this machine, taken from the first row of
    // each volume whose absolute path ends with "/" and its relative path.
    Result<std::map<std::string, std::string>> volume_roots();

    // Whether a volume's mount point is reachable, for catalog_roots. The default is
    // volume::root_online; tests put in their own disks. It runs without the lock, so a
    // hanging mount never blocks other operations.
    using MountProbe = std::function<bool(const std::string& volume_uuid, const std::string& mount_point)>;
    void set_mount_probe(MountProbe probe);

    // The clock of the times the marks store (whole milliseconds since the Unix epoch, 0
    // before it); tests put in their own.
    using Clock = std::function<std::int64_t()>;
    void set_clock(Clock clock);

    // The pieces of the searches. Each takes the lock for its own statements (one full-text
    // query reads in one snapshot), never across calls.
    // Builds the expressions of a query, as far as cjk::bound_query keeps it; a Chinese query
    // probes the Chinese table once.
    SearchExprs search_match_exprs(std::string_view query, const std::optional<SearchScope>& scope);
    // One full-text query: the `limit` best matches by `rank` (a bm25 call), then by volume
    // id and path. `table` and `rank` are the callers' constants.
    Result<std::vector<AssetFile>> query_fts_scoped(std::string_view table, std::string_view rank,
                                                    std::string_view match, std::uint32_t limit,
                                                    const std::optional<SearchScope>& scope);
    // Up to three full-text queries merged by key and ranked in memory. Fails only when every
    // query failed, with the first error.
    Result<std::vector<AssetFile>> search_impl(std::string_view query, std::uint32_t limit, std::uint32_t offset,
                                               const std::optional<SearchScope>& scope);
    // One statement that merges, orders by `order_term` (from SearchSort::order_sql) and then
    // by relevance, and pages in the database.
    Result<std::vector<AssetFile>> search_ranked_impl(std::string_view query, std::uint32_t limit,
                                                      std::uint32_t offset, const std::optional<SearchScope>& scope,
                                                      std::string_view order_term);

    // The one writer of batch description changes: `zh` selects description_zh, else
    // description. Answers the items whose row it changed, with their trimmed texts.
    Result<std::vector<KeyedText>> batch_write_desc(const std::vector<KeyedText>& items, bool overwrite, bool zh);

    // Moves one asset row to its new name and path, with its full-text rows and its
    // workspace entries, inside the caller's transaction.
    static Status sync_renamed_index(sqlite::Connection& conn, const StableId& old_id, std::string_view new_rel,
                                     std::string_view new_name, std::string_view new_abs);

    // For tests and tools that need the raw connection; holds the lock while `fn` runs.
    template <typename Fn>
    auto with_connection(Fn&& fn) {
        std::lock_guard lock(mu_);
        return fn(conn_);
    }

    Status rename_volume_label(std::string_view uuid, std::string_view label) override;
    Result<bool> rename_import_root(std::string_view volume_uuid, std::string_view dir,
                                    std::string_view new_name) override;
    Result<std::uint64_t> rename_dir_prefix(std::string_view volume_uuid, std::string_view old_dir,
                                            std::string_view new_dir) override;
    Status rename_volume_dir(std::string_view uuid, std::string_view new_name) override;

private:
    explicit SqliteRepository(sqlite::Connection conn) : conn_(std::move(conn)) {}

    MountProbe mount_probe() const;
    // The marks' clock; called with the lock held.
    std::int64_t now_ms() const;

    std::mutex mu_;
    sqlite::Connection conn_;
    mutable std::mutex probe_mu_;
    MountProbe probe_;
    Clock clock_;  // guarded by mu_
};

}  // namespace quarn_core
