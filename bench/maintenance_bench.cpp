// Index maintenance beside bare baselines. The name index of a tree of 50,000 files (250
// folders of 200) beside a bare recursive lstat walk of the same tree; the health check of a
// catalogue of 200,000 assets on four volumes beside its eight count statements run bare on
// the same connection. Printed at the end from the fastest of five repetitions:
// build_name_index / bare walk (aim at most 1.3x) and health_check / eight counts (aim at
// most 1.5x).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "quarn_core/maintenance.hpp"

namespace {

namespace fs = std::filesystem;
namespace maintenance = quarn_core::maintenance;

// 250 folders of 200 files each give kFiles = 50,000 files.
constexpr int kFolders = 250;
constexpr int kPerFolder = 200;
constexpr int kFiles = kFolders * kPerFolder;
constexpr int kAssets = 200000;
constexpr int kVolumes = 4;
const char* const kWords[] = {"Rain", "Door", "Wood", "Creak", "Metal", "Impact", "Wind", "Gust"};

struct Tree {
    fs::path root;
    Tree() {
        // The process id keeps runs started at the same time apart. remove_all clears a tree that
        // an earlier process with the same id left behind.
        root = fs::temp_directory_path() / fmt::format("corvane-maint-bench-{}", ::getpid());
        fs::remove_all(root);
        for (int d = 0; d < kFolders; ++d) {
            // Folder d goes under the word d % 8 and is named by three digits, so d = 9 becomes
            // "Door/009". The word folders are directories too, so a walk that counts
            // non-directories still finds exactly 50,000.
            const fs::path folder = root / kWords[d % 8] / fmt::format("{:03}", d);
            fs::create_directories(folder);
            for (int i = 0; i < kPerFolder; ++i)
                std::ofstream(folder / fmt::format("{} {:04}.wav", kWords[i % 8], i)) << std::string(i % 13, 'x');
        }
    }
    // The error_code overload keeps a failed removal from throwing while static objects are
    // destroyed at exit.
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The tree is a function-local static. It is built on the first call, shared by the walk and the
// name-index benchmarks, and removed at exit.
Tree& tree() {
    static Tree t;
    return t;
}

// The bare baseline: every entry listed and lstat'ed by its full path, folders entered.
std::uint64_t bare_walk(const std::string& dir) {
    // Counts only non-directory entries. A folder it cannot open adds 0 rather than failing.
    std::uint64_t files = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Each entry is stat'ed by its full path rather than relative to the open directory, which
        // is the cost the baseline is meant to carry.
        const std::string full = dir + "/" + e->d_name;
        struct stat st {};
        // lstat does not follow symbolic links, so a link to a folder counts as a file and is
        // never entered. An entry that cannot be stat'ed is skipped.
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files += bare_walk(full);
        else
            ++files;
    }
    ::closedir(d);
    return files;
}

void BM_BareLstatWalk(benchmark::State& state) {
    const std::string root = tree().root.string();
    for (auto _ : state)
        if (bare_walk(root) != kFiles) state.SkipWithError("walk missed files");
}

void BM_BuildNameIndex(benchmark::State& state) {
    const fs::path root = tree().root;
    for (auto _ : state) {
        auto index = maintenance::build_name_index(root);
        benchmark::DoNotOptimize(index);
    }
}

// 200,000 assets on four volumes whose roots exist; a tenth without a description, some
// files held twice.
corvane_bench::Catalogue& catalogue() {
    // The catalogue is built once, on the first call, and shared by the health check and the bare
    // counts.
    static corvane_bench::Catalogue cat = [] {
        corvane_bench::Catalogue c("maint-bench");
        std::vector<quarn_core::AssetFile> batch;
        for (int i = 0; i < kAssets; ++i) {
            quarn_core::AssetFile a;
            // i % 4 spreads the assets evenly, 50,000 on each volume.
            const int v = i % kVolumes;
            // The name part depends only on (i / 8) % 8 and i / 3. For i = 0, 1 and 2 the file
            // name is "Rain 000000.wav" each time, while the first word and the i % 500 folder
            // differ, so their paths differ.
            a.id = {fmt::format("VOL-{}", v), fmt::format("{}/{:03}/{} {:06}.wav", kWords[i % 8], i % 500,
                                                        kWords[(i / 8) % 8], i / 3)};
            a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
            a.ext = "wav";
            // The size depends only on i / 3, so those same three assets also share a size of 1000
            // bytes. They form one group for the counts that group by file_name and size_bytes.
            a.size_bytes = 1000 + (i / 3) % 997;
            a.abs_path = (c.dir / fmt::format("v{}", v) / a.id.rel_path).string();
            // Every i divisible by 10 (0, 10, 20, ...) gets no description, a tenth of the
            // catalogue.
            if (i % 10) a.description = fmt::format("{} {} take {}", kWords[i % 8], kWords[(i / 8) % 8], i);
            batch.push_back(std::move(a));
            // 200,000 is a multiple of 10,000, so the last batch is sent inside the loop and
            // nothing is left over afterwards.
            if (batch.size() == 10000) {
                if (!c.repo->upsert_assets(batch)) std::abort();
                batch.clear();
            }
        }
        for (int v = 0; v < kVolumes; ++v) fs::create_directories(c.dir / fmt::format("v{}", v));
        return c;
    }();
    return cat;
}

constexpr std::uint64_t kSample = 100;

void BM_HealthCheck(benchmark::State& state) {
    auto& repo = *catalogue().repo;
    for (auto _ : state) {
        auto h = repo.health_check(kSample, std::nullopt, std::nullopt);
        // A total other than 200,000 marks the run as failed rather than timing a wrong result.
        if (!h || h->total_assets != kAssets) state.SkipWithError("health check failed");
        benchmark::DoNotOptimize(h);
    }
}

// The eight counts of the health check with the same scope, nothing else.
void BM_EightCountsBare(benchmark::State& state) {
    auto& repo = *catalogue().repo;
    std::vector<std::string> ids;
    for (int v = 0; v < kVolumes; ++v) ids.push_back(fmt::format("VOL-{}", v));
    // The scope lists all four volume ids, with its parameters numbered from 1. Its SQL is
    // appended after the constant 1 to form the WHERE condition of the scoped counts.
    const auto scope = quarn_core::sqlite::scope_clause(std::nullopt, ids, 1);
    const std::string cond = "1" + scope.sql;
    // The flag tells whether a statement carries the scope's parameters. The total row count and
    // the orphaned full-text rows are counted unscoped.
    const std::vector<std::pair<std::string, bool>> counts{
        {"SELECT COUNT(*) FROM assets WHERE " + cond, true},
        {"SELECT COUNT(*) FROM assets", false},
        {"SELECT COUNT(*) FROM assets_fts WHERE rowid NOT IN (SELECT rowid FROM assets)", false},
        {"SELECT COUNT(*) FROM (SELECT abs_path FROM assets WHERE abs_path IS NOT NULL AND abs_path <> '' AND " +
             cond + " GROUP BY abs_path HAVING COUNT(*) > 1)",
         true},
        {"SELECT COALESCE(SUM(c - 1), 0) FROM (SELECT COUNT(*) c FROM assets WHERE abs_path IS NOT NULL AND "
         "abs_path <> '' AND " +
             cond + " GROUP BY abs_path HAVING COUNT(*) > 1)",
         true},
        {"SELECT COUNT(*) FROM assets WHERE (description IS NULL OR TRIM(description)='') AND " + cond, true},
        {"SELECT COUNT(*) FROM (SELECT file_name FROM assets WHERE size_bytes > 0 AND " + cond +
             " GROUP BY file_name, size_bytes HAVING COUNT(*) > 1)",
         true},
        {"SELECT COALESCE(SUM(c), 0) FROM (SELECT COUNT(*) c FROM assets WHERE size_bytes > 0 AND " + cond +
             " GROUP BY file_name, size_bytes HAVING COUNT(*) > 1)",
         true},
    };
    for (auto _ : state) {
        // All eight statements are prepared and run on one connection within a single
        // with_connection call, and none of them is reused between rounds.
        const bool ok = repo.with_connection([&](quarn_core::sqlite::Connection& conn) {
            for (const auto& [sql, scoped] : counts) {
                auto st = conn.prepare(sql);
                if (!st) return false;
                if (scoped) st->bind_all(1, scope.params);
                // Each count yields one row. A failed step or no row at all makes the whole round
                // count as failed.
                if (!st->step().value_or(false)) return false;
                benchmark::DoNotOptimize(st->get_i64(0));
            }
            return true;
        });
        if (!ok) state.SkipWithError("count failed");
    }
}

// This is registered as the "min" statistic, so each benchmark also reports its fastest of the
// five repetitions under a name ending in _min.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Real time is measured, and each benchmark runs five repetitions, to which the min statistic is
// applied.
BENCHMARK(BM_BareLstatWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_BuildNameIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_EightCountsBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_HealthCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane_bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names must match what the library generates from Repetitions(5), UseRealTime() and the
    // "min" statistic. Otherwise print_ratio finds no rows.
    reporter.print_ratio("build_name_index / bare lstat walk", "BM_BuildNameIndex/repeats:5/real_time_min",
                         "BM_BareLstatWalk/repeats:5/real_time_min");
    reporter.print_ratio("health_check / eight counts bare", "BM_HealthCheck/repeats:5/real_time_min",
                         "BM_EightCountsBare/repeats:5/real_time_min");
    benchmark::Shutdown();
    return 0;
}
