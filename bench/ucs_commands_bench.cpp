// The UCS commands over 200,000 generated assets in four volumes: every other row carries a
// category value (300 distinct values: CatIDs and main-only values), the rest have none and
// are named so that the classifier places most of them by file name, folder, vendor category
// or description. Each benchmark times the command's work and, in the same iteration, a bare
// baseline of the same reads; "ratio" is command time over baseline time.
//
//   back-fill:     every unclassified row in pages of 20,000 (classify, write, both tables)
//                  beside one SELECT of the same rows classified in memory, nothing written
//   ucs_index:     the counts by category beside the bare grouped COUNT
//   unclassified:  the first page of "__UNCLASSIFIED__" beside the same LIMIT over
//                  "cat_id IS NULL OR cat_id = ''" (ratio), and with the same ORDER BY too
//                  (ratio_same_order)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/ucs.hpp"
#include "quarn_core/ucs_backfill.hpp"
#include "quarn_core/ucs_stored.hpp"

namespace {

using quarn_core::AssetFile;

constexpr int kAssets = 200000;
constexpr int kVolumes = 4;
// Rows are made for every i below this; the odd i (even rowids) get no cat_id, so 100,000 rows
// start out unclassified.
constexpr std::uint64_t kBackfillPage = 20000;
// Both sides of the unclassified benchmark abort unless exactly this many rows come back, so at
// least 100 unclassified rows must exist when it runs.
constexpr std::uint32_t kListPage = 100;

const std::vector<std::string> kWords{"Door", "Slam", "Glass", "Metal", "Wood", "Thunder", "Rain", "Wind",
                                      "Explosion", "Gun", "Car", "Engine", "Crowd", "Water", "Fire", "Bird",
                                      "Whoosh", "Impact", "Creak", "Footstep", "Snow", "Ice", "Laser", "Cloth"};
const std::vector<std::string> kFolders{"Doors", "Footsteps", "Water", "Glass", "Vehicles", "Weapons", "Impacts",
                                        "Misc"};
const std::vector<std::string> kVendor{"Doors | Wood", "Water", "Guns", "Crowds", "Fire", "Designed", "Other"};

// 300 stored values: 280 CatIDs and 20 main-only values of the tree.
std::vector<std::string> value_pool() {
    // The taxonomy needs at least one main and one sub, because both counts are used as divisors
    // below.
    std::vector<std::string> cat_ids, mains;
    for (const auto& m : quarn_core::ucs::taxonomy()) {
        mains.push_back(m.id);
        for (const auto& s : m.subs) cat_ids.push_back(s.id);
    }
    std::vector<std::string> pool;
    // Picks subs with a stride of 7 that wraps around the sub count; for example, with 50 subs, i
    // = 10 takes index 70 % 50 = 20.
    for (std::size_t i = 0; i < 280; ++i) pool.push_back(cat_ids[(i * 7) % cat_ids.size()]);
    for (std::size_t i = 0; i < 20; ++i) pool.push_back(mains[(i * 3) % mains.size()]);
    return pool;
}

corvane_bench::Catalogue& catalogue() {
    // Built once, on the first call, in a function-local static, so every benchmark shares the
    // same 200,000 rows; any failed upsert aborts the run.
    static corvane_bench::Catalogue cat = [] {
        corvane_bench::Catalogue c("ucs-bench");
        for (int v = 0; v < kVolumes; ++v)
            if (!c.repo->upsert_volume({fmt::format("VOL{}", v), fmt::format("Library {}", v), {}, true, 0}))
                std::abort();
        const auto pool = value_pool();
        // A fixed seed makes every run generate the same names, folders and stored values.
        std::mt19937 rng(20240701);
        auto word = [&] { return kWords[rng() % kWords.size()]; };
        std::vector<AssetFile> batch;
        for (int i = 0; i < kAssets; ++i) {
            AssetFile a;
            a.ext = "wav";
            // Groups 1,000 consecutive rows under one of 40 libraries; for example, i = 41,500
            // gives 41 % 40 = 1, so "Lib 01/…".
            std::string folder = fmt::format("Lib {:02}/{}", (i / 1000) % 40, kFolders[rng() % kFolders.size()]);
            // Row ids follow i + 1: the even ones are unclassified.
            if (i % 2 == 0) {
                a.file_name = fmt::format("{} {} {:05}.wav", word(), word(), i);
                a.cat_id = pool[rng() % pool.size()];
            } else {
                // Cycles the odd rows through four naming styles: i = 1 gives case 0, i = 3 case
                // 1, i = 5 case 2, i = 7 case 3, then repeats.
                switch ((i / 2) % 4) {
                    // `rng() % 280` draws only from the first 280 pool entries (the CatIDs) and
                    // puts one at the front of the file name.
                    case 0: a.file_name = fmt::format("{}_{} {:05}.wav", pool[rng() % 280], word(), i); break;
                    case 1: a.file_name = fmt::format("Take {:05}.wav", i); break;
                    case 2:
                        a.file_name = fmt::format("Take {:05}.wav", i);
                        a.category = kVendor[rng() % kVendor.size()];
                        // Moves the row to a "Misc" folder, so the folder adds nothing and the
                        // vendor category has to do the placing.
                        folder = fmt::format("Lib {:02}/Misc", (i / 1000) % 40);
                        break;
                    default:
                        a.file_name = fmt::format("Take {:05}.wav", i);
                        a.description = fmt::format("{} {}, {} {}, {}", word(), word(), word(), word(), word());
                        folder = fmt::format("Lib {:02}/Misc", (i / 1000) % 40);
                }
            }
            // Spreads rows over the four volumes in turn by i % 4.
            a.id = {fmt::format("VOL{}", i % kVolumes), folder + "/" + a.file_name};
            a.size_bytes = 1000;
            a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
            batch.push_back(std::move(a));
            // Writes in batches of 5,000; 200,000 is a multiple of 5,000, so no partial batch is
            // left after the loop.
            if (batch.size() == 5000) {
                if (!c.repo->upsert_assets(batch)) std::abort();
                batch.clear();
            }
        }
        (void)c.repo->with_connection([](quarn_core::sqlite::Connection& conn) {
            return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
        });
        return c;
    }();
    return cat;
}

// Puts the generated half back to unclassified after a back-fill.
void reset_unclassified() {
    auto r = catalogue().repo->with_connection([](quarn_core::sqlite::Connection& conn) {
        // `rowid % 2 = 0` matches only the rows generated without a category; the ones a back-fill
        // gave a cat_id are set back to NULL.
        return conn.execute_batch("UPDATE assets SET cat_id = NULL WHERE rowid % 2 = 0 AND cat_id IS NOT NULL;"
                                  "PRAGMA wal_checkpoint(TRUNCATE)");
    });
    if (!r) std::abort();
}

using corvane_bench::compare;

// The reset step for benchmarks whose timed work writes nothing.
void nothing() {}

void BM_BackfillAllPages(benchmark::State& state) {
    auto& repo = *catalogue().repo;
    std::map<std::string, std::string> labels;
    const auto volumes = repo.list_volumes().value();
    for (const auto& v : volumes) labels[v.uuid] = v.label;
    // Turns stored optional strings into views into the row, which stays alive for each classify
    // call in the loop below.
    auto opt = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    std::uint64_t placed = 0, classified = 0, pages = 0;
    // Runs the paged back-fill as the command and an in-memory classification of the same rows as
    // the baseline; reset_unclassified is passed so every iteration starts with the same
    // unclassified rows.
    compare(
        state,
        [&] {
            classified = pages = 0;
            std::int64_t after = 0;
            // `pages` is incremented after every call, including the one that reports done, so it
            // equals the number of pages fetched.
            for (bool done = false; !done; ++pages) {
                auto page = quarn_core::ucs::backfill_ucs_page(repo, {after, kBackfillPage, false, false, {}, {}, {}});
                if (!page) std::abort();
                classified += page->report.classified;
                // `last_rowid` is the cursor for the next page; starting from 0 covers the whole
                // table.
                after = page->report.last_rowid;
                done = page->report.done;
            }
        },
        [&] {
            placed = 0;
            // Reads every back-fill target in one call; `placed` counts the rows for which
            // classify answers a value.
            auto rows = repo.ucs_backfill_targets(0, 0, std::nullopt, std::nullopt, true, std::nullopt).value();
            for (const auto& t : rows)
                placed += quarn_core::ucs::classify({t.file_name, t.rel_path, labels[t.volume_uuid], std::nullopt,
                                                     opt(t.category), opt(t.description), opt(t.meta_keywords),
                                                     true})
                              .has_value();
        },
        reset_unclassified);
    // The counters show the last iteration's values, because each lambda zeroes its totals at its
    // start.
    state.counters["classified"] = static_cast<double>(classified);
    state.counters["placed_in_memory"] = static_cast<double>(placed);
    state.counters["pages"] = static_cast<double>(pages);
}

void BM_UcsIndex(benchmark::State& state) {
    auto& repo = *catalogue().repo;
    // Resets first so the counts do not depend on whether the back-fill benchmark has just run.
    reset_unclassified();
    std::size_t rows = 0;
    compare(
        state, [&] { rows = repo.ucs_index(1000, std::nullopt, std::nullopt).value().rows.size(); },
        [&] {
            auto groups = repo.with_connection([](quarn_core::sqlite::Connection& conn) {
                auto st = conn.prepare("SELECT cat_id, COUNT(*) FROM assets GROUP BY cat_id").value();
                std::size_t n = 0;
                while (st.step().value()) n += st.get_i64(1).value() > 0;
                return n;
            });
            benchmark::DoNotOptimize(groups);
        },
        nothing);
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_UnclassifiedFirstPage(benchmark::State& state, bool same_order) {
    auto& repo = *catalogue().repo;
    reset_unclassified();
    // The SQL is built once, outside the timed lambdas; same_order adds an ORDER BY, so the
    // baseline must sort as well as stop at LIMIT.
    const std::string sql = fmt::format("SELECT {} FROM assets a WHERE cat_id IS NULL OR cat_id = ''{} LIMIT {}",
                                        quarn_core::sqlite::asset_columns(),
                                        same_order ? " ORDER BY a.rel_path ASC, a.volume_uuid ASC, a.rel_path ASC" : "",
                                        kListPage);
    compare(
        state,
        [&] {
            auto r = repo.list_assets_by_ucs("__UNCLASSIFIED__", kListPage, 0, std::nullopt, std::nullopt, std::nullopt);
            if (!r || r->size() != kListPage) std::abort();
        },
        [&] {
            auto r = repo.with_connection([&](quarn_core::sqlite::Connection& conn) {
                auto st = conn.prepare(sql).value();
                return quarn_core::sqlite::read_assets(st);
            });
            if (!r || r->size() != kListPage) std::abort();
        },
        nothing, same_order ? "ratio_same_order" : "ratio");
}

}  // namespace

// Three iterations, since each one classifies and writes the whole unclassified half and then
// resets it; UseManualTime takes each iteration's time from compare.
BENCHMARK(BM_BackfillAllPages)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UcsIndex)->UseManualTime()->Unit(benchmark::kMillisecond);
// The same benchmark is registered twice, once with a bare LIMIT baseline ("ratio") and once with
// an ordered baseline ("ratio_same_order").
BENCHMARK_CAPTURE(BM_UnclassifiedFirstPage, bare_limit, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UnclassifiedFirstPage, same_order, true)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
