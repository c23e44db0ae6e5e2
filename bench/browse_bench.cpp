// Browsing one volume of 200,000 assets in 2,000 folders (20 libraries of 100 folders of
// 100 files): the folder level of the catalogue tree at three depths, and pages of the
// listing sorted by name. A second, smaller volume sits beside it so the volume filter has
// work to do. The catalogue is generated once into a temp folder and removed at exit.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace {

using quarn_core::AssetFile;
using quarn_core::SqliteRepository;

constexpr int kLibraries = 20;
constexpr int kFoldersPerLibrary = 100;
constexpr int kFilesPerFolder = 100;
// 20 × 100 × 100 = 200,000 assets in volume BIG.
constexpr int kAssets = kLibraries * kFoldersPerLibrary * kFilesPerFolder;
constexpr int kOtherAssets = 20000;
// Every listing benchmark asks for pages of 100 rows.
constexpr std::uint32_t kPage = 100;

// Each name is three of these 24 words plus a three-digit number, so names repeat across folders
// and the name sort has real work to do.
const std::vector<std::string> kWords{"Door", "Slam", "Glass", "Metal", "Wood", "Thunder", "Rain", "Wind",
                                      "Explosion", "Gun", "Car", "Engine", "Crowd", "Water", "Fire", "Bird",
                                      "Whoosh", "Impact", "Creak", "Footstep", "Snow", "Ice", "Laser", "Cloth"};

using corvane_bench::Catalogue;

// The function-local static builds the catalogue on first use and removes its folder when the
// Catalogue is destroyed at exit.
Catalogue& catalogue() {
    static Catalogue cat = [] {
        Catalogue c("browse-bench");

        // A fixed seed gives every run the same names, sizes and durations.
        std::mt19937 rng(20240612);
        auto pick = [&] { return kWords[rng() % kWords.size()]; };
        std::vector<AssetFile> batch;
        auto flush = [&] {
            // Aborts on failure, since benchmarks over a partial catalogue would measure the wrong
            // thing.
            if (!c.repo->upsert_assets(batch)) std::abort();
            batch.clear();
        };
        auto add = [&](std::string volume, std::string folder, int i) {
            AssetFile a;
            a.file_name = fmt::format("{} {} {} {:03}.wav", pick(), pick(), pick(), i % 1000);
            a.ext = "wav";
            a.id = {std::move(volume), folder + "/" + a.file_name};
            // Sizes span 1,000 to 1,000,999 bytes; rng() % 6000 / 100.0 + 0.1 gives durations from
            // 0.1 to 60.09 seconds.
            a.size_bytes = 1000 + static_cast<std::int64_t>(rng() % 1000000);
            a.duration_sec = 0.1 + (rng() % 6000) / 100.0;
            // For example "/Volumes/BIG/Library 00/Folder 000/Door Rain Wind 000.wav".
            a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
            batch.push_back(std::move(a));
            if (batch.size() == 5000) flush();
        };
        for (int lib = 0; lib < kLibraries; ++lib)
            for (int f = 0; f < kFoldersPerLibrary; ++f)
                for (int i = 0; i < kFilesPerFolder; ++i)
                    add("BIG", fmt::format("Library {:02}/Folder {:03}", lib, f), i);
        // The second volume's 20,000 assets spread over 50 folders, Misc/00 to Misc/49, 400 in
        // each.
        for (int i = 0; i < kOtherAssets; ++i) add("OTHER", fmt::format("Misc/{:02}", i % 50), i);
        if (!batch.empty()) flush();
        (void)c.repo->with_connection([](quarn_core::sqlite::Connection& conn) {
            // TRUNCATE copies the write-ahead log into the database and empties it, so timed reads
            // start from the main file; the result is ignored.
            return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        });
        return c;
    }();
    return cat;
}

// Measured from the volume root, from one library and from one folder; the counters keep the
// directory and file counts of the last result.
void BM_CatalogChildren(benchmark::State& state, const char* dir) {
    auto& repo = *catalogue().repo;
    std::size_t dirs = 0;
    std::uint64_t files = 0;
    for (auto _ : state) {
        auto r = repo.catalog_children("BIG", dir);
        // On an error the loop keeps running and the counters end up as zero.
        if (!r) state.SkipWithError(r.error().display().c_str());
        dirs = r ? r->dirs.size() : 0;
        files = r ? r->files : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["dirs"] = static_cast<double>(dirs);
    state.counters["files"] = static_cast<double>(files);
}

void BM_ListSortedByName(benchmark::State& state, std::optional<std::string> volume, std::uint32_t offset) {
    auto& repo = *catalogue().repo;
    const quarn_core::SearchSort sort{"name", false};
    std::size_t rows = 0;
    for (auto _ : state) {
        // Offset 0 is the first page; 100,000 lies in the middle of BIG's 200,000 rows.
        auto r = repo.list_assets_sorted(volume, kPage, offset, std::nullopt, sort);
        if (!r) state.SkipWithError(r.error().display().c_str());
        rows = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

// The default order (by path) beside it, which walks the key instead of sorting.
void BM_ListDefaultOrder(benchmark::State& state, std::uint32_t offset) {
    auto& repo = *catalogue().repo;
    for (auto _ : state) {
        // Same page size and offsets as the sorted listing, so the two compare directly.
        auto r = repo.list_assets("BIG", kPage, offset, std::nullopt);
        if (!r) state.SkipWithError(r.error().display().c_str());
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_CatalogChildren, volume_top, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatalogChildren, library, "Library 07")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CatalogChildren, folder, "Library 07/Folder 042")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListSortedByName, volume_first_page, std::optional<std::string>("BIG"), 0u)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListSortedByName, volume_page_at_100k, std::optional<std::string>("BIG"), 100000u)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListSortedByName, catalogue_first_page, std::optional<std::string>(), 0u)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListDefaultOrder, volume_first_page, 0u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListDefaultOrder, volume_page_at_100k, 100000u)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown flags exit with 1 before the lengthy generation starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("generating %d assets in %d folders (+%d in another volume)...\n", kAssets,
                kLibraries * kFoldersPerLibrary, kOtherAssets);
    // Generating here keeps the build of 220,000 assets out of the first benchmark's timing.
    catalogue();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
