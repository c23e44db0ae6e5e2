// The catalogue's UCS operations: counts by category, listings of one category, the rows
// read for classification and the writes of new category values. Every write of
// assets.cat_id writes assets_fts.cat_id of the same row in the same transaction; a
// cleared value is stored as '' (not NULL).
#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/ucs_stored.hpp"
#include "white_space.hpp"

namespace quarn_core {

namespace {

// Order used when no sort is given.
constexpr std::string_view kDefaultOrder = "a.rel_path ASC";
// A key equal to this lists the assets without an official CatID instead of one category.
constexpr std::string_view kUnclassifiedKey = "__UNCLASSIFIED__";

// "1=1" lets a scope clause that begins with " AND " be appended directly.
constexpr std::string_view kTotalSql = "SELECT COUNT(*) FROM assets WHERE 1=1";
// Counts any non-empty stored value, whether or not it resolves. ucs_index counts only values that
// resolve_stored accepts.
constexpr std::string_view kClassifiedSql = "SELECT COUNT(*) FROM assets WHERE cat_id IS NOT NULL AND cat_id <> ''";
// Ordered, so that which spelling of a main category names its row first is fixed.
constexpr std::string_view kGroupedSql =
    "SELECT cat_id, COUNT(*) FROM assets WHERE cat_id IS NOT NULL AND TRIM(cat_id) <> ''{} GROUP BY cat_id "
    "ORDER BY cat_id";

constexpr std::string_view kSetCatIdSql = "UPDATE assets SET cat_id = ?1 WHERE volume_uuid = ?2 AND rel_path = ?3";
constexpr std::string_view kSetCatIdLockedSql =
    "UPDATE assets SET cat_id = ?1, ucs_locked = ?2 WHERE volume_uuid = ?3 AND rel_path = ?4";
// Finds the full-text row through the rowid of the asset row, so the two tables must share rowids.
constexpr std::string_view kSetFtsCatIdSql =
    "UPDATE assets_fts SET cat_id = ?1 WHERE rowid = (SELECT rowid FROM assets WHERE volume_uuid = ?2 AND rel_path = ?3)";

// Appends the scope's SQL to head and binds its parameters from ?1. A query that yields no row is
// reported as a database error.
Result<std::int64_t> count_with_scope(sqlite::Connection& conn, std::string_view head, const sqlite::ScopeClause& sc) {
    auto st = QC_TRY(conn.prepare(fmt::format("{}{}", head, sc.sql)));
    st.bind_all(1, sc.params);
    if (!QC_TRY(st.step())) return std::unexpected(Error::database("Query returned no rows"));
    return st.get_i64(0);
}

// Holds views only, so the strings they point to must live until write_cat_ids returns.
struct CatIdWrite {
    std::string_view value;
    std::string_view volume_uuid;
    std::string_view rel_path;
};

// Writes every value and its full-text copy in one transaction, setting ucs_locked too when
// `lock` is given; a key without a row is passed over. Answers the rows written.
Result<std::uint64_t> write_cat_ids(sqlite::Connection& conn, const std::vector<CatIdWrite>& writes,
                                    std::optional<bool> lock) {
    auto tx = QC_TRY(sqlite::Transaction::begin(conn));
    auto set = QC_TRY(conn.prepare_cached(lock ? kSetCatIdLockedSql : kSetCatIdSql));
    auto fts = QC_TRY(conn.prepare_cached(kSetFtsCatIdSql));
    std::uint64_t count = 0;
    for (const CatIdWrite& w : writes) {
        // Without lock the parameters are value ?1, volume ?2, path ?3. With lock they are value
        // ?1, locked ?2, volume ?3, path ?4, which key steps through.
        int key = 2;
        set->bind(1, w.value);
        if (lock) set->bind(key++, *lock);
        set->bind(key, w.volume_uuid).bind(key + 1, w.rel_path);
        // Zero changed rows means no asset has this key, so its full-text row is left alone and it
        // is not counted.
        if (QC_TRY(set->execute()) == 0) continue;
        QC_CHECK(fts->bind(1, w.value).bind(2, w.volume_uuid).bind(3, w.rel_path).execute());
        ++count;
    }
    QC_CHECK(tx.commit());
    return count;
}

// Totals for one main category: cn is taken from the first value that resolves to it, count covers
// all its values, and subs holds each CatID's name and count, ordered by CatID.
struct Agg {
    std::optional<std::string> cn;
    std::uint64_t count = 0;
    std::map<std::string, std::pair<std::optional<std::string>, std::uint64_t>> subs;
};

// Largest first; equal counts by the bytes of the key.
template <typename R>
void sort_by_count(std::vector<R>& rows) {
    // R needs count and key members. The key tie-break makes the order fixed for equal counts.
    std::ranges::sort(rows, [](const R& a, const R& b) { return a.count != b.count ? a.count > b.count : a.key < b.key; });
}

}  // namespace

// Both counts run under one lock with the same scope, so they come from the same state. The result
// is (total, classified).
Result<std::pair<std::int64_t, std::int64_t>> SqliteRepository::ucs_status(const std::optional<std::string>& volume,
                                                                          const OptionalList& online) {
    const sqlite::ScopeClause sc = sqlite::scope_clause(volume, online, 1);
    std::lock_guard lock(mu_);
    const std::int64_t total = QC_TRY(count_with_scope(conn_, kTotalSql, sc));
    const std::int64_t classified = QC_TRY(count_with_scope(conn_, kClassifiedSql, sc));
    return std::pair{total, classified};
}

Result<UcsIndexPayload> SqliteRepository::ucs_index(std::uint64_t limit, const std::optional<std::string>& volume,
                                                    const OptionalList& online) {
    const sqlite::ScopeClause sc = sqlite::scope_clause(volume, online, 1);
    std::int64_t total = 0;
    std::vector<std::pair<std::string, std::int64_t>> groups;
    {
        std::lock_guard lock(mu_);
        total = QC_TRY(count_with_scope(conn_, kTotalSql, sc));
        // The scope is spliced in before GROUP BY. fmt::runtime is needed because the format text
        // is not a compile-time literal.
        auto st = QC_TRY(conn_.prepare(fmt::format(fmt::runtime(kGroupedSql), sc.sql)));
        st.bind_all(1, sc.params);
        while (QC_TRY(st.step())) groups.emplace_back(QC_TRY(st.get_text(0)), QC_TRY(st.get_i64(1)));
    }

    // Resolved without the lock: one lookup per distinct stored value.
    std::uint64_t classified = 0;
    std::map<std::string, Agg> aggs;
    for (const auto& [value, n64] : groups) {
        auto cat = ucs::resolve_stored(value);
        // Values that resolve_stored rejects count as neither classified nor grouped, so they end
        // up in unclassified.
        if (!cat) continue;
        const auto n = static_cast<std::uint64_t>(n64);
        classified += n;
        // Several stored spellings of one main category merge into one row here.
        Agg& agg = aggs[cat->main];
        if (!agg.cn) agg.cn = cat->main_cn;
        agg.count += n;
        // A value that resolves only to a main category adds to that row but to no subcategory.
        if (cat->cat_id) {
            auto& [name, count] = agg.subs[*cat->cat_id];
            if (!name) name = cat->subcategory_cn;
            count += n;
        }
    }

    UcsIndexPayload out;
    for (auto& [main, agg] : aggs) {
        UcsRow row{main, std::move(agg.cn), agg.count, {}};
        for (auto& [id, sub] : agg.subs) row.subs.push_back({id, std::move(sub.first), sub.second});
        sort_by_count(row.subs);
        out.rows.push_back(std::move(row));
    }
    sort_by_count(out.rows);
    // Only the top limit main categories are kept, and a limit of 0 empties the rows. Unclassified
    // is still worked out from all of them.
    if (out.rows.size() > limit) out.rows.resize(static_cast<std::size_t>(limit));
    const auto total_u = static_cast<std::uint64_t>(total < 0 ? 0 : total);
    // For example, total 10 and classified 7 give 3. A classified count above the total gives 0
    // rather than wrapping.
    out.unclassified = classified > total_u ? 0 : total_u - classified;
    return out;
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets_by_ucs_impl(
    std::string_view key, std::uint32_t limit, std::uint32_t offset, const std::optional<std::string>& volume,
    const OptionalList& online, const std::optional<std::string>& query, std::string_view order) {
    // A blank key matches nothing.
    if (white_space::trim(key).empty()) return std::vector<AssetFile>{};
    std::optional<std::string> match;
    if (query) {
        const std::string_view q = white_space::trim(*query);
        if (!q.empty()) {
            match = cjk::build_match_query(q);
            // A query that yields no match expression returns an empty list rather than ignoring
            // the text.
            if (!match) return std::vector<AssetFile>{};
        }
    }

    // ?1 … ?n: the sent CatID, or the values the key stands for.
    std::vector<std::string> values;
    std::string where;
    // Unclassified means NULL, blank, or a trimmed, upper-cased value outside the official list,
    // whose CatIDs are bound as ?1 to ?n.
    if (key == kUnclassifiedKey) {
        values = ucs::all_official_cat_ids();
        where = fmt::format("(cat_id IS NULL OR TRIM(cat_id) = '' OR UPPER(TRIM(cat_id)) NOT IN ({})) ",
                            fmt::join(sqlite::numbered_placeholders(1, values.size()), ","));
    } else if (auto cat = ucs::resolve_stored(key); cat && cat->cat_id) {
        values.emplace_back(key);
        where = "cat_id = ?1 ";
    } else {
        // Any other key is taken as a main category and matches the CatIDs listed under it. If
        // there are none, nothing is returned.
        values = ucs::cat_ids_under(key);
        if (values.empty()) return std::vector<AssetFile>{};
        where = fmt::format("cat_id IN ({}) ", fmt::join(sqlite::numbered_placeholders(1, values.size()), ","));
    }
    // Parameter layout: values ?1 to ?n, limit ?n+1, offset ?n+2, scope from ?n+3, then the match
    // as ?q. For example, with n = 3 and two scope parameters: values ?1–?3, limit ?4, offset ?5,
    // scope ?6–?7, match ?8.
    const std::size_t n = values.size();
    const sqlite::ScopeClause sc = sqlite::scope_clause(volume, online, static_cast<int>(n + 3));
    const std::size_t q = n + 3 + sc.params.size();
    // One parameter serves both full-text tables, and a hit in either one selects the row.
    const std::string filter =
        match ? fmt::format(" AND (rowid IN (SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?{0})"
                            "OR rowid IN (SELECT rowid FROM assets_fts_zh WHERE assets_fts_zh MATCH ?{0}))",
                            q)
              : std::string();
    // order is spliced in as raw SQL. volume_uuid and rel_path follow it as tie-breakers, so pages
    // from LIMIT and OFFSET do not overlap or skip rows.
    const std::string sql =
        fmt::format("SELECT {} FROM assets a WHERE {}{}{} ORDER BY {}, a.volume_uuid ASC, a.rel_path ASC "
                    "LIMIT ?{} OFFSET ?{}",
                    sqlite::asset_columns(), where, sc.sql, filter, order, n + 1, n + 2);

    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(sql));
    st.bind_all(1, values);
    st.bind(static_cast<int>(n + 1), limit).bind(static_cast<int>(n + 2), offset);
    st.bind_all(static_cast<int>(n + 3), sc.params);
    if (match) st.bind(static_cast<int>(q), *match);
    return sqlite::read_assets(st);
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets_by_ucs(std::string_view key, std::uint32_t limit,
                                                                   std::uint32_t offset,
                                                                   const std::optional<std::string>& volume,
                                                                   const OptionalList& online,
                                                                   const std::optional<std::string>& query) {
    return list_assets_by_ucs_impl(key, limit, offset, volume, online, query, kDefaultOrder);
}

Result<std::vector<AssetFile>> SqliteRepository::list_assets_by_ucs_sorted(
    std::string_view key, std::uint32_t limit, std::uint32_t offset, const std::optional<std::string>& volume,
    const OptionalList& online, const std::optional<std::string>& query, const std::optional<SearchSort>& sort) {
    std::optional<std::string> term;
    // Without a sort, the listing falls back to the default path order.
    if (sort) term = sort->order_sql();
    return list_assets_by_ucs_impl(key, limit, offset, volume, online, query, term ? *term : kDefaultOrder);
}

Result<std::vector<UcsTarget>> SqliteRepository::ucs_backfill_targets(std::int64_t after_rowid, std::uint64_t limit,
                                                                      const std::optional<std::string>& volume,
                                                                      const std::optional<std::string>& dir,
                                                                      bool only_unclassified,
                                                                      const OptionalList& online) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A limit of 0, or one above the int64 range, becomes int64 max, in effect no limit.
    const auto sql_limit = static_cast<std::int64_t>(limit == 0 || limit > kMax ? kMax : limit);

    std::vector<std::string> conditions;
    std::vector<std::string> params;
    // The scope starts at ?3 because ?1 is after_rowid and ?2 is the limit.
    const sqlite::ScopeClause sc = sqlite::scope_clause(volume, online, 3);
    if (!sc.sql.empty()) {
        // The scope text is taken to begin with " AND "; that is stripped so it can join the
        // folder filter in one parenthesised group.
        conditions.push_back(sc.sql.substr(std::string_view(" AND ").size()));
        params = sc.params;
    }
    // Strictly below the folder, exact and case-sensitive like every folder filter here.
    if (dir && !dir->empty()) {
        const sqlite::FolderBounds b = sqlite::folder_bounds(*dir);
        // Folder bounds are numbered after the scope parameters: with scope ?3 and ?4, they are ?5
        // and ?6.
        const std::size_t lo = params.size() + 3;
        conditions.push_back(sqlite::below_folder_sql("rel_path", fmt::format("?{}", lo), fmt::format("?{}", lo + 1)));
        params.push_back(b.lo);
        params.push_back(b.hi);
    }
    const std::string scope_filter =
        conditions.empty() ? std::string() : fmt::format(" AND ({})", fmt::join(conditions, " AND "));
    // Pages by rowid: the caller passes the last rowid it saw to continue. Locked rows are always
    // skipped, and only_unclassified tests for NULL or exactly '' without trimming.
    const std::string sql = fmt::format(
        "SELECT rowid, volume_uuid, rel_path, file_name, cat_id, category, description, meta_keywords FROM assets "
        "WHERE rowid > ?1 AND (ucs_locked IS NULL OR ucs_locked = 0){}{} ORDER BY rowid LIMIT ?2",
        only_unclassified ? " AND (cat_id IS NULL OR cat_id = '')" : "", scope_filter);

    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(sql));
    st.bind(1, after_rowid).bind(2, sql_limit).bind_all(3, params);
    std::vector<UcsTarget> out;
    while (QC_TRY(st.step())) {
        UcsTarget t;
        t.rowid = QC_TRY(st.get_i64(0));
        t.volume_uuid = QC_TRY(st.get_text(1));
        t.rel_path = QC_TRY(st.get_text(2));
        t.file_name = QC_TRY(st.get_text(3));
        t.cat_id = QC_TRY(st.get_opt<std::string>(4));
        t.category = QC_TRY(st.get_opt<std::string>(5));
        t.description = QC_TRY(st.get_opt<std::string>(6));
        t.meta_keywords = QC_TRY(st.get_opt<std::string>(7));
        out.push_back(std::move(t));
    }
    return out;
}

Result<std::uint64_t> SqliteRepository::apply_ucs_cat_ids(const std::vector<UcsWrite>& items) {
    // Nothing to write, so no transaction is opened.
    if (items.empty()) return 0;
    std::vector<CatIdWrite> writes;
    writes.reserve(items.size());
    // A missing value is passed as an empty view, which clears the CatID. ucs_locked is not
    // written (nullopt).
    for (const auto& [id, value] : items)
        writes.push_back({value ? std::string_view(*value) : std::string_view(), id.volume_uuid, id.rel_path});
    std::lock_guard lock(mu_);
    return write_cat_ids(conn_, writes, std::nullopt);
}

Result<std::uint64_t> SqliteRepository::assign_ucs_cat_ids(const std::vector<std::pair<std::string, std::string>>& keys,
                                                           std::string_view cat_id, bool locked) {
    // With no keys or a blank CatID, nothing is written. Otherwise locked is stored in ucs_locked
    // for every key found.
    if (keys.empty() || white_space::trim(cat_id).empty()) return 0;
    std::vector<CatIdWrite> writes;
    writes.reserve(keys.size());
    for (const auto& [volume_uuid, rel_path] : keys) writes.push_back({cat_id, volume_uuid, rel_path});
    std::lock_guard lock(mu_);
    return write_cat_ids(conn_, writes, locked);
}

// Writes one row. It answers false when no asset has the key, returning before commit.
Result<bool> SqliteRepository::apply_ucs_cat_id(std::string_view volume_uuid, std::string_view rel_path,
                                                const std::optional<std::string>& cat_id) {
    const std::string_view v = cat_id ? std::string_view(*cat_id) : std::string_view();
    std::lock_guard lock(mu_);
    auto tx = QC_TRY(sqlite::Transaction::begin(conn_));
    {
        auto set = QC_TRY(conn_.prepare_cached(kSetCatIdSql));
        if (QC_TRY(set->bind(1, v).bind(2, volume_uuid).bind(3, rel_path).execute()) == 0) return false;
    }
    // Looks up the rowid after the update by the same key, and uses it for the full-text write in
    // the same transaction.
    auto get = QC_TRY(conn_.prepare("SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2"));
    get.bind(1, volume_uuid).bind(2, rel_path);
    if (!QC_TRY(get.step())) return false;
    const std::int64_t rowid = QC_TRY(get.get_i64(0));
    auto fts = QC_TRY(conn_.prepare("UPDATE assets_fts SET cat_id = ?1 WHERE rowid = ?2"));
    QC_CHECK(fts.bind(1, v).bind(2, rowid).execute());
    QC_CHECK(tx.commit());
    return true;
}

}  // namespace quarn_core
