// Text search over the two full-text tables: a Chinese query is tried against the table of
// single-character tokens, its English phrases and equivalents against the English table;
// hits are merged by asset and ranked by how closely the file name equals the query.
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/query_equiv.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/translate.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core {

namespace {

constexpr std::string_view kZhTable = "assets_fts_zh";
constexpr std::string_view kEnTable = "assets_fts";
constexpr std::string_view kZhOrder = "bm25(assets_fts_zh, 5.0, 1.0, 2.0), a.volume_uuid, a.rel_path";
constexpr std::string_view kEnOrder = "bm25(assets_fts), a.volume_uuid, a.rel_path";

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }

bool is_blank(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (!u_isUWhiteSpace(static_cast<UChar32>(utf8::next(s, pos)))) return false;
    return true;
}

std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Each text as an FTS5 prefix phrase, joined by `op`.
template <typename Range>
std::string prefix_phrases(const Range& texts, std::string_view op) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += op;
        out += cjk::fts_string(t);
        out += '*';
    }
    return out;
}

// Statement parameters in the order they are numbered.
struct Params {
    struct Value {
        enum class Kind { Text, Int, Null } kind = Kind::Null;
        std::string text;
        std::int64_t number = 0;
    };
    std::vector<Value> values;

    int text(std::string v) {
        values.push_back({Value::Kind::Text, std::move(v), 0});
        return static_cast<int>(values.size());
    }
    int integer(std::int64_t v) {
        values.push_back({Value::Kind::Int, {}, v});
        return static_cast<int>(values.size());
    }
    int null() {
        values.push_back({});
        return static_cast<int>(values.size());
    }
    Status bind(sqlite::Statement& st) const {
        if (sqlite3_bind_parameter_count(st.raw()) != static_cast<int>(values.size()))
            return std::unexpected(Error::database(fmt::format("statement takes {} parameters, {} given",
                                                               sqlite3_bind_parameter_count(st.raw()),
                                                               values.size())));
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int idx = static_cast<int>(i + 1);
            switch (values[i].kind) {
                case Value::Kind::Text: st.bind(idx, values[i].text); break;
                case Value::Kind::Int: st.bind(idx, values[i].number); break;
                case Value::Kind::Null: st.bind(idx, nullptr); break;
            }
        }
        return {};
    }
};

// The volume condition of a search (no leading AND): a present list wins (empty matches
// nothing), else the volume, else every volume.
std::string scope_condition(const std::optional<SearchScope>& scope, Params& params) {
    if (scope && scope->volumes) {
        if (scope->volumes->empty()) return "0";
        std::string ph;
        for (const std::string& id : *scope->volumes) {
            if (!ph.empty()) ph += ", ";
            ph += fmt::format("?{}", params.text(id));
        }
        return fmt::format("a.volume_uuid IN ({})", ph);
    }
    const int n = scope && scope->volume ? params.text(*scope->volume) : params.null();
    return fmt::format("(?{0} IS NULL OR a.volume_uuid = ?{0})", n);
}

// The folder condition: the folder itself or anything below it, compared byte for byte
// (file systems here are case-sensitive, and no character of the name is a wildcard).
std::string folder_condition(const std::optional<SearchScope>& scope, Params& params) {
    const std::string folder(scope ? strip_slashes(scope->folder) : std::string_view{});
    const sqlite::FolderBounds b = sqlite::folder_bounds(folder);
    const int flag = params.integer(folder.empty() ? 0 : 1);
    const int exact = params.text(folder);
    const int lo = params.text(b.lo);
    const int hi = params.text(b.hi);
    return fmt::format("(?{} = 0 OR a.rel_path = ?{} OR {})", flag, exact,
                       sqlite::below_folder_sql("a.rel_path", fmt::format("?{}", lo), fmt::format("?{}", hi)));
}

// SQL twin of sqlite::norm_asset_stem. Unlike it, the extension is matched case-sensitively,
// lower() folds ASCII only and the name is not trimmed.
constexpr std::string_view kStemSql =
    "lower(replace(replace(replace(replace(CASE WHEN a.ext <> '' AND substr(a.file_name, -(length(a.ext)+1)) = "
    "'.' || a.ext THEN substr(a.file_name, 1, length(a.file_name)-length(a.ext)-1) ELSE a.file_name END, '-', ''), "
    "'_', ''), ' ', ''), '.', ''))";

int stem_rank(const AssetFile& a, const std::string& q) {
    if (q.empty()) return 2;
    const std::string s = sqlite::norm_asset_stem(a);
    if (s == q) return 0;
    if (s.find(q) != std::string::npos) return 1;
    return 2;
}

}  // namespace

std::optional<std::string> SearchSort::order_sql() const {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kColumns{{
        {"name", "file_name COLLATE NOCASE"},
        {"desc", "description COLLATE NOCASE"},
        {"catid", "cat_id COLLATE NOCASE"},
        {"format", "ext COLLATE NOCASE"},
        {"volume", "volume_uuid COLLATE NOCASE"},
        {"duration", "duration_sec"},
        {"channels", "channels"},
    }};
    for (const auto& [k, column] : kColumns)
        if (k == key) return fmt::format("{} {}", column, desc ? "DESC" : "ASC");
    return std::nullopt;
}

SearchExprs SqliteRepository::search_match_exprs(std::string_view query, const std::optional<SearchScope>& scope) {
    SearchExprs ex;
    if (is_blank(query)) return ex;
    std::optional<std::string> e = cjk::build_match_query(query);
    if (!e) return ex;
    if (!cjk::contains_cjk(query)) {
        ex.english = std::move(e);
        return ex;
    }
    ex.chinese = e;

    // Probe: does any asset in scope hold the query's Chinese runs at all?
    std::string cjk_only;
    for (std::size_t pos = 0; pos < query.size();) {
        const std::size_t start = pos;
        if (cjk::is_cjk(utf8::next(query, pos)))
            cjk_only.append(query.substr(start, pos - start));
        else
            cjk_only.push_back(' ');
    }
    bool chinese_hit = false;
    if (auto probe = cjk::build_match_query(cjk_only)) {
        auto rows = query_fts_scoped(kZhTable, kZhOrder, *probe, 1, scope);
        chinese_hit = rows && !rows->empty();
    }

    ex.english = e;
    if (!chinese_hit || translate::query_has_search_synonym(query)) {
        const std::vector<std::string> phrases = translate::zh_to_en_phrases(query);
        if (!phrases.empty()) ex.english = prefix_phrases(phrases, " AND ");
    }
    if (auto values = translate::query_equiv_group(query)) ex.equivalents = prefix_phrases(*values, " OR ");
    return ex;
}

Result<std::vector<AssetFile>> SqliteRepository::query_fts_scoped(std::string_view table, std::string_view order_term,
                                                                  std::string_view match, std::uint32_t limit,
                                                                  const std::optional<SearchScope>& scope) {
    Params params;
    params.text(std::string(match));
    params.integer(limit);
    const std::string volume_cond = scope_condition(scope, params);
    const std::string folder_cond = folder_condition(scope, params);
    const std::string sql = fmt::format(
        "SELECT a.volume_uuid, a.rel_path, a.file_name, a.ext, a.size_bytes, a.mtime_ms,\n"
        "                    a.duration_sec, a.sample_rate, a.channels, a.bit_depth, a.codec,\n"
        "                    a.description, a.description_zh, a.category, a.cat_id, a.has_bwf, a.abs_path\n"
        "             FROM {0}\n"
        "             JOIN assets a ON a.rowid = {0}.rowid\n"
        "             WHERE {0} MATCH ?1\n"
        "               AND {1}\n"
        "               AND {2}\n"
        "             ORDER BY {3}\n"
        "             LIMIT ?2",
        table, volume_cond, folder_cond, order_term);

    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(sql));
    QC_CHECK(params.bind(st));
    return sqlite::read_assets(st);
}

Result<std::vector<AssetFile>> SqliteRepository::search_impl(std::string_view query, std::uint32_t limit,
                                                             std::uint32_t offset,
                                                             const std::optional<SearchScope>& scope) {
    const SearchExprs ex = search_match_exprs(query, scope);
    if (!ex.chinese && !ex.english && !ex.equivalents) return std::vector<AssetFile>{};
    const std::uint32_t n = saturating_add(limit, offset);

    struct Hit {
        AssetFile asset;
        int source;
        int rank = 2;
    };
    std::vector<Hit> merged;
    // Keyed by the id itself rather than its "vol:{}:{}" text, which two different ids
    // can share when a volume id holds a colon.
    std::unordered_set<StableId> seen;
    std::optional<Error> first_error;
    bool any_answered = false;
    auto run = [&](const std::optional<std::string>& expr, int source, std::string_view table,
                   std::string_view order, std::uint32_t rows) {
        if (!expr) return;
        auto found = query_fts_scoped(table, order, *expr, rows, scope);
        if (!found) {
            if (!first_error) first_error = found.error();
            return;
        }
        any_answered = true;
        for (AssetFile& a : *found)
            if (seen.insert(a.id).second) merged.push_back({std::move(a), source});
    };
    run(ex.chinese, 0, kZhTable, kZhOrder, saturating_add(n, limit));
    run(ex.english, 1, kEnTable, kEnOrder, n);
    run(ex.equivalents, 2, kEnTable, kEnOrder, n);
    // A search whose every query failed is a failure, not "no results".
    if (!any_answered && first_error) return std::unexpected(std::move(*first_error));

    const std::string q = sqlite::norm_match_text(query);
    for (Hit& h : merged) h.rank = stem_rank(h.asset, q);
    std::stable_sort(merged.begin(), merged.end(), [](const Hit& x, const Hit& y) {
        return std::pair{x.rank, x.source} < std::pair{y.rank, y.source};
    });

    std::vector<AssetFile> page;
    for (std::size_t i = offset; i < merged.size() && page.size() < limit; ++i) page.push_back(std::move(merged[i].asset));
    return page;
}

Result<std::vector<AssetFile>> SqliteRepository::search_ranked_impl(std::string_view query, std::uint32_t limit,
                                                                    std::uint32_t offset,
                                                                    const std::optional<SearchScope>& scope,
                                                                    std::string_view order_term) {
    const SearchExprs ex = search_match_exprs(query, scope);
    if (!ex.chinese && !ex.english && !ex.equivalents) return std::vector<AssetFile>{};

    Params params;
    std::string hits;
    auto part = [&](const std::optional<std::string>& expr, int source, std::string_view table) {
        if (!expr) return;
        if (!hits.empty()) hits += " UNION ALL ";
        hits += fmt::format("SELECT rowid, {0} AS src FROM {1} WHERE {1} MATCH ?{2}", source, table,
                            params.text(*expr));
    };
    part(ex.chinese, 0, kZhTable);
    part(ex.english, 1, kEnTable);
    part(ex.equivalents, 2, kEnTable);
    const std::string volume_cond = scope_condition(scope, params);
    const std::string folder_cond = folder_condition(scope, params);
    const int nq = params.text(sqlite::norm_match_text(query));
    const int nl = params.integer(limit);
    const int no = params.integer(offset);
    const std::string order = fmt::format(
        "{0}, CASE WHEN norm_stem = ?{1} THEN 0 WHEN instr(norm_stem, ?{1}) > 0 THEN 1 ELSE 2 END ASC, src ASC, "
        "volume_uuid ASC, rel_path ASC",
        order_term, nq);
    const std::string sql = fmt::format(
        "WITH hits(rowid, src) AS ({}), merged(rowid, src) AS (SELECT rowid, MIN(src) FROM hits GROUP BY rowid), "
        "ranked AS (SELECT m.src AS src, a.*, {} AS norm_stem FROM merged m JOIN assets a ON a.rowid = m.rowid "
        "WHERE {} AND {}) SELECT {} FROM ranked ORDER BY {} LIMIT ?{} OFFSET ?{}",
        hits, kStemSql, volume_cond, folder_cond,
        "volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms,\n"
        "                          duration_sec, sample_rate, channels, bit_depth, codec,\n"
        "                          description, description_zh, category, cat_id, has_bwf, abs_path, meta_keywords",
        order, nl, no);

    std::lock_guard lock(mu_);
    auto st = QC_TRY(conn_.prepare(sql));
    QC_CHECK(params.bind(st));
    return sqlite::read_assets(st);
}

Result<std::vector<AssetFile>> SqliteRepository::search(std::string_view query, std::uint32_t limit,
                                                        std::uint32_t offset) {
    return search_impl(query, limit, offset, std::nullopt);
}

Result<std::vector<AssetFile>> SqliteRepository::search_in(std::string_view query, std::uint32_t limit,
                                                           std::uint32_t offset,
                                                           const std::optional<SearchScope>& scope) {
    return search_impl(query, limit, offset, scope);
}

Result<std::vector<AssetFile>> SqliteRepository::search_in_sorted(std::string_view query, std::uint32_t limit,
                                                                  std::uint32_t offset,
                                                                  const std::optional<SearchScope>& scope,
                                                                  const std::optional<SearchSort>& sort) {
    if (sort)
        if (auto term = sort->order_sql()) return search_ranked_impl(query, limit, offset, scope, *term);
    return search_impl(query, limit, offset, scope);
}

}  // namespace quarn_core
