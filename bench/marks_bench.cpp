// The marks at library size, over a generated catalogue of 200,000 assets:
//
//   add:     adding 10,000 keys to a folder in one call (each row snapshots its asset) beside
//            a plain INSERT of the same rows in one transaction
//   backup:  export, seal, open and merge of 50,000 marks in 200 folders into an empty
//            catalogue, beside a plain SELECT of those rows and a plain INSERT of them (with
//            their folders) into an empty catalogue in one transaction
//
// "ratio" is the operation's time over the baseline's, both taken in the same iteration.
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "corvane_desktop/wsfile.hpp"
#include "quarn_core/marks.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace {

using corvane_bench::Catalogue;
using corvane_bench::compare;
using quarn_core::StableId;
using Clock = std::chrono::steady_clock;

// The 50,000 marks are spread over 20 top folders plus 20 × 9 sub-folders, 200 in all.
constexpr int kAssets = 200000;
constexpr int kAddKeys = 10000;
constexpr int kTopFolders = 20;
constexpr int kSubFolders = 9;  // under each top folder
constexpr int kMarks = 50000;
const std::string kVolume = "LIB";

// For example, i = 123456 gives "Library 12/Folder 1234/Sound 123456.wav". {:03} is only a minimum
// width, so folder numbers past 999 take four digits.
std::string rel_path(int i) { return fmt::format("Library {:02}/Folder {:03}/Sound {:06}.wav", i / 10000, i / 100, i); }

// Unwraps a result or prints its error and aborts. A broken setup stops the run rather than
// producing figures.
template <typename T>
T must(std::expected<T, quarn_core::Error> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        std::abort();
    }
    return std::move(*r);
}
void must(quarn_core::Status r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        std::abort();
    }
}

Catalogue& catalogue() {
    static Catalogue cat = [] {
        Catalogue c("marks-bench");
        // A fixed seed gives the same sizes and durations on every run.
        std::mt19937 rng(20240801);
        std::vector<quarn_core::AssetFile> batch;
        for (int i = 0; i < kAssets; ++i) {
            quarn_core::AssetFile a;
            a.id = {kVolume, rel_path(i)};
            a.file_name = fmt::format("Sound {:06}.wav", i);
            a.ext = "wav";
            // Sizes fall between 1,000 and 1,000,999 bytes, and durations between 0.1 and 60.09 s,
            // since rng() % 6000 / 100.0 is at most 59.99.
            a.size_bytes = 1000 + static_cast<std::int64_t>(rng() % 1000000);
            a.duration_sec = 0.1 + (rng() % 6000) / 100.0;
            a.description = fmt::format("Generated sound number {}", i);
            a.category = "DOORS";
            a.abs_path = "/Volumes/LIB/" + a.id.rel_path;
            batch.push_back(std::move(a));
            // 200,000 is a multiple of 5,000, so every asset is written inside the loop.
            if (batch.size() == 5000) {
                must(c.repo->upsert_assets(batch));
                batch.clear();
            }
        }
        // wal_checkpoint(TRUNCATE) moves the write-ahead log into the database file and empties
        // the log, before any timed work starts.
        must(c.repo->with_connection(
            [](quarn_core::sqlite::Connection& conn) { return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }));
        return c;
    }();
    return cat;
}

std::int64_t new_folder(quarn_core::SqliteRepository& repo, const std::string& name,
                        std::optional<std::int64_t> parent = std::nullopt) {
    return must(repo.create_workspace_folder(name, parent)).id;
}

void BM_AddKeys(benchmark::State& state) {
    auto& repo = *catalogue().repo;
    std::vector<StableId> keys;
    // The step is 200,000 / 10,000 = 20, so the keys are rel_path(0), rel_path(20), ...
    // rel_path(199980). All of them exist in the catalogue.
    for (int i = 0; i < kAddKeys; ++i) keys.push_back({kVolume, rel_path(i * (kAssets / kAddKeys))});
    // Both folder ids are replaced before each round by the preparation step, so neither side adds
    // to a folder that already holds the keys.
    std::int64_t target = 0, bare = 0;
    std::vector<std::int64_t> made;
    int round = 0;
    compare(
        state, [&] { must(repo.add_workspace_items(target, keys)); },
        [&] {
            must(repo.with_connection([&](quarn_core::sqlite::Connection& conn) -> quarn_core::Status {
                // The baseline wraps its 10,000 inserts in an explicit BEGIN ... COMMIT, so they
                // share one transaction the way a single add_workspace_items call does. It writes
                // no snapshot columns.
                auto tx = conn.prepare("BEGIN").value();
                if (auto r = tx.execute(); !r) return std::unexpected(r.error());
                auto st = conn.prepare("INSERT INTO workspace_items (folder_id, volume_uuid, rel_path, added_at) "
                                       "VALUES (?1, ?2, ?3, ?4)")
                              .value();
                for (const auto& k : keys)
                    if (auto r = st.bind(1, bare).bind(2, k.volume_uuid).bind(3, k.rel_path).bind(4, 1).execute(); !r)
                        return std::unexpected(r.error());
                return conn.execute_batch("COMMIT");
            }));
        },
        [&] {
            // The round number makes each folder name distinct. made keeps every id so that all
            // the folders can be deleted after the benchmark.
            ++round;
            target = new_folder(repo, fmt::format("add {}", round));
            bare = new_folder(repo, fmt::format("bare {}", round));
            made.insert(made.end(), {target, bare});
        });
    // The backup benchmark shares the catalogue and counts on its own marks only.
    for (auto id : made) must(repo.delete_workspace_folder(id));
    state.counters["keys"] = kAddKeys;
}

// 200 folders (20 at the top, 9 below each) holding 250 marks each, in the shared catalogue.
void ensure_marks() {
    // The static flag builds the marks once, however many times the backup benchmark runs.
    static bool done = [] {
        auto& repo = *catalogue().repo;
        std::vector<std::int64_t> folders;
        for (int t = 0; t < kTopFolders; ++t) {
            const auto top = new_folder(repo, fmt::format("Top {}", t));
            folders.push_back(top);
            for (int s = 0; s < kSubFolders; ++s) folders.push_back(new_folder(repo, fmt::format("Sub {}", s), top));
        }
        // 50,000 marks over 200 folders gives 250 per folder.
        const int per_folder = kMarks / static_cast<int>(folders.size());
        for (std::size_t f = 0; f < folders.size(); ++f) {
            std::vector<StableId> keys;
            for (int i = 0; i < per_folder; ++i)
                keys.push_back({kVolume, rel_path(static_cast<int>((f * per_folder + i) * 3 % kAssets))});
            must(repo.add_workspace_items(folders[f], keys));
        }
        return true;
    }();
    (void)done;
}

void BM_BackupRoundTrip(benchmark::State& state) {
    ensure_marks();
    auto& repo = *catalogue().repo;
    // Both destination catalogues are replaced before each round, so every merge and every bare
    // insert lands in an empty catalogue.
    std::optional<Catalogue> into, bare_into;
    double export_s = 0, seal_s = 0, open_s = 0, merge_s = 0;
    std::size_t marks = 0, bytes = 0;
    // Returns the seconds since t and moves t to now, so successive calls split one round into
    // back-to-back stages.
    auto lap = [](Clock::time_point& t) {
        auto now = Clock::now();
        double s = std::chrono::duration<double>(now - t).count();
        t = now;
        return s;
    };
    compare(
        state,
        [&] {
            auto t = Clock::now();
            auto doc = must(repo.export_workspace());
            auto json = quarn_core::marks::write_document(doc).value();
            export_s += lap(t);
            auto sealed = corvane_desktop::wsfile::seal(json).value();
            seal_s += lap(t);
            auto opened = corvane_desktop::wsfile::open(sealed).value();
            auto read = quarn_core::marks::read_document(opened).value();
            open_s += lap(t);
            auto report = must(into->repo->import_workspace(read));
            merge_s += lap(t);
            // Only the last round's figures are kept, as the count of items the merge added and
            // the size of the sealed file.
            marks = report.items_added;
            bytes = sealed.size();
        },
        [&] {
            struct Row {
                std::int64_t folder;
                std::string volume, rel;
                std::optional<std::string> name, desc, desc_zh, cat;
                std::optional<double> dur;
            };
            struct Folder {
                std::int64_t id;
                std::string name;
                std::optional<std::int64_t> parent;
                std::int64_t sort;
            };
            std::vector<Folder> folders;
            std::vector<Row> rows;
            must(repo.with_connection([&](quarn_core::sqlite::Connection& conn) -> quarn_core::Status {
                // is_special = 0 leaves out the special folders. The item query below applies the
                // same filter through its join, so the rows match what is copied.
                auto f = conn.prepare("SELECT id, name, parent_id, sort_order FROM workspace_folders "
                                      "WHERE is_special = 0").value();
                while (f.step().value())
                    folders.push_back({f.get_i64(0).value(), f.get_text(1).value(),
                                       f.get_opt<std::int64_t>(2).value(), f.get_i64(3).value()});
                auto st = conn.prepare("SELECT wi.folder_id, wi.volume_uuid, wi.rel_path, wi.snap_name, wi.snap_desc, "
                                       "wi.snap_desc_zh, wi.snap_cat, wi.snap_dur FROM workspace_items wi JOIN "
                                       "workspace_folders f ON f.id = wi.folder_id WHERE f.is_special = 0").value();
                while (st.step().value())
                    rows.push_back({st.get_i64(0).value(), st.get_text(1).value(), st.get_text(2).value(),
                                    st.get_opt<std::string>(3).value(), st.get_opt<std::string>(4).value(),
                                    st.get_opt<std::string>(5).value(), st.get_opt<std::string>(6).value(),
                                    st.get_opt<double>(7).value()});
                return {};
            }));
            must(bare_into->repo->with_connection([&](quarn_core::sqlite::Connection& conn) -> quarn_core::Status {
                if (auto r = conn.execute_batch("BEGIN"); !r) return r;
                // Folders are inserted with their original ids before any items, so each copied
                // row's folder_id points at a folder that exists.
                auto f = conn.prepare("INSERT INTO workspace_folders (id, name, parent_id, sort_order, is_special, "
                                      "created_ms) VALUES (?1, ?2, ?3, ?4, 0, 1)").value();
                for (const auto& x : folders)
                    if (auto r = f.bind(1, x.id).bind(2, x.name).bind(3, x.parent).bind(4, x.sort).execute(); !r)
                        return std::unexpected(r.error());
                // added_at and snap_at are written as the constant 1. The remaining columns come
                // from the rows read above.
                auto st = conn.prepare("INSERT INTO workspace_items (folder_id, volume_uuid, rel_path, added_at, "
                                       "snap_name, snap_desc, snap_desc_zh, snap_cat, snap_dur, snap_at) VALUES "
                                       "(?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8, 1)").value();
                for (const auto& r : rows) {
                    // One prepared statement is reused for every row. The first five parameters
                    // are bound here, and the last three are bound just before it executes.
                    st.bind(1, r.folder).bind(2, r.volume).bind(3, r.rel).bind(4, r.name).bind(5, r.desc);
                    if (auto e = st.bind(6, r.desc_zh).bind(7, r.cat).bind(8, r.dur).execute(); !e)
                        return std::unexpected(e.error());
                }
                return conn.execute_batch("COMMIT");
            }));
        },
        [&] {
            into.reset();
            bare_into.reset();
            into.emplace("marks-bench-into");
            bare_into.emplace("marks-bench-bare");
        });
    // Each stage's total is averaged over the iterations and shown in milliseconds. For example,
    // 3.0 s of export over 2 iterations gives an export_ms of 1500.
    const double n = static_cast<double>(state.iterations());
    state.counters["marks"] = static_cast<double>(marks);
    state.counters["file_kb"] = static_cast<double>(bytes) / 1024;
    state.counters["export_ms"] = export_s / n * 1000;
    state.counters["seal_ms"] = seal_s / n * 1000;
    state.counters["open_ms"] = open_s / n * 1000;
    state.counters["merge_ms"] = merge_s / n * 1000;
}

}  // namespace

// Both benchmarks use manual time with fixed iteration counts, 5 for adding keys and 2 for the
// backup round trip.
BENCHMARK(BM_AddKeys)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupRoundTrip)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// BENCHMARK_MAIN supplies the main function that initialises the library and runs both benchmarks.
BENCHMARK_MAIN();
