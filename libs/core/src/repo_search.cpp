// Text search over the two full-text tables: a Chinese query is tried against the table of
// single-character tokens, its English phrases and equivalents against the English table;
// hits are merged by asset and ranked by how closely the file name equals the query.
#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <unordered_map>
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
// Relevance of a hit, best (lowest) first; equal scores go by volume id, then path.
constexpr std::string_view kZhRank = "bm25(assets_fts_zh, 5.0, 1.0, 2.0)";
constexpr std::string_view kEnRank = "bm25(assets_fts)";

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

// The same scope as scope_condition and folder_condition together, written so that the
// key index (volume_uuid, rel_path) serves it as ranges: a folder is the range from the
// folder itself up to its "0" bound, less what sorts between the folder and its "/" bound.
std::string indexed_scope_condition(const std::optional<SearchScope>& scope, Params& params) {
    std::vector<std::string> terms;
    if (scope && scope->volumes) {
        if (scope->volumes->empty()) return "0";
        std::string ph;
        for (const std::string& id : *scope->volumes) ph += fmt::format("{}?{}", ph.empty() ? "" : ", ", params.text(id));
        terms.push_back(fmt::format("a.volume_uuid IN ({})", ph));
    } else if (scope && scope->volume) {
        terms.push_back(fmt::format("a.volume_uuid = ?{}", params.text(*scope->volume)));
    }
    const std::string_view folder = scope ? strip_slashes(scope->folder) : std::string_view{};
    if (!folder.empty()) {
        const sqlite::FolderBounds b = sqlite::folder_bounds(folder);
        const int exact = params.text(std::string(folder));
        const int lo = params.text(b.lo);
        const int hi = params.text(b.hi);
        // Without a volume test the folder stays off the path index (the unary plus): from
        // there every row of the folder would be read and sorted before the first one came,
        // where the walk in key order can stop early.
        const std::string_view col = terms.empty() ? "+a.rel_path" : "a.rel_path";
        terms.push_back(fmt::format("{3} >= ?{0} AND {3} < ?{2} AND ({3} = ?{0} OR {3} >= ?{1})", exact, lo, hi, col));
    }
    if (terms.empty()) return "1";
    std::string out;
    for (const std::string& t : terms) out += (out.empty() ? "" : " AND ") + t;
    return out;
}

// SQL twin of sqlite::norm_asset_stem. Unlike it, the extension is matched case-sensitively,
// lower() folds ASCII only and the name is not trimmed.
constexpr std::string_view kStemSql =
    "lower(replace(replace(replace(replace(CASE WHEN a.ext <> '' AND substr(a.file_name, -(length(a.ext)+1)) = "
    "'.' || a.ext THEN substr(a.file_name, 1, length(a.file_name)-length(a.ext)-1) ELSE a.file_name END, '-', ''), "
    "'_', ''), ' ', ''), '.', ''))";

// Whether a search scope can leave any asset out.
bool scope_filters(const std::optional<SearchScope>& scope) {
    return scope && (scope->volumes || scope->volume || !strip_slashes(scope->folder).empty());
}

// One match of a full-text query, before its asset row is read.
struct Scored {
    double score;
    std::int64_t rowid;
};
constexpr auto kBetter = [](const Scored& x, const Scored& y) { return x.score < y.score; };

// The best `keep` matches of a growing list, ties with the last of them included. Keeps the
// list short while a query streams its matches, since nothing scored worse than the current
// `keep`-th best can reach the page.
class BestScores {
public:
    explicit BestScores(std::uint32_t keep) : keep_(keep), shrink_at_(2 * static_cast<std::size_t>(keep) + 64) {}

    void add(Scored s) {
        if (bound_ && s.score > *bound_) {
            dropped_ = true;
            return;
        }
        all_.push_back(s);
        if (all_.size() >= shrink_at_) shrink();
    }
    std::vector<Scored>& items() { return all_; }
    // Whether a match was left out for scoring worse than the bound.
    bool dropped() const { return dropped_; }

private:
    void shrink() {
        auto nth = all_.begin() + (keep_ - 1);
        std::nth_element(all_.begin(), nth, all_.end(), kBetter);
        bound_ = nth->score;
        const std::size_t before = all_.size();
        std::erase_if(all_, [&](const Scored& s) { return s.score > *bound_; });
        dropped_ = dropped_ || all_.size() < before;
        // Ties with the bound may keep the list long; grow the threshold so that the work
        // stays linear in the number of matches.
        shrink_at_ = std::max(shrink_at_, 2 * all_.size());
    }

    std::size_t keep_;
    std::size_t shrink_at_;
    std::optional<double> bound_;
    bool dropped_ = false;
    std::vector<Scored> all_;
};

// A match whose asset row is in scope, with its key.
struct Found {
    double score;
    std::int64_t rowid;
    StableId id;
};

// Row ids read per statement when a query reads its candidates' rows: ?1 to ?kRowBatch.
constexpr std::size_t kRowBatch = 128;

std::string row_id_list(Params& params) {
    std::string ids;
    for (std::size_t i = 0; i < kRowBatch; ++i) ids += fmt::format("{}?{}", i ? ", " : "", params.null());
    return ids;
}

// Binds the row ids of `items` to ?1 .. ?kRowBatch, NULL where the batch is shorter.
template <typename Range, typename RowId>
void bind_row_ids(sqlite::Statement& st, const Range& items, RowId row_id) {
    int idx = 1;
    for (const auto& item : items) st.bind(idx++, row_id(item));
    for (; idx <= static_cast<int>(kRowBatch); ++idx) st.bind(idx, nullptr);
}

// Reads the keys of `candidates` with `keys` (row id, volume, path of the in-scope rows among
// a batch of row ids) and appends the rows found, in the order of `candidates`.
Status read_keys(sqlite::Statement& keys, std::span<const Scored> candidates, std::vector<Found>& out) {
    std::unordered_map<std::int64_t, StableId> got;
    for (std::size_t from = 0; from < candidates.size(); from += kRowBatch) {
        const auto part = candidates.subspan(from, std::min(kRowBatch, candidates.size() - from));
        bind_row_ids(keys, part, [](const Scored& c) { return c.rowid; });
        got.clear();
        while (QC_TRY(keys.step()))
            got.emplace(QC_TRY(keys.get_i64(0)), StableId{QC_TRY(keys.get_text(1)), QC_TRY(keys.get_text(2))});
        sqlite3_reset(keys.raw());
        for (const Scored& c : part)
            if (auto it = got.find(c.rowid); it != got.end()) out.push_back({c.score, c.rowid, std::move(it->second)});
    }
    return {};
}

// Reading one row at random costs about as much as stepping this many entries of the key
// index in order.
constexpr std::size_t kIndexStepsPerRowRead = 32;
// Below this many rows a group of equal scores is simply read.
constexpr std::size_t kLargeGroup = 256;

// The first `need` in-scope rows of `group` (equal scores) in key order, taken by walking the
// key index in order; nothing when that would step more than `budget` entries. A large group
// of which only a few rows reach the page is found this way without reading all its rows.
Result<std::optional<std::vector<Found>>> first_by_key(sqlite::Connection& conn, std::span<const Scored> group,
                                                       std::size_t need, std::size_t budget,
                                                       const std::optional<SearchScope>& scope) {
    Params params;
    const std::string cond = indexed_scope_condition(scope, params);
    auto st = QC_TRY(conn.prepare(fmt::format(
        "SELECT a.rowid, a.volume_uuid, a.rel_path FROM assets a WHERE {} ORDER BY a.volume_uuid, a.rel_path", cond)));
    QC_CHECK(params.bind(st));
    std::unordered_set<std::int64_t> members;
    for (const Scored& c : group) members.insert(c.rowid);
    const double score = group.front().score;
    std::vector<Found> out;
    for (std::size_t steps = 0; out.size() < need && QC_TRY(st.step());) {
        if (++steps > budget) return std::optional<std::vector<Found>>{};
        const std::int64_t rowid = QC_TRY(st.get_i64(0));
        if (members.contains(rowid)) out.push_back({score, rowid, StableId{QC_TRY(st.get_text(1)), QC_TRY(st.get_text(2))}});
    }
    return std::optional<std::vector<Found>>{std::move(out)};
}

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

SearchExprs SqliteRepository::search_match_exprs(std::string_view typed, const std::optional<SearchScope>& scope) {
    SearchExprs ex;
    // Everything below, the dictionary's phrases included, reads only what the bounds keep.
    const std::string bounded = cjk::bound_query(typed);
    const std::string_view query = bounded;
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
        // Only whether a row exists counts, so the first one found will do: no ranking.
        Params params;
        params.text(*probe);
        const std::string volume_cond = scope_condition(scope, params);
        const std::string folder_cond = folder_condition(scope, params);
        const std::string sql = fmt::format(
            "SELECT 1 FROM {0} JOIN assets a ON a.rowid = {0}.rowid WHERE {0} MATCH ?1 AND {1} AND {2} LIMIT 1",
            kZhTable, volume_cond, folder_cond);
        std::lock_guard lock(mu_);
        if (auto st = conn_.prepare(sql); st && params.bind(*st)) {
            auto row = st->step();
            chinese_hit = row && *row;
        }
    }

    ex.english = e;
    if (!chinese_hit || translate::query_has_search_synonym(query)) {
        const std::vector<std::string> phrases = cjk::bound_terms(translate::zh_to_en_phrases(query));
        if (!phrases.empty()) ex.english = prefix_phrases(phrases, " AND ");
    }
    if (auto values = translate::query_equiv_group(query)) ex.equivalents = prefix_phrases(*values, " OR ");
    return ex;
}

Result<std::vector<AssetFile>> SqliteRepository::query_fts_scoped(std::string_view table, std::string_view rank,
                                                                  std::string_view match, std::uint32_t limit,
                                                                  const std::optional<SearchScope>& scope) {
    if (limit == 0) return std::vector<AssetFile>{};
    // Ranking in the database would join every match to its asset row and sort whole rows.
    // Instead the matches are scored from the full-text table alone; then, best scores first,
    // the keys of the candidates are read until the page is full (ties at its end included),
    // and whole rows only for the page. The answer is that of
    // ORDER BY rank, volume_uuid, rel_path LIMIT limit.
    Params params;
    params.text(std::string(match));
    const std::string scan_sql = fmt::format("SELECT rowid, {1} FROM {0} WHERE {0} MATCH ?1", table, rank);
    Params key_params;
    const std::string ids = row_id_list(key_params);
    const std::string volume_cond = scope_condition(scope, key_params);
    const std::string folder_cond = folder_condition(scope, key_params);
    // NOT INDEXED: the row ids decide; a volume list must not turn this into an index scan.
    const std::string key_sql = fmt::format(
        "SELECT a.rowid, a.volume_uuid, a.rel_path FROM assets a NOT INDEXED WHERE a.rowid IN ({}) AND {} AND {}",
        ids, volume_cond, folder_cond);
    const std::string row_sql = fmt::format(
        "SELECT a.volume_uuid, a.rel_path, a.file_name, a.ext, a.size_bytes, a.mtime_ms,\n"
        "                    a.duration_sec, a.sample_rate, a.channels, a.bit_depth, a.codec,\n"
        "                    a.description, a.description_zh, a.category, a.cat_id, a.has_bwf, a.abs_path\n"
        "             FROM assets a WHERE a.rowid IN ({})",
        ids);

    std::lock_guard lock(mu_);
    // One read transaction over all statements: one snapshot, and no lock taken per statement.
    auto tx = QC_TRY(sqlite::Transaction::read(conn_));
    auto keys = QC_TRY(conn_.prepare(key_sql));
    QC_CHECK(key_params.bind(keys));
    std::vector<Found> found;
    // Out of scope a row may be passed over, so a filtering scope keeps every match. A match
    // whose asset row is gone (a store damaged outside the program) takes a place among the
    // best without reaching the page: when that leaves the page short of matches that were
    // dropped, every match is scored again and kept.
    for (std::uint32_t keep = scope_filters(scope) ? kU32Max : limit;; keep = kU32Max) {
        found.clear();
        BestScores best(keep);
        {
            auto scan = QC_TRY(conn_.prepare(scan_sql));
            QC_CHECK(params.bind(scan));
            while (QC_TRY(scan.step())) best.add({QC_TRY(scan.get_f64(1)), QC_TRY(scan.get_i64(0))});
        }
        std::vector<Scored>& heap = best.items();
        auto worse_first = [](const Scored& x, const Scored& y) { return kBetter(y, x); };
        std::make_heap(heap.begin(), heap.end(), worse_first);

        // Whole groups of equal scores are taken, best first; their keys are read in batches
        // (`pending`) once there are enough to fill what the page still needs.
        std::vector<Scored> pending, group;
        while (!heap.empty() && found.size() < limit) {
            group.clear();
            const double score = heap.front().score;
            while (!heap.empty() && heap.front().score == score) {
                std::pop_heap(heap.begin(), heap.end(), worse_first);
                group.push_back(heap.back());
                heap.pop_back();
            }
            if (group.size() >= kLargeGroup && group.size() > limit - found.size()) {
                QC_CHECK(read_keys(keys, pending, found));
                pending.clear();
                if (found.size() >= limit) break;
                const std::size_t need = limit - found.size();
                if (group.size() > need) {
                    auto first = QC_TRY(first_by_key(conn_, group, need, kIndexStepsPerRowRead * group.size(), scope));
                    if (first) {
                        found.insert(found.end(), std::make_move_iterator(first->begin()),
                                     std::make_move_iterator(first->end()));
                        continue;
                    }
                }
            }
            pending.insert(pending.end(), group.begin(), group.end());
            if (pending.size() >= limit - found.size()) {
                QC_CHECK(read_keys(keys, pending, found));
                pending.clear();
            }
        }
        QC_CHECK(read_keys(keys, pending, found));
        if (found.size() >= limit || !best.dropped()) break;
    }
    std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) {
        if (x.score != y.score) return x.score < y.score;
        if (x.id.volume_uuid != y.id.volume_uuid) return x.id.volume_uuid < y.id.volume_uuid;
        return x.id.rel_path < y.id.rel_path;
    });
    if (found.size() > limit) found.resize(limit);

    std::vector<std::optional<AssetFile>> slots(found.size());
    {
        std::unordered_map<StableId, std::size_t> slot_of;
        for (std::size_t i = 0; i < found.size(); ++i) slot_of.emplace(found[i].id, i);
        auto rows = QC_TRY(conn_.prepare(row_sql));
        for (std::size_t from = 0; from < found.size(); from += kRowBatch) {
            const std::span<const Found> part(found.data() + from, std::min(kRowBatch, found.size() - from));
            bind_row_ids(rows, part, [](const Found& f) { return f.rowid; });
            while (QC_TRY(rows.step())) {
                AssetFile a = QC_TRY(sqlite::asset_from_row(rows));
                if (auto it = slot_of.find(a.id); it != slot_of.end()) slots[it->second] = std::move(a);
            }
            sqlite3_reset(rows.raw());
        }
    }
    QC_CHECK(tx.commit());
    std::vector<AssetFile> page;
    page.reserve(slots.size());
    for (auto& a : slots) {
        if (!a) return std::unexpected(Error::database("Query returned no rows"));
        page.push_back(std::move(*a));
    }
    return page;
}

Result<std::vector<AssetFile>> SqliteRepository::search_impl(std::string_view typed, std::uint32_t limit,
                                                             std::uint32_t offset,
                                                             const std::optional<SearchScope>& scope) {
    // The file-name ranking compares with the query as its expressions search it.
    const std::string query = cjk::bound_query(typed);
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
                   std::string_view rank, std::uint32_t rows) {
        if (!expr) return;
        auto found = query_fts_scoped(table, rank, *expr, rows, scope);
        if (!found) {
            if (!first_error) first_error = found.error();
            return;
        }
        any_answered = true;
        for (AssetFile& a : *found)
            if (seen.insert(a.id).second) merged.push_back({std::move(a), source});
    };
    run(ex.chinese, 0, kZhTable, kZhRank, saturating_add(n, limit));
    run(ex.english, 1, kEnTable, kEnRank, n);
    run(ex.equivalents, 2, kEnTable, kEnRank, n);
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

Result<std::vector<AssetFile>> SqliteRepository::search_ranked_impl(std::string_view typed, std::uint32_t limit,
                                                                    std::uint32_t offset,
                                                                    const std::optional<SearchScope>& scope,
                                                                    std::string_view order_term) {
    const std::string query = cjk::bound_query(typed);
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
