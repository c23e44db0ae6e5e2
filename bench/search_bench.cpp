// Catalogue search over a generated library of 200,000 assets (English names and
// descriptions, a third with Chinese descriptions, so that about one asset in ten holds
// "雨"). Each query runs beside the bare FTS5 statements it has to run on the same database:
// the Chinese probe (existence only), and each of its expressions as a MATCH ordered by bm25
// with the search's own row limit, reading row ids. The catalogue is generated once into a
// temp folder and removed at exit. After the runs it prints, per query, the time of each
// bare statement, their sum, and the search's time as a ratio to that sum. On a busy machine
// run with --benchmark_repetitions=N: the breakdown takes each benchmark's fastest repetition.
//
// Hostile/*: pasted queries (hundreds of thousands of words, a word of 200 MB) searched in an
// empty catalogue, by the relevance search, the sorted search and the UCS listing, beside a
// typed word (Hostile/typed/*). Counters: the bytes of MATCH expressions the search builds,
// SQLite's peak memory during the runs and the process's peak resident size. A filter that
// starts with "Hostile" skips the generated catalogue, so that `/usr/bin/time -v` of a run of
// one case shows that case's own peak:
//   build/release/bench/search_bench --benchmark_filter='Hostile/words-1M/relevance'
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "quarn_core/cjk.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/utf8.hpp"

namespace {

using quarn_core::AssetFile;
using quarn_core::SqliteRepository;

constexpr int kAssets = 200000;
constexpr std::uint32_t kPage = 100;

const std::vector<std::string> kWords{
    "door",   "slam",   "glass",   "metal",  "wood",    "thunder", "rain",    "wind",    "explosion", "gun",
    "shot",   "car",    "engine",  "pass",   "crowd",   "water",   "splash",  "fire",    "crackle",   "bird",
    "dog",    "bark",   "whoosh",  "impact", "hit",     "creak",   "footstep", "gravel", "snow",      "ice",
    "crash",  "debris", "servo",   "motor",  "laser",   "magic",   "swish",   "cloth",   "paper",     "tear",
    "bubble", "drip",   "stream",  "river",  "ocean",   "wave",    "storm",   "rumble",  "distant",   "close",
    "heavy",  "light",  "big",     "small",  "exterior", "interior", "night",  "day",     "city",      "forest"};
const std::vector<std::string> kZhWords{"雷声", "木门", "爆炸", "雨声", "风声", "脚步声", "枪声", "汽车", "引擎",
                                        "人群", "水花", "火焰", "鸟叫", "狗叫", "玻璃", "金属", "撞击", "摩擦",
                                        "远处", "近处", "夜晚", "城市", "森林", "海浪", "大雨", "雨滴"};
const std::vector<std::string> kCategories{"DOORS", "WEATHER", "EXPLOSIONS", "GUNS", "VEHICLES", "CROWDS",
                                           "WATER", "FIRE", "ANIMALS", "FOLEY"};

using corvane_bench::Catalogue;

Catalogue& catalogue() {
    static Catalogue cat = [] {
        Catalogue c("search-bench");

        std::mt19937 rng(20240611);
        auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
        auto title = [](std::string w) {
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
            return w;
        };
        std::vector<AssetFile> batch;
        for (int i = 0; i < kAssets; ++i) {
            AssetFile a;
            const std::string name = fmt::format("{}_{}_{}_{:02}", title(pick(kWords)), title(pick(kWords)),
                                                 title(pick(kWords)), i % 100);
            a.file_name = name + ".wav";
            a.ext = "wav";
            a.id = {fmt::format("VOL-{}", i % 3), fmt::format("Library{}/{}/{}", i % 17, pick(kCategories), a.file_name)};
            std::string desc;
            for (int w = 0, n = 4 + static_cast<int>(rng() % 5); w < n; ++w) {
                if (w) desc += ' ';
                desc += pick(kWords);
            }
            a.description = desc;
            if (rng() % 3 == 0) a.description_zh = pick(kZhWords) + pick(kZhWords) + "，" + pick(kZhWords);
            a.category = pick(kCategories);
            a.size_bytes = 1000 + static_cast<std::int64_t>(rng() % 1000000);
            a.duration_sec = 0.1 + (rng() % 6000) / 100.0;
            a.abs_path = "/media/" + a.id.rel_path;
            batch.push_back(std::move(a));
            if (batch.size() == 5000) {
                if (!c.repo->upsert_assets(batch)) std::abort();
                batch.clear();
            }
        }
        if (!batch.empty() && !c.repo->upsert_assets(batch)) std::abort();
        (void)c.repo->with_connection([](quarn_core::sqlite::Connection& conn) {
            return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        });
        return c;
    }();
    return cat;
}

struct QueryCase {
    const char* label;
    const char* query;
    std::optional<quarn_core::SearchScope> scope;
};
const QueryCase kCases[] = {
    {"english", "door slam", std::nullopt},
    {"chinese", "雷声", std::nullopt},
    {"chinese-rain", "雨", std::nullopt},
    {"prefix", "expl*", std::nullopt},
    // As the front end asks: within the online volumes (here all of them).
    {"chinese-online", "雷声", quarn_core::SearchScope{"", std::nullopt, std::vector<std::string>{"VOL-0", "VOL-1", "VOL-2"}}},
};

// One bare statement a search has to run: a MATCH of one expression in one table.
struct BareStatement {
    std::string name;  // probe, zh, en, equiv
    std::string sql;
    std::string expr;
    std::int64_t limit;
};

constexpr const char* kZhRankedSql =
    "SELECT rowid FROM assets_fts_zh WHERE assets_fts_zh MATCH ?1 ORDER BY bm25(assets_fts_zh, 5.0, 1.0, 2.0) "
    "LIMIT ?2";
constexpr const char* kEnRankedSql =
    "SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1 ORDER BY bm25(assets_fts) LIMIT ?2";

// The statements the relevance search of a query runs (offset 0): the probe of a query with
// Chinese characters, then each present expression with its row limit.
std::vector<BareStatement> bare_statements(const QueryCase& c) {
    std::vector<BareStatement> out;
    const std::string_view q = c.query;
    if (quarn_core::cjk::contains_cjk(q)) {
        std::string cjk_only;
        for (std::size_t pos = 0; pos < q.size();) {
            const std::size_t start = pos;
            if (quarn_core::cjk::is_cjk(quarn_core::utf8::next(q, pos)))
                cjk_only.append(q.substr(start, pos - start));
            else
                cjk_only.push_back(' ');
        }
        if (auto p = quarn_core::cjk::build_match_query(cjk_only))
            out.push_back({"probe", "SELECT rowid FROM assets_fts_zh WHERE assets_fts_zh MATCH ?1 LIMIT ?2", *p, 1});
    }
    const auto ex = catalogue().repo->search_match_exprs(q, c.scope);
    if (ex.chinese) out.push_back({"zh", kZhRankedSql, *ex.chinese, 2 * kPage});
    if (ex.english) out.push_back({"en", kEnRankedSql, *ex.english, kPage});
    if (ex.equivalents) out.push_back({"equiv", kEnRankedSql, *ex.equivalents, kPage});
    return out;
}

void BM_Relevance(benchmark::State& state, const QueryCase& c) {
    auto& repo = *catalogue().repo;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto r = repo.search_in(c.query, kPage, 0, c.scope);
        if (!r) state.SkipWithError(r.error().display().c_str());
        hits = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_Sorted(benchmark::State& state, const QueryCase& c) {
    auto& repo = *catalogue().repo;
    const quarn_core::SearchSort sort{"name", false};
    std::size_t hits = 0;
    for (auto _ : state) {
        auto r = repo.search_in_sorted(c.query, kPage, 0, c.scope, sort);
        if (!r) state.SkipWithError(r.error().display().c_str());
        hits = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

// Building the expressions alone: for a Chinese query this is the probe of the Chinese table.
void BM_Expressions(benchmark::State& state, const QueryCase& c) {
    auto& repo = *catalogue().repo;
    for (auto _ : state) benchmark::DoNotOptimize(repo.search_match_exprs(c.query, c.scope));
}

void BM_Bare(benchmark::State& state, const BareStatement& b) {
    auto& repo = *catalogue().repo;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto n = repo.with_connection([&](quarn_core::sqlite::Connection& conn) -> quarn_core::Result<std::size_t> {
            auto st = conn.prepare(b.sql);
            if (!st) return std::unexpected(st.error());
            st->bind(1, b.expr).bind(2, b.limit);
            std::size_t rows = 0;
            for (;;) {
                auto more = st->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                benchmark::DoNotOptimize(sqlite3_column_int64(st->raw(), 0));
                ++rows;
            }
            return rows;
        });
        if (!n) state.SkipWithError(n.error().display().c_str());
        hits = n ? *n : 0;
    }
    state.counters["hits"] = static_cast<double>(hits);
}

// ------------------------------------------------------------------ hostile queries

Catalogue& empty_catalogue() {
    static Catalogue cat("search-bench-hostile");
    return cat;
}

struct HostileCase {
    const char* label;
    std::string (*make)();
};
std::string repeated(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}
const HostileCase kHostile[] = {
    {"typed", [] { return std::string("a"); }},  // the baseline: what the hostile ones repeat
    {"words-100k", [] { return repeated("a ", 100000); }},
    {"words-1M", [] { return repeated("a ", 1000000); }},
    {"distinct-100k",
     [] {
         std::string out;
         for (int i = 0; i < 100000; ++i) out += fmt::format("w{} ", i);
         return out;
     }},
    {"word-200MB", [] { return std::string(200u << 20, 'a'); }},
    {"chinese-100k", [] { return repeated("雷声 ", 100000); }},
};
enum class HostileOp { Relevance, Sorted, Ucs };

void BM_Hostile(benchmark::State& state, const HostileCase& c, HostileOp op) {
    auto& repo = *empty_catalogue().repo;
    const std::optional<std::string> pasted = c.make();  // as the listing takes it
    const std::string& query = *pasted;
    std::size_t expr_bytes = 0;
    {
        const auto ex = repo.search_match_exprs(query, std::nullopt);
        for (const auto& e : {ex.chinese, ex.english, ex.equivalents}) expr_bytes += e ? e->size() : 0;
    }
    sqlite3_memory_highwater(1);
    for (auto _ : state) {
        quarn_core::Result<std::vector<AssetFile>> r;
        switch (op) {
            case HostileOp::Relevance: r = repo.search_in(query, kPage, 0, std::nullopt); break;
            case HostileOp::Sorted:
                r = repo.search_in_sorted(query, kPage, 0, std::nullopt, quarn_core::SearchSort{"name", false});
                break;
            case HostileOp::Ucs:
                r = repo.list_assets_by_ucs("__UNCLASSIFIED__", kPage, 0, std::nullopt, std::nullopt, pasted);
                break;
        }
        if (!r) state.SkipWithError(r.error().display().c_str());
        benchmark::DoNotOptimize(r);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["query_MB"] = static_cast<double>(query.size()) / (1 << 20);
    state.counters["expr_bytes"] = static_cast<double>(expr_bytes);
    state.counters["sqlite_peak_MB"] = static_cast<double>(sqlite3_memory_highwater(0)) / (1 << 20);
    state.counters["max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

// Keeps each run's time so the breakdown can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto [it, added] = times_.emplace(r.run_name.str(), r.GetAdjustedRealTime());
            if (!added) it->second = std::min(it->second, r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_breakdown(const std::vector<std::vector<BareStatement>>& bare) const {
        std::printf("\nper query (%d assets, page %u): bare statements it must run, their sum, and the search\n",
                    kAssets, kPage);
        for (std::size_t i = 0; i < std::size(kCases); ++i) {
            const QueryCase& c = kCases[i];
            auto at = [&](const std::string& name) {
                auto it = times_.find(name);
                return it == times_.end() ? 0.0 : it->second;
            };
            double sum = 0;
            std::string parts;
            for (const BareStatement& b : bare[i]) {
                const double t = at(fmt::format("Bare/{}/{}", c.label, b.name));
                sum += t;
                parts += fmt::format(" {} {:.0f}", b.name, t);
            }
            if (sum <= 0) continue;
            const double relevance = at(fmt::format("Relevance/{}", c.label));
            const double sorted = at(fmt::format("Sorted/{}", c.label));
            std::printf("  %-15s %-10s bare (us):%s = %.0f | relevance %.0f us = %.2fx | sorted %.0f us = %.2fx\n",
                        c.label, c.query, parts.c_str(), sum, relevance, relevance / sum, sorted, sorted / sum);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    for (const HostileCase& c : kHostile)
        for (auto [name, op] : {std::pair{"relevance", HostileOp::Relevance}, std::pair{"sorted", HostileOp::Sorted},
                                std::pair{"ucs", HostileOp::Ucs}})
            benchmark::RegisterBenchmark(fmt::format("Hostile/{}/{}", c.label, name).c_str(), BM_Hostile, c, op)
                ->Unit(benchmark::kMillisecond);
    const std::string filter = benchmark::GetBenchmarkFilter();
    const bool hostile_only = std::string_view(filter).substr(filter.starts_with('^') ? 1 : 0).starts_with("Hostile");
    std::vector<std::vector<BareStatement>> bare;
    if (!hostile_only) {
        const auto started = std::chrono::steady_clock::now();
        catalogue();
        std::printf("generated %d assets in %.1f s\n", kAssets,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    for (const QueryCase& c : hostile_only ? std::span<const QueryCase>{} : std::span<const QueryCase>{kCases}) {
        bare.push_back(bare_statements(c));
        benchmark::RegisterBenchmark(fmt::format("Relevance/{}", c.label).c_str(), BM_Relevance, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("Sorted/{}", c.label).c_str(), BM_Sorted, c)
            ->Unit(benchmark::kMicrosecond);
        for (const BareStatement& b : bare.back())
            benchmark::RegisterBenchmark(fmt::format("Bare/{}/{}", c.label, b.name).c_str(), BM_Bare, b)
                ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("Expressions/{}", c.label).c_str(), BM_Expressions, c)
            ->Unit(benchmark::kMicrosecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!hostile_only) reporter.print_breakdown(bare);
    benchmark::Shutdown();
    if (!hostile_only) catalogue().remove();
    empty_catalogue().remove();
    return 0;
}
