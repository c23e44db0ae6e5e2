// Catalogue search over a generated library of 200,000 assets (English names and
// descriptions, a quarter with Chinese descriptions), each query beside the bare FTS5 MATCH
// of its own expression on the same database. The catalogue is generated once into a temp
// folder and removed at exit. Prints the ratio search / raw MATCH after the runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "quarn_core/cjk.hpp"
#include "bench_support.hpp"
#include "quarn_core/sqlite_repository.hpp"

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
const std::vector<std::string> kZhWords{"雷声", "木门", "爆炸", "雨声", "风声", "脚步声", "枪声", "汽车",
                                        "引擎", "人群", "水花", "火焰", "鸟叫", "狗叫", "玻璃", "金属",
                                        "撞击", "摩擦", "远处", "近处", "夜晚", "城市", "森林", "海浪"};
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
            if (rng() % 4 == 0) a.description_zh = pick(kZhWords) + pick(kZhWords) + "，" + pick(kZhWords);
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
    const char* raw_table;  // the table the query's own expression is searched in first
};
const QueryCase kCases[] = {
    {"english", "door slam", "assets_fts"},
    {"chinese", "雷声", "assets_fts_zh"},
    {"prefix", "expl*", "assets_fts"},
};

void BM_Relevance(benchmark::State& state, const QueryCase& c) {
    auto& repo = *catalogue().repo;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto r = repo.search(c.query, kPage, 0);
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
        auto r = repo.search_in_sorted(c.query, kPage, 0, std::nullopt, sort);
        if (!r) state.SkipWithError(r.error().display().c_str());
        hits = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

// Building the expressions alone: for a Chinese query this is the probe of the Chinese table.
void BM_Expressions(benchmark::State& state, const QueryCase& c) {
    auto& repo = *catalogue().repo;
    for (auto _ : state) benchmark::DoNotOptimize(repo.search_match_exprs(c.query, std::nullopt));
}

// The bare MATCH of the query's own expression, best bm25 first, one page of row ids.
void BM_RawMatch(benchmark::State& state, const QueryCase& c) {
    auto& repo = *catalogue().repo;
    const std::string expr = *quarn_core::cjk::build_match_query(c.query);
    const std::string sql =
        fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY bm25({0}) LIMIT ?2", c.raw_table);
    std::size_t hits = 0;
    for (auto _ : state) {
        auto n = repo.with_connection([&](quarn_core::sqlite::Connection& conn) -> quarn_core::Result<std::size_t> {
            auto st = conn.prepare(sql);
            if (!st) return std::unexpected(st.error());
            st->bind(1, expr).bind(2, static_cast<std::int64_t>(kPage));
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

// Keeps each run's time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        std::printf("\nsearch time / raw FTS5 MATCH time (same expression, same database, %d assets)\n", kAssets);
        for (const QueryCase& c : kCases) {
            auto at = [&](const char* kind) {
                auto it = times_.find(fmt::format("{}/{}", kind, c.label));
                return it == times_.end() ? 0.0 : it->second;
            };
            const double raw = at("RawMatch");
            if (raw <= 0) continue;
            std::printf("  %-8s %-10s relevance %6.2fx   sorted %6.2fx\n", c.label, c.query, at("Relevance") / raw,
                        at("Sorted") / raw);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto started = std::chrono::steady_clock::now();
    catalogue();
    std::printf("generated %d assets in %.1f s\n", kAssets,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    for (const QueryCase& c : kCases) {
        benchmark::RegisterBenchmark(fmt::format("Relevance/{}", c.label).c_str(), BM_Relevance, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("Sorted/{}", c.label).c_str(), BM_Sorted, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("RawMatch/{}", c.label).c_str(), BM_RawMatch, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(fmt::format("Expressions/{}", c.label).c_str(), BM_Expressions, c)
            ->Unit(benchmark::kMicrosecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    Catalogue& cat = catalogue();
    cat.remove();
    return 0;
}
