// Waveform peaks: computing the peaks of a 10-minute stereo WAV beside a bare FFmpeg decode
// loop of the same file, and the backfill over a catalogue of 2,000 one-second files beside
// the sum of their bare decodes. The backfill runs without its 40 ms pause between files,
// which only paces the work. Every file is generated in a temporary folder when the program
// starts and removed when it ends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_audio.hpp"
#include "bench_support.hpp"
#include "quarn_audio/peaks.hpp"
#include "quarn_core/peaks_backfill.hpp"

namespace {

using namespace corvane_bench;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
// 48,000 × 600 = 28,800,000 frames per channel.
constexpr std::size_t kLongFrames = std::size_t{kRate} * 600;  // 10 minutes
constexpr int kFiles = 2000;
// Each small file is written with kFileRate frames, so it lasts one second at this rate.
constexpr std::uint32_t kFileRate = 44100;  // one second each

// Built once through fixture(). It writes the long WAV and the 2,000 library files, registers them
// as assets of volume LIB, then opens the peak store in the catalogue folder.
struct Fixture {
    Catalogue cat{"peaks-bench"};
    fs::path long_file;
    std::vector<fs::path> files;
    std::shared_ptr<quarn_core::PeakStore> store;

    Fixture() {
        long_file = cat.dir / "ten_minutes.wav";
        write_wav16(long_file, kRate, 2, kLongFrames);
        const fs::path mount = cat.dir / "library";
        std::vector<quarn_core::AssetFile> rows;
        for (int i = 0; i < kFiles; ++i) {
            // i = 1234 gives "sfx/012/hit_1234.wav": 100 files per folder across 20 folders.
            const std::string rel = fmt::format("sfx/{:03}/hit_{:04}.wav", i / 100, i);
            fs::create_directories((mount / rel).parent_path());
            write_wav16(mount / rel, kFileRate, 2, kFileRate);
            files.push_back(mount / rel);
            quarn_core::AssetFile a;
            a.id = {"LIB", rel};
            a.file_name = fs::path(rel).filename().string();
            a.ext = "wav";
            a.abs_path = (mount / rel).string();
            rows.push_back(std::move(a));
        }
        // The volume's mount is the library folder, matching the abs_path of every row.
        if (!cat.repo->upsert_volume(quarn_core::Volume{"LIB", "Library", mount.string(), true, 1}) ||
            !cat.repo->upsert_assets(rows))
            std::abort();
        auto opened = quarn_core::PeakStore::open(cat.dir / "quarn.peaks");
        if (!opened) std::abort();
        store = *opened;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PeaksTenMinutes(benchmark::State& state) {
    for (auto _ : state) {
        auto peaks = quarn_audio::peaks::compute_peaks(fixture().long_file, 1000);
        if (!peaks) {
            state.SkipWithError("compute failed");
            break;
        }
        // Keeps the computed buckets alive so the work cannot be optimised away.
        benchmark::DoNotOptimize(peaks->buckets.data());
    }
}

void BM_DecodeBareTenMinutes(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bare_ffmpeg_decode(fixture().long_file));
}

void BM_Backfill2000Files(benchmark::State& state) {
    Fixture& f = fixture();
    // The computer is built once and reused by every pass.
    const quarn_audio::peaks::DecoderPeakComputer computer(1000);
    for (auto _ : state) {
        state.PauseTiming();
        // The store is emptied untimed before each pass, so the backfill finds all 2,000 files
        // without peaks and must compute each of them.
        if (!f.store->clear_scoped(std::nullopt, std::nullopt)) std::abort();
        state.ResumeTiming();
        // Queue, observer and cancel flag are fresh for each pass. The flag is never set, so the
        // backfill runs to the end.
        quarn_core::PeakPriorityQueue queue;
        quarn_core::SharedObserver observer(std::make_shared<quarn_core::SharedPeakProgress>());
        std::atomic<bool> cancel{false};
        auto stats = quarn_core::peaks::backfill_peaks(*f.cat.repo, *f.store, computer, quarn_core::PeakBackfillOptions{},
                                                       queue, observer, cancel);
        // Computing fewer than kFiles counts as a failure, not a faster run.
        if (!stats || stats->computed != kFiles) {
            state.SkipWithError("backfill failed");
            break;
        }
    }
    // Lets the table report files per second.
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_DecodeBare2000Files(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& p : fixture().files) benchmark::DoNotOptimize(bare_ffmpeg_decode(p));
    state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_PeaksTenMinutes)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodeBareTenMinutes)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Backfill2000Files)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodeBare2000Files)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Generates every file before timing starts.
    fixture();
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& ms = reporter.ms;
    // Each line prints only when both of its runs were recorded, e.g. when a filter excludes one
    // of them.
    if (reporter.has("BM_PeaksTenMinutes", "BM_DecodeBareTenMinutes"))
        std::printf("peaks of 10 minutes: %.1f ms vs %.1f ms (bare FFmpeg decode), ratio %.2f\n",
                    ms.at("BM_PeaksTenMinutes"), ms.at("BM_DecodeBareTenMinutes"),
                    ms.at("BM_PeaksTenMinutes") / ms.at("BM_DecodeBareTenMinutes"));
    if (reporter.has("BM_Backfill2000Files", "BM_DecodeBare2000Files"))
        std::printf("backfill of %d files: %.0f files/s, %.1f ms vs %.1f ms (sum of bare decodes), ratio %.2f\n",
                    kFiles, kFiles * 1e3 / ms.at("BM_Backfill2000Files"), ms.at("BM_Backfill2000Files"),
                    ms.at("BM_DecodeBare2000Files"), ms.at("BM_Backfill2000Files") / ms.at("BM_DecodeBare2000Files"));
    // The long file and the library both live under the catalogue folder, so removing it deletes
    // everything generated.
    fixture().cat.remove();
    benchmark::Shutdown();
    return 0;
}
