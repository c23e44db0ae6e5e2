// Descriptions at library size.
//
// 1. Key-mode `batch_extract_desc` of 5,000 keys of a 100,000-asset volume (one read per key,
//    the cached volume context, one write transaction), beside the same 5,000 derivations in
//    memory with one context and no catalogue call. The command pauses 4 ms before every
//    50th key, so it is measured with its pauses and without them.
// 2. A `clean_vendor_descriptions` dry run over 200,000 assets beside one SELECT of the
//    descriptions tested in a loop.
// Each catalogue is generated once into a temporary folder and removed at exit.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "corvane_desktop/cached_desc_extract.hpp"
#include "quarn_audio/output/test_host.hpp"
#include "quarn_core/desc_batch.hpp"
#include "quarn_core/vendor_text.hpp"

namespace {

using corvane_bench::Catalogue;
using quarn_core::AssetFile;
using quarn_core::StableId;

// kBatchKeys equals kVolumeAssets / 20, which is the number of keys the fixture collects by taking
// every 20th asset.
constexpr int kVolumeAssets = 100'000;
constexpr std::size_t kBatchKeys = 5'000;
constexpr int kCleanAssets = 200'000;

// These 24 words and 8 folder names feed the random names of both catalogues.
const std::vector<std::string> kWords{"Door", "Slam", "Glass", "Metal", "Wood", "Thunder", "Rain", "Wind",
                                      "Explosion", "Gun", "Car", "Engine", "Crowd", "Water", "Fire", "Bird",
                                      "Whoosh", "Impact", "Creak", "Footstep", "Snow", "Ice", "Laser", "Cloth"};
const std::vector<std::string> kFolders{"Zentrix Foley", "Doors and Windows", "WAV 96kHz", "Vehicles", "Weather",
                                        "Impacts Designed", "Nature Ambience", "Sound Ideas"};

// Flushes when the batch reaches 5,000 rows, or with flush_now whenever anything remains. It is
// called after every push, so each full flush is exactly 5,000 rows. For 100,000 assets that makes
// 20 flushes, and the final call finds an empty batch. A failed upsert aborts the run.
void add_all(Catalogue& c, std::vector<AssetFile>& batch, bool flush_now = false) {
    if (batch.size() >= 5000 || (flush_now && !batch.empty())) {
        if (!c.repo->upsert_assets(batch)) std::abort();
        batch.clear();
    }
}

// One volume of 100,000 assets in 1,000 folders of three levels, without descriptions.
struct ExtractFixture {
    Catalogue cat{"desc-extract-bench"};
    std::vector<StableId> keys;       // the batch: every 20th asset
    std::vector<std::string> names;   // their file names
    std::unique_ptr<corvane_desktop::AppState> state;

    // The fixed seed makes the catalogue the same on every run. folder = i / 100 gives 1,000
    // values of 100 assets each; the folder-name and word picks are drawn per asset, not per
    // folder.
    ExtractFixture() {
        std::mt19937 rng(20240613);
        auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
        std::vector<AssetFile> batch;
        for (int i = 0; i < kVolumeAssets; ++i) {
            AssetFile a;
            const int folder = i / 100;
            // Assets with i % 3 == 0 get one word and the rest get two, so i = 3 gives
            // "<word>_003.wav". The name is built before the id because rel_path ends with it.
            a.file_name = fmt::format("{}{}_{:03}.wav", pick(kWords), i % 3 ? pick(kWords) : "", i % 1000);
            a.ext = "wav";
            a.id = {"V", fmt::format("{}/{} {}/Take {}/{}", pick(kFolders), pick(kWords), folder % 50, folder,
                                     a.file_name)};
            a.size_bytes = 1000;
            a.abs_path = "/Volumes/Bench Library/" + a.id.rel_path;
            // The keys are i = 0, 20, …, 99,980, which is exactly 5,000. Their file names are
            // stored in the same order, so keys[k] and names[k] belong together.
            if (i % 20 == 0) {
                keys.push_back(a.id);
                names.push_back(a.file_name);
            }
            batch.push_back(std::move(a));
            add_all(cat, batch);
        }
        add_all(cat, batch, true);
        // The application state wraps the fixture's repository and an audio bridge spawned on the
        // test output host rather than the default one.
        state = std::make_unique<corvane_desktop::AppState>(cat.repo, nullptr,
                                                            corvane_desktop::AudioBridge::spawn_with_host(
                                                                quarn_audio::output::TestHost::create(), std::nullopt)
                                                                .value());
        corvane_desktop::extract_ctx_of(*state, "V");  // built once, as after the first batch
    }
    // Sets both description columns to NULL on every row. Each timed run then finds all 5,000 keys
    // without a description and writes them again. The abort stops a failed reset from producing a
    // timed run that writes nothing.
    void reset_descriptions() {
        cat.repo->with_connection([](quarn_core::sqlite::Connection& c) {
            if (!c.execute_batch("UPDATE assets SET description = NULL, description_zh = NULL")) std::abort();
            return 0;
        });
    }
};

// A function-local static, built on first use and then shared by every extract benchmark, so the
// 100,000-row catalogue is generated once.
ExtractFixture& extract_fixture() {
    static ExtractFixture f;
    return f;
}

// Times the desktop entry point in key mode, with the reset kept out of the timing. A result with
// no English description written aborts instead of reporting a hollow time.
void BM_BatchExtractKeyMode(benchmark::State& state) {
    auto& f = extract_fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_descriptions();
        state.ResumeTiming();
        auto r = corvane_desktop::batch_extract_desc(*f.state, f.keys, "key", false);
        if (!r || r->wrote_en == 0) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatchKeys));
}

void BM_BatchExtractKeyModeNoPause(benchmark::State& state) {
    auto& f = extract_fixture();
    quarn_core::descriptions::ExtractOptions options;
    // Reuses the desktop's per-volume context lookup, so both key-mode runs work from the same
    // context. The captured fixture is a static, so the reference stays valid for the whole run.
    options.ctx_of = [&](const std::string& v) { return corvane_desktop::extract_ctx_of(*f.state, v); };
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_descriptions();
        state.ResumeTiming();
        // Calls the core batch directly with these options, bypassing the desktop wrapper.
        auto r = quarn_core::descriptions::batch_extract_desc(*f.cat.repo, f.keys, options);
        if (!r || r->wrote_en == 0) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatchKeys));
}

// Repeats the same 5,000 derivations from the stored names and rel_path segments, with one context
// fetched before the loop. Nothing touches the catalogue, so no reset is needed.
void BM_DeriveInMemory(benchmark::State& state) {
    auto& f = extract_fixture();
    const auto ctx = corvane_desktop::extract_ctx_of(*f.state, "V");
    for (auto _ : state) {
        std::size_t derived = 0;
        for (std::size_t i = 0; i < f.keys.size(); ++i) {
            auto pair = quarn_core::translate::key_desc_from_name_and_dirs(
                f.names[i], quarn_core::translate::rel_path_segments(f.keys[i].rel_path), *ctx);
            // Counts the keys that yielded a description pair; passing the sum to DoNotOptimize
            // keeps the loop from being dropped.
            derived += pair.has_value();
        }
        benchmark::DoNotOptimize(derived);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatchKeys));
}

// The two catalogue parts of the batch, apart: the 5,000 reads, and the one write of both
// languages with its full-text upkeep.
void BM_ReadBatchAssets(benchmark::State& state) {
    auto& f = extract_fixture();
    for (auto _ : state)
        for (const auto& key : f.keys) benchmark::DoNotOptimize(f.cat.repo->get_asset(key));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatchKeys));
}

void BM_WriteBatchDescriptions(benchmark::State& state) {
    auto& f = extract_fixture();
    // The same two fixed texts serve every key and are built once outside the loop, so only the
    // batched write is timed.
    std::vector<quarn_core::KeyedText> en, zh;
    for (const auto& key : f.keys) {
        en.emplace_back(key, "door slam heavy");
        zh.emplace_back(key, "重重 关门");
    }
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_descriptions();
        state.ResumeTiming();
        if (!f.cat.repo->batch_set_descriptions(en, zh, false)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatchKeys));
}

void BM_BuildVolumeContext(benchmark::State& state) {
    auto& f = extract_fixture();
    // Builds the volume V context from the repository on every iteration; it reports time only,
    // with no item count.
    for (auto _ : state) benchmark::DoNotOptimize(quarn_core::descriptions::build_extract_ctx(*f.cat.repo, "V"));
}

// 200,000 assets, one in ten with a boiler-plate description.
Catalogue& clean_catalogue() {
    // Built once by an immediately invoked lambda with seed 7. Assets alternate between volume B
    // (even i) and volume A (odd i), and each folder "lib {i/200}" holds 200 of them, 100 per
    // volume.
    static Catalogue cat = [] {
        Catalogue c("desc-clean-bench");
        std::mt19937 rng(7);
        auto pick = [&] { return kWords[rng() % kWords.size()]; };
        std::vector<AssetFile> batch;
        for (int i = 0; i < kCleanAssets; ++i) {
            AssetFile a;
            a.file_name = fmt::format("{} {} {:03}.wav", pick(), pick(), i % 1000);
            a.ext = "wav";
            a.id = {i % 2 ? "A" : "B", fmt::format("lib {}/{}", i / 200, a.file_name)};
            a.size_bytes = 1000;
            a.abs_path = "/Volumes/X/" + a.id.rel_path;
            // The description depends on i % 10: 0 gives a rights notice, 1 a format tag, 2 to 7 a
            // generated phrase, and 8 and 9 none, so one row in five stays NULL. For example, i =
            // 15 gives a generated phrase.
            if (i % 10 == 0) a.description = "© 2019 Vendor Sounds, all rights reserved";
            else if (i % 10 == 1) a.description = "48kHz 24bit";
            else if (i % 10 < 8) a.description = fmt::format("{} {} recorded close, {}", pick(), pick(), pick());
            batch.push_back(std::move(a));
            add_all(c, batch);
        }
        add_all(c, batch, true);
        return c;
    }();
    return cat;
}

void BM_CleanVendorDryRun(benchmark::State& state) {
    auto& c = clean_catalogue();
    for (auto _ : state) {
        // The abort makes sure every measured dry run found at least one description.
        auto r = quarn_core::descriptions::clean_vendor_descriptions(*c.repo, true, std::nullopt, std::nullopt);
        if (!r || r->found == 0) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * kCleanAssets);
}

// The comparison run executes one statement over all rows, skips NULLs and tests each text with
// the maintenance predicate. step().value_or(false) ends the loop after the last row or on an
// error.
void BM_SelectAndTestDescriptions(benchmark::State& state) {
    auto& c = clean_catalogue();
    for (auto _ : state) {
        std::size_t found = 0;
        c.repo->with_connection([&](quarn_core::sqlite::Connection& conn) {
            auto st = conn.prepare("SELECT description FROM assets");
            if (!st) std::abort();
            while (st->step().value_or(false))
                if (!st->is_null(0))
                    found += quarn_core::maintenance::is_vendor_garbage_description(st->get_text(0).value_or(""));
            return 0;
        });
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kCleanAssets);
}

// Each benchmark registered with MinTime keeps iterating for at least 2 s in total.
BENCHMARK(BM_BatchExtractKeyMode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BatchExtractKeyModeNoPause)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DeriveInMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadBatchAssets)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WriteBatchDescriptions)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BuildVolumeContext)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CleanVendorDryRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SelectAndTestDescriptions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    // Keeps each plain iteration run's real time, in milliseconds, under its function name;
    // aggregate rows are skipped. The adjusted time is in the run's unit, so dividing by that
    // unit's multiplier gives seconds and × 1e3 gives ms. For example, 250 in ms gives 250 / 1e3 ×
    // 1e3 = 250. A later run with the same name overwrites the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration)
                ms[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& ms = reporter.ms;
    // Prints only when both benchmarks ran, so a filter that runs just one side prints nothing for
    // that pair.
    auto ratio = [&](const char* what, const char* a, const char* b) {
        if (ms.contains(a) && ms.contains(b))
            std::printf("%s: %.1f ms vs %.1f ms, ratio %.2f\n", what, ms.at(a), ms.at(b), ms.at(a) / ms.at(b));
    };
    ratio("batch_extract_desc (key mode, 5,000 keys) / in-memory derivations", "BM_BatchExtractKeyMode",
          "BM_DeriveInMemory");
    ratio("  the same without the 4 ms pauses", "BM_BatchExtractKeyModeNoPause", "BM_DeriveInMemory");
    ratio("clean_vendor_descriptions dry run (200,000 assets) / one SELECT tested in a loop", "BM_CleanVendorDryRun",
          "BM_SelectAndTestDescriptions");
    // Removes the two generated catalogues after every benchmark has run.
    extract_fixture().cat.remove();
    clean_catalogue().remove();
    benchmark::Shutdown();
    return 0;
}
