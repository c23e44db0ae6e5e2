// The folder scanner over 20,000 small WAV files (100 folders of 200), beside its parts run
// alone on the same files: a bare walk that stats every file, the metadata probe of every
// file and the catalogue upsert of the rows the scan writes. Printed at the end, measured in
// this run from the fastest of five repetitions: first scan / (walk + probe + upsert), and
// unchanged rescan / walk.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_audio.hpp"
#include "bench_support.hpp"
#include "quarn_audio/metadata.hpp"
#include "quarn_core/scanner.hpp"

namespace {

namespace fs = std::filesystem;
namespace scanner = quarn_core::scanner;

// With 100 folders of 200 files, kFiles is 20,000; the walk, probe, upsert and scan benchmarks
// each check their count against it.
constexpr int kFolders = 100;
constexpr int kPerFolder = 200;
constexpr int kFiles = kFolders * kPerFolder;
// The eight words are indexed modulo 8, so folders 0, 8, 16 and so on share the word "Rain" as
// their parent folder.
const char* const kWords[] = {"Rain", "Door", "Wood", "Creak", "Metal", "Impact", "Wind", "Gust"};

// Writes the whole test tree on construction; `files` keeps every written path in creation order
// for the probe benchmark.
struct Library {
    fs::path root;
    std::vector<fs::path> files;

    Library() {
        root = fs::temp_directory_path() / fmt::format("corvane-scan-bench-{}", ::getpid());
        // Clears a folder left by an earlier process with the same pid, so the tree holds exactly
        // kFiles files.
        fs::remove_all(root);
        for (int d = 0; d < kFolders; ++d) {
            // For d = 13 the folder is "Impact/013" (13 % 8 = 5); the padded number keeps folders
            // under the same word apart.
            const fs::path folder = root / fmt::format("{}/{:03}", kWords[d % 8], d);
            fs::create_directories(folder);
            for (int i = 0; i < kPerFolder; ++i) {
                // For i = 9 the name is "Door Door 0009.wav" (9 % 8 = 1, 9 / 8 % 8 = 1); the
                // padded index keeps the 200 names in a folder distinct.
                fs::path f = folder / fmt::format("{} {} {:04}.wav", kWords[i % 8], kWords[(i / 8) % 8], i);
                corvane_bench::write_wav16(f, 16000, 1, 800);  // 0.05 s, 16-bit mono
                files.push_back(std::move(f));
            }
        }
    }
    // Takes an error_code so a failed removal during static destruction does not throw.
    ~Library() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on first call; main calls it before any benchmark runs, so writing the files is never
// timed.
Library& library() {
    static Library lib;
    return lib;
}

const quarn_audio::metadata::AudioFileProbe kProbe;

quarn_core::Volume volume_of(const fs::path& root) { return {"BENCH", "Bench", root.string(), true, 1}; }

// The walk every scan does, and nothing else: list every folder, stat every file.
std::uint64_t bare_walk(const std::string& dir) {
    // Recurses into every subfolder and returns the count of regular files that stat succeeded on.
    std::uint64_t files = 0;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened counts zero files, which BM_BareWalk reports as missed files.
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        // The dot test skips "." and ".." as well as hidden entries.
        if (e->d_name[0] == '.') continue;
        // Entries whose type readdir does not report are neither counted nor descended into.
        if (e->d_type == DT_DIR) {
            files += bare_walk(dir + "/" + e->d_name);
        } else if (e->d_type == DT_REG) {
            struct stat st {};
            // Stats relative to the open folder's descriptor without following links.
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++files;
        }
    }
    ::closedir(d);
    return files;
}

// The rows a first scan writes, made once.
const std::vector<quarn_core::AssetFile>& scanned_rows() {
    // Scans once into a throwaway catalogue and keeps the listed rows; a failed listing gives an
    // empty vector, which BM_UpsertRows flags.
    static const std::vector<quarn_core::AssetFile> rows = [] {
        corvane_bench::Catalogue cat("scan-rows");
        scanner::NoopObserver noop;
        scanner::CancelFlag cancel{false};
        (void)scanner::scan_volume(*cat.repo, volume_of(library().root), &kProbe, {}, noop, cancel);
        auto listed = cat.repo->list_assets(std::nullopt, kFiles, 0, std::nullopt);
        return listed ? *listed : std::vector<quarn_core::AssetFile>{};
    }();
    return rows;
}

void BM_BareWalk(benchmark::State& state) {
    const std::string root = library().root.string();
    for (auto _ : state)
        if (bare_walk(root) != kFiles) state.SkipWithError("walk missed files");
}

void BM_ProbeEveryFile(benchmark::State& state) {
    const auto& files = library().files;
    for (auto _ : state)
        for (const auto& f : files)
            if (!kProbe.probe(f)) state.SkipWithError("probe failed");
}

void BM_UpsertRows(benchmark::State& state) {
    const auto& rows = scanned_rows();
    if (rows.size() != kFiles) state.SkipWithError("no rows");
    for (auto _ : state) {
        // A fresh catalogue per iteration, made outside the timing, so every timed pass inserts
        // into an empty catalogue.
        state.PauseTiming();
        corvane_bench::Catalogue cat("scan-upsert");
        state.ResumeTiming();
        // 20,000 rows make 39 batches of 512 and a last one of 32; std::min keeps that last batch
        // inside the vector.
        for (std::size_t i = 0; i < rows.size(); i += 512) {
            std::vector<quarn_core::AssetFile> batch(rows.begin() + i, rows.begin() + std::min(i + 512, rows.size()));
            if (!cat.repo->upsert_assets(batch)) state.SkipWithError("upsert failed");
        }
        state.PauseTiming();
        // Removing the catalogue is kept out of the timing like its creation.
        cat.remove();
        state.ResumeTiming();
    }
}

void BM_FirstScan(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        corvane_bench::Catalogue cat("scan-first");
        scanner::NoopObserver noop;
        scanner::CancelFlag cancel{false};
        state.ResumeTiming();
        auto s = scanner::scan_volume(*cat.repo, volume_of(library().root), &kProbe, {}, noop, cancel);
        // Each timed scan starts from an empty catalogue, so every file must be indexed.
        if (!s || s->indexed != kFiles) state.SkipWithError("first scan missed files");
        state.PauseTiming();
        cat.remove();
        state.ResumeTiming();
    }
}

void BM_UnchangedRescan(benchmark::State& state) {
    corvane_bench::Catalogue cat("scan-again");
    scanner::NoopObserver noop;
    scanner::CancelFlag cancel{false};
    (void)scanner::scan_volume(*cat.repo, volume_of(library().root), &kProbe, {}, noop, cancel);
    for (auto _ : state) {
        auto s = scanner::scan_volume(*cat.repo, volume_of(library().root), &kProbe, {}, noop, cancel);
        if (!s || s->skipped != kFiles) state.SkipWithError("rescan did not skip every file");
    }
}

// Each is repeated and the fastest repetition counts: on a shared machine the other load
// only ever adds time.
double fastest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
// The probe, upsert and first scan run one iteration per repetition, so each of the five
// repetitions is a single full pass.
BENCHMARK(BM_ProbeEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_UpsertRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_UnchangedRescan)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);

// Keeps each benchmark's fastest real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps only the error-free "min" aggregate rows, keyed by function name; all benchmarks here
    // report in milliseconds, so the values divide directly.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min" && !r.error_occurred)
                ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Generates the files and the scanned rows up front, so that neither lands inside a
    // benchmark's timing.
    library();
    scanned_rows();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& t = reporter.ms;
    // Printed only when every term has a fastest time; a benchmark filtered out or failed leaves
    // the ratio out.
    if (t.count("BM_FirstScan") && t.count("BM_BareWalk") && t.count("BM_ProbeEveryFile") && t.count("BM_UpsertRows")) {
        const double parts = t["BM_BareWalk"] + t["BM_ProbeEveryFile"] + t["BM_UpsertRows"];
        // For example, a first scan of 900 ms against 300 + 400 + 100 = 800 ms of parts prints
        // 1.13.
        std::printf("first scan / (walk + probe + upsert) = %.1f / %.1f ms = %.2f (goal <= 1.5)\n", t["BM_FirstScan"],
                    parts, t["BM_FirstScan"] / parts);
    }
    if (t.count("BM_UnchangedRescan") && t.count("BM_BareWalk"))
        std::printf("unchanged rescan / walk = %.1f / %.1f ms = %.2f (goal <= 2)\n", t["BM_UnchangedRescan"],
                    t["BM_BareWalk"], t["BM_UnchangedRescan"] / t["BM_BareWalk"]);
    // The static Library's destructor removes the generated tree as the program exits.
    return 0;
}
