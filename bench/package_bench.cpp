// Library packages over a generated two-volume catalogue of 200,000 assets (a quarter with
// Chinese descriptions) and peaks for 20,000 of volume A's files. Export of volume A beside
// a bare VACUUM INTO of the same catalogue; import of that package into an empty catalogue
// beside a bare ATTACH and INSERT ... SELECT of its asset rows. Prints both ratios.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "quarn_core/package.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace {

namespace fs = std::filesystem;
using corvane_bench::Catalogue;
using quarn_core::AssetFile;

// Odd indices go to VOL-B and even ones to VOL-A (see the id below), so volume A holds 100,000 of
// the 200,000 assets.
constexpr int kAssets = 200000;
constexpr int kPeaks = 20000;

// pick() draws from these with rng() % size. With 24 words and a fixed seed, every run builds the
// same catalogue.
const std::vector<std::string> kWords{"door", "slam", "glass", "metal", "wood", "thunder", "rain", "wind",
                                      "explosion", "gun", "shot", "car", "engine", "crowd", "water", "fire",
                                      "bird", "whoosh", "impact", "creak", "footstep", "gravel", "storm", "night"};
// Used only for the roughly one asset in four that gets a Chinese description, as two words joined
// with no space.
const std::vector<std::string> kZhWords{"雷声", "木门", "爆炸", "雨声", "风声", "脚步声", "枪声", "汽车"};

// Setup failures end the process with the message on stderr instead of being timed as if they had
// succeeded.
void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// Shared by every benchmark here: the generated catalogue, its peak store, and the package made
// once for the import runs.
struct Source {
    Catalogue cat{"package-bench"};
    std::shared_ptr<quarn_core::PeakStore> peaks;
    fs::path out;      // packages go outside the data folder
    fs::path package;  // volume A's package, made once for the import runs
};

// A function-local static, so the catalogue is built on the first call only. main calls it before
// registering the runs, which keeps the setup out of every timing.
Source& source() {
    static Source s = [] {
        Source src;
        std::mt19937 rng(7);
        auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
        check(bool(src.cat.repo->upsert_volume({"VOL-A", "A", "/mnt/a", true, 1})), "volume");
        check(bool(src.cat.repo->upsert_volume({"VOL-B", "B", "/mnt/b", true, 1})), "volume");
        std::vector<AssetFile> batch;
        for (int i = 0; i < kAssets; ++i) {
            AssetFile a;
            // For example, i = 5 gives a name ending "_005.wav". i = 1234 gives "_234.wav", so
            // names repeat every 1,000 indices apart from the random words.
            a.file_name = fmt::format("{}_{}_{:03}.wav", pick(kWords), pick(kWords), i % 1000);
            a.ext = "wav";
            // With i = 20 the path starts "Library3/", since 20 % 17 = 3, and the asset goes to
            // VOL-A because 20 is even.
            a.id = {i % 2 ? "VOL-B" : "VOL-A", fmt::format("Library{}/{}/{}", i % 17, pick(kWords), a.file_name)};
            a.description = pick(kWords) + " " + pick(kWords) + " " + pick(kWords);
            if (rng() % 4 == 0) a.description_zh = pick(kZhWords) + pick(kZhWords);
            // Sizes run from 1,000 to 1,000,999 bytes. Durations run from 0.1 to 60.09 s in steps
            // of 0.01.
            a.size_bytes = 1000 + static_cast<std::int64_t>(rng() % 1000000);
            a.duration_sec = 0.1 + (rng() % 6000) / 100.0;
            a.abs_path = "/mnt/" + a.id.rel_path;
            batch.push_back(std::move(a));
            // Rows are flushed in batches of 5,000. Because 200,000 is a multiple of 5,000, the
            // last batch is flushed inside the loop and nothing remains after it; a kAssets that
            // is not a multiple would leave its tail rows uninserted.
            if (batch.size() == 5000) {
                check(bool(src.cat.repo->upsert_assets(batch)), "assets");
                batch.clear();
            }
        }
        // value() throws if the store cannot be opened, which stops setup.
        src.peaks = quarn_core::PeakStore::open(src.cat.dir / "quarn.peaks").value();
        std::vector<quarn_core::PeakPair> buckets(1000, {-0.5f, 0.5f});
        for (int i = 0; i < kPeaks; ++i)
            check(bool(src.peaks->put({"VOL-A", fmt::format("p/{}.wav", i)}, {48000, 1, 48000, buckets})), "peaks");
        // The string concatenation makes a sibling folder, e.g. "/tmp/x" becomes "/tmp/x-out".
        // Catalogue removal does not cover it, so main removes it separately.
        src.out = src.cat.dir.string() + "-out";
        src.package = src.out / "a.zip";
        // The package is exported once here, untimed, so every import run unpacks the same file.
        auto made = quarn_core::package::export_package(*src.cat.repo, *src.peaks, src.cat.dir, src.package.string(),
                                                        "A", "VOL-A");
        // error() is read only when the export failed; on success the message is empty and check
        // returns at once.
        check(bool(made), made ? "" : made.error());
        return src;
    }();
    return s;
}

// Times the whole export: trimmed database, peaks and archive. Each iteration overwrites the same
// export.zip.
void BM_ExportVolume(benchmark::State& state) {
    Source& src = source();
    const fs::path dest = src.out / "export.zip";
    for (auto _ : state) {
        auto r = quarn_core::package::export_package(*src.cat.repo, *src.peaks, src.cat.dir, dest.string(), "A",
                                                     "VOL-A");
        if (!r) state.SkipWithError(r.error().c_str());
    }
}

// The trimmed database alone, without peaks and archive.
void BM_ExportDbOnly(benchmark::State& state) {
    Source& src = source();
    const fs::path dest = src.cat.dir / "only.db";
    for (auto _ : state) {
        // VACUUM INTO fails when its target already exists and is not empty, so the previous
        // iteration's file is deleted first; the deletion falls inside the timed region.
        fs::remove(dest);
        auto r = src.cat.repo->export_library_db(dest, "VOL-A");
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
}

// Copies the entire catalogue, both volumes, with no trimming. It is the denominator of both
// export ratios.
void BM_BareVacuumInto(benchmark::State& state) {
    Source& src = source();
    const fs::path dest = src.cat.dir / "bare.db";
    for (auto _ : state) {
        fs::remove(dest);
        // The statement runs on the repository's own connection, and any prepare or execute error
        // comes back as the Status.
        auto r = src.cat.repo->with_connection([&](quarn_core::sqlite::Connection& c) -> quarn_core::Status {
            auto st = c.prepare("VACUUM INTO ?1");
            if (!st) return std::unexpected(st.error());
            st->bind(1, dest.string());
            if (auto e = st->execute(); !e) return std::unexpected(e.error());
            return {};
        });
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
}

// Each iteration imports into a brand-new empty catalogue. Creating and tearing down that
// catalogue is paused, so only import_package is timed.
void BM_ImportVolume(benchmark::State& state) {
    Source& src = source();
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<Catalogue>("package-bench-import");
        auto peaks = quarn_core::PeakStore::open(target->dir / "quarn.peaks").value();
        state.ResumeTiming();
        auto r = quarn_core::package::import_package(*target->repo, *peaks, target->dir, src.package.string());
        if (!r) state.SkipWithError(r.error().c_str());
        state.PauseTiming();
        // The target's peak store is released before the catalogue that owns its folder.
        peaks.reset();
        target.reset();
        state.ResumeTiming();
    }
}

// The package's database (unpacked once) attached and its asset rows copied, nothing else.
void BM_BareAttachInsert(benchmark::State& state) {
    Source& src = source();
    const fs::path db = src.cat.dir / "bare-import.db";
    // The trimmed database is produced once, outside the loop, so the baseline times only the
    // attach and the copy.
    fs::remove(db);
    check(bool(src.cat.repo->export_library_db(db, "VOL-A")), "bare copy");
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<Catalogue>("package-bench-bare");
        state.ResumeTiming();
        auto r = target->repo->with_connection([&](quarn_core::sqlite::Connection& c) -> quarn_core::Status {
            auto st = c.prepare("ATTACH DATABASE ?1 AS imp");
            if (!st) return std::unexpected(st.error());
            st->bind(1, db.string());
            if (auto e = st->execute(); !e) return std::unexpected(e.error());
            // The copy runs in one transaction with the same explicit column list on both sides,
            // so the columns pair up by name whatever their order in the tables. DETACH comes
            // after COMMIT.
            if (auto e = c.execute_batch(
                    "BEGIN; INSERT INTO main.assets (volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms, "
                    "duration_sec, sample_rate, channels, bit_depth, codec, description, description_zh, category, "
                    "cat_id, has_bwf, abs_path, meta_keywords, ucs_locked, desc_locked) SELECT volume_uuid, rel_path, "
                    "file_name, ext, size_bytes, mtime_ms, duration_sec, sample_rate, channels, bit_depth, codec, "
                    "description, description_zh, category, cat_id, has_bwf, abs_path, meta_keywords, ucs_locked, "
                    "desc_locked FROM imp.assets; COMMIT; DETACH DATABASE imp;");
                !e)
                return e;
            return {};
        });
        if (!r) state.SkipWithError(r.error().display().c_str());
        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Builds the shared catalogue and package before any run starts.
    source();
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
    };
    for (const Entry& e : {Entry{"ExportVolume", BM_ExportVolume}, Entry{"ExportDbOnly", BM_ExportDbOnly},
                           Entry{"BareVacuumInto", BM_BareVacuumInto}, Entry{"ImportVolume", BM_ImportVolume},
                           Entry{"BareAttachInsert", BM_BareAttachInsert}})
        benchmark::RegisterBenchmark(e.name, e.fn)->Unit(benchmark::kMillisecond)->Iterations(3);
    // print_ratio looks results up by the names registered above and divides the first by the
    // second.
    corvane_bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%d assets in two volumes; volume A exported, %d peak records\n", kAssets, kPeaks);
    reporter.print_ratio("export of one volume / bare VACUUM INTO", "ExportVolume", "BareVacuumInto");
    reporter.print_ratio("  its database alone / bare VACUUM INTO", "ExportDbOnly", "BareVacuumInto");
    reporter.print_ratio("import of that package / bare ATTACH + INSERT ... SELECT", "ImportVolume", "BareAttachInsert");
    // The package folder sits outside the catalogue folder, so it needs its own removal.
    fs::remove_all(source().out);
    source().cat.remove();
    benchmark::Shutdown();
    return 0;
}
