// Asset rows read by place rather than by text: paged listings of the catalogue, of some
// volumes or of one folder, counts and absolute paths under a folder, and a volume's paths.
// Folder filters are exact byte ranges (sqlite::folder_bounds): on a case-sensitive file
// system "Rain" and "rain" are different folders, and a folder name's "%" or "_" is no
// wildcard.
#include <fmt/format.h>

#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

namespace {

constexpr std::string_view kSelect =
    "volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms,\n"
    "                            duration_sec, sample_rate, channels, bit_depth, codec,\n"
    "                            description, description_zh, category, cat_id, has_bwf, abs_path, meta_keywords";
constexpr std::string_view kDefaultOrder = "a.rel_path ASC";

// Rows equal under the order term keep one stable order.
constexpr std::string_view kOneVolumeSql =
    "SELECT {} FROM assets a WHERE a.volume_uuid = ?1\n"
    "                 ORDER BY {}, a.volume_uuid ASC, a.rel_path ASC LIMIT ?2 OFFSET ?3";

std::string order_of(const std::optional<SearchSort>& sort) {
    if (sort)
        if (auto term = sort->order_sql()) return *term;
    return std::string(kDefaultOrder);
}

}  // namespace

Result<std::vector<AssetFile>> SqliteRepository::list_assets_impl(const std::optional<std::string>& volume,
                                                                  std::uint32_t limit, std::uint32_t offset,
                                                                  const OptionalList& online, std::string_view order) {
    std::lock_guard lock(mu_);
    if (volume) {
        auto st = QC_TRY(conn_.prepare(fmt::format(fmt::runtime(kOneVolumeSql), kSelect, order)));
        st.bind(1, *volume).bind(2, limit).bind(3, offset);
        return sqlite::read_assets(st);
    }
    if (!online) {
        auto st = QC_TRY(conn_.prepare(
            fmt::format("SELECT {} FROM assets a\n"
                        "                         ORDER BY {}, a.volume_uuid ASC, a.rel_path ASC LIMIT ?1 OFFSET ?2",
                        kSelect, order)));
        st.bind(1, limit).bind(2, offset);
        return sqlite::read_assets(st);
    }
    if (online->empty()) {
        auto st = QC_TRY(conn_.prepare(fmt::format("SELECT {} FROM assets WHERE 0 LIMIT ?1 OFFSET ?2", kSelect)));
        st.bind(1, limit).bind(2, offset);
        return sqlite::read_assets(st);
    }
    const std::size_t n = online->size();
    std::string placeholders;
    for (std::size_t i = 1; i <= n; ++i) {
        if (i > 1) placeholders += ", ";
        placeholders += fmt::format("?{}", i);
    }
    auto st = QC_TRY(conn_.prepare(
        fmt::format("SELECT {} FROM assets a\n"
                    "                         WHERE a.volume_uuid IN ({})\n"
                    "                         ORDER BY {}, a.volume_uuid ASC, a.rel_path ASC LIMIT ?{} OFFSET ?{}",
                    kSelect, placeholders, order, n + 1, n + 2)));
    st.bind_all(1, *online);
    st.bind(static_cast<int>(n + 1), limit).bind(static_cast<int>(n + 2), offset);
    return sqlite::read_assets(st);
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets(const std::optional<std::string>& volume,
                                                             std::uint32_t limit, std::uint32_t offset,
                                                             const OptionalList& online) {
    return list_assets_impl(volume, limit, offset, online, kDefaultOrder);
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets_sorted(const std::optional<std::string>& volume,
                                                                    std::uint32_t limit, std::uint32_t offset,
                                                                    const OptionalList& online,
                                                                    const std::optional<SearchSort>& sort) {
    const std::string order = order_of(sort);
    return list_assets_impl(volume, limit, offset, online, order);
}

Result<std::vector<StableId>> SqliteRepository::list_asset_keys_after(const OptionalList& online,
                                                                      const std::optional<StableId>& after,
                                                                      std::uint32_t limit) {
    std::vector<StableId> out;
    if (online && online->empty()) return out;
    // Each page starts where the last one ended, so a page costs the same however far into
    // the catalogue it lies; an OFFSET would walk every row before it. Two plans give the
    // same keys in the same order. The walk along the path index, in listing order, passes
    // every row outside the scope once over a whole select all, about 60 ns each (60 ms for
    // a small volume beside a million rows). The merge seeks each volume's rows from the key
    // index, in path order within a volume, and merges them: it reads the scope alone, but
    // a key costs up to a quarter more (four volumes, nearly the whole catalogue). So the
    // walk serves the whole catalogue and a scope that leaves out fewer than
    // kKeyWalkOutsideRows rows, a detour under 0.1 ms; any other scope costs what it holds.
    // The count of the rows left out stops there, so choosing costs no more than that.
    const std::vector<std::string> ids = sqlite::scope_volumes(std::nullopt, online);
    std::lock_guard lock(mu_);
    const bool merge = online && ids.size() <= kKeyMergeVolumes &&
                       QC_TRY(sqlite::count_rows_outside(conn_, ids, kKeyWalkOutsideRows)) >= kKeyWalkOutsideRows;
    sqlite::Statement st;
    if (merge) {
        // Within one volume the key order is the path order; a volume's rows at the last
        // key's path follow it only when the volume id does.
        std::string sql;
        for (std::size_t i = 0; i < ids.size(); ++i)
            sql += fmt::format("{}SELECT volume_uuid, rel_path FROM assets WHERE volume_uuid = ?{}{}\n",
                               i ? "UNION ALL " : "", i + 4,
                               after ? " AND rel_path >= ?1 AND (rel_path > ?1 OR volume_uuid > ?2)" : "");
        st = QC_TRY(conn_.prepare(sql + "ORDER BY rel_path ASC, volume_uuid ASC LIMIT ?3"));
        st.bind_all(4, ids);
    } else {
        // The volume test stays off the key index (the unary plus): from there the planner
        // would take every row of the volumes and sort them for each page.
        const sqlite::ScopeClause scope = sqlite::scope_clause(std::nullopt, online, 4, "+a.volume_uuid");
        st = QC_TRY(conn_.prepare(fmt::format("SELECT a.volume_uuid, a.rel_path FROM assets a WHERE {}{}\n"
                                              " ORDER BY a.rel_path ASC, a.volume_uuid ASC LIMIT ?3",
                                              after ? "(a.rel_path, a.volume_uuid) > (?1, ?2)" : "1", scope.sql)));
        st.bind_all(4, scope.params);
    }
    if (after) st.bind(1, after->rel_path).bind(2, after->volume_uuid);
    st.bind(3, limit);
    while (QC_TRY(st.step())) out.push_back(StableId{QC_TRY(st.get_text(0)), QC_TRY(st.get_text(1))});
    return out;
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets_in_dir_impl(std::string_view volume_uuid,
                                                                         std::string_view dir, std::uint32_t limit,
                                                                         std::uint32_t offset,
                                                                         std::string_view order) {
    std::lock_guard lock(mu_);
    if (dir.empty()) {
        auto st = QC_TRY(conn_.prepare(fmt::format(fmt::runtime(kOneVolumeSql), kSelect, order)));
        st.bind(1, volume_uuid).bind(2, limit).bind(3, offset);
        return sqlite::read_assets(st);
    }
    // Only rows below the folder: a row whose path is the folder itself is not listed.
    const sqlite::FolderBounds b = sqlite::folder_bounds(dir);
    auto st = QC_TRY(conn_.prepare(
        fmt::format("SELECT {} FROM assets a WHERE a.volume_uuid = ?1 AND {}\n"
                    "                 ORDER BY {}, a.volume_uuid ASC, a.rel_path ASC LIMIT ?4 OFFSET ?5",
                    kSelect, sqlite::below_folder_sql("a.rel_path", "?2", "?3"), order)));
    st.bind(1, volume_uuid).bind(2, b.lo).bind(3, b.hi).bind(4, limit).bind(5, offset);
    return sqlite::read_assets(st);
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets_in_dir(std::string_view volume_uuid,
                                                                    std::string_view dir, std::uint32_t limit,
                                                                    std::uint32_t offset) {
    return list_assets_in_dir_impl(volume_uuid, dir, limit, offset, kDefaultOrder);
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets_in_dir_sorted(std::string_view volume_uuid,
                                                                          std::string_view dir, std::uint32_t limit,
                                                                          std::uint32_t offset,
                                                                          const std::optional<SearchSort>& sort) {
    const std::string order = order_of(sort);
    return list_assets_in_dir_impl(volume_uuid, dir, limit, offset, order);
}

Result<std::int64_t> SqliteRepository::count_assets_in_dir(std::string_view volume_uuid, std::string_view dir) {
    // The empty folder is not the whole volume here: its range asks for paths that begin
    // with "/", which no stored path does, so it counts 0.
    std::lock_guard lock(mu_);
    return sqlite::count_assets_at_or_below(conn_, volume_uuid, dir);
}

Result<std::vector<AbsPathPair>> SqliteRepository::assets_abs_in_dir(std::string_view volume_uuid,
                                                                    std::string_view dir) {
    const sqlite::FolderBounds b = sqlite::folder_bounds(dir);
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(
        dir.empty() ? std::string("SELECT volume_uuid, rel_path, abs_path FROM assets WHERE volume_uuid = ?1")
                    : "SELECT volume_uuid, rel_path, abs_path FROM assets WHERE volume_uuid = ?1 AND (rel_path = ?2 OR " +
                          sqlite::below_folder_sql("rel_path", "?3", "?4") + ")"));
    st.bind(1, volume_uuid);
    if (!dir.empty()) st.bind(2, dir).bind(3, b.lo).bind(4, b.hi);
    std::vector<AbsPathPair> out;
    while (QC_TRY(st.step())) {
        StableId id{QC_TRY(st.get_text(0)), QC_TRY(st.get_text(1))};
        std::string abs = st.is_null(2) ? std::string() : QC_TRY(st.get_text(2));
        out.emplace_back(std::move(id), std::move(abs));
    }
    return out;
}

Result<std::vector<AbsPathPair>> SqliteRepository::assets_abs_by_keys(const std::vector<StableId>& keys) {
    std::vector<AbsPathPair> out;
    if (keys.empty()) return out;
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("SELECT abs_path FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
    for (const StableId& key : keys) {
        st.reset();
        st.bind(1, key.volume_uuid).bind(2, key.rel_path);
        // A row without a path has no file to act on: it gives no pair, like a missing row.
        if (!QC_TRY(st.step()) || st.is_null(0)) continue;
        out.emplace_back(key, QC_TRY(st.get_text(0)));
    }
    return out;
}

Result<std::vector<std::string>> SqliteRepository::volume_rel_paths(std::string_view volume_uuid) {
    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare("SELECT rel_path FROM assets WHERE volume_uuid = ?1"));
    st.bind(1, volume_uuid);
    std::vector<std::string> out;
    while (QC_TRY(st.step())) out.push_back(QC_TRY(st.get_text(0)));
    return out;
}

std::string SqliteRepository::volume_root_name(std::string_view volume_uuid) {
    std::string abs;
    std::string rel;
    {
        std::lock_guard lock(mu_);
        auto st = conn_.prepare(
            "SELECT abs_path, rel_path FROM assets\n"
            "                 WHERE volume_uuid = ?1 AND abs_path IS NOT NULL AND abs_path <> ''\n"
            "                 LIMIT 1");
        if (!st) return {};
        st->bind(1, volume_uuid);
        auto more = st->step();
        if (!more || !*more) return {};
        auto a = st->get_text(0);
        auto r = st->get_text(1);
        if (!a || !r) return {};
        abs = std::move(*a);
        rel = std::move(*r);
    }
    // The disk root is what remains of the absolute path once the relative path is taken off
    // its end; its last component names the volume ("/Volumes/SFX" gives "SFX", "/" gives "").
    std::string_view prefix = abs;
    if (prefix.ends_with(rel))
        prefix.remove_suffix(rel.size());
    else
        prefix = {};
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    const auto slash = prefix.rfind('/');
    return std::string(slash == std::string_view::npos ? prefix : prefix.substr(slash + 1));
}

}  // namespace quarn_core
