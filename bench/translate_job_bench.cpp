// The dictionary translation job over a 100,000-asset catalogue, against a bare loop on the
// same database: each page of 2,000 rows read, every description put through the dictionary
// and the same four statements run per row in one transaction per page. Mode "all" makes
// every run translate every row again, so both work on identical data each time.
#include <benchmark/benchmark.h>

#include <optional>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "corvane_desktop/translate_jobs.hpp"
#include "quarn_core/cjk.hpp"
#include "quarn_core/translate.hpp"

namespace {

constexpr int kAssets = 100'000;
// Rows per SELECT page and per transaction in the bare loop: 100,000 / 2,000 gives 50 pages, so
// each run of the bare loop commits 50 transactions.
constexpr std::int64_t kPage = 2'000;

// Builds the catalogue once, on first call, and both benchmarks share it; each benchmark calls
// this before its timed loop, so building it is never timed.
corvane_bench::Catalogue& catalogue() {
    static corvane_bench::Catalogue cat = [] {
        corvane_bench::Catalogue c("translate-bench");
        // With 24 words, the indices i % 24, (i / 24) % 24 and (i / 576) % 24 give word triples
        // that repeat every 13,824 rows; for example, i = 600 gives "door", "wood", "wood". The
        // six-digit i in each name keeps every id distinct.
        static const char* words[] = {"door", "wood", "creak", "slow", "rain", "heavy", "metal", "impact",
                                      "wind", "gust", "crowd", "cheer", "engine", "idle", "glass", "break",
                                      "thunder", "distant", "footsteps", "gravel", "explosion", "large", "dog", "bark"};
        std::vector<quarn_core::AssetFile> batch;
        for (int i = 0; i < kAssets; ++i) {
            quarn_core::AssetFile a;
            const char* w1 = words[i % 24];
            const char* w2 = words[(i / 24) % 24];
            const char* w3 = words[(i / 576) % 24];
            a.id = {"VOL-1", fmt::format("Library/Folder{:03}/{}_{}_{:06}.wav", i % 500, w1, w2, i)};
            a.file_name = fmt::format("{}_{}_{:06}.wav", w1, w2, i);
            a.ext = "wav";
            a.size_bytes = 100'000 + i;
            a.description = fmt::format("{} {} {}, recorded close", w1, w2, w3);
            a.category = "RAIN";
            a.abs_path = "/Volumes/VOL-1/" + a.id.rel_path;
            batch.push_back(std::move(a));
            // Only full batches of 1,000 are upserted, so every row reaches the catalogue only
            // while kAssets is a multiple of 1,000; a failed upsert aborts rather than benchmark a
            // partial catalogue.
            if (batch.size() == 1000) {
                if (!c.repo->upsert_assets(batch)) std::abort();
                batch.clear();
            }
        }
        return c;
    }();
    return cat;
}

void BM_DictJob(benchmark::State& state) {
    auto& cat = catalogue();
    // The host handle gets null pointers and an event callback that ignores every name and payload
    // it is given.
    corvane_desktop::host::AppHandle app(nullptr, nullptr, [](std::string_view, const corvane_desktop::Json&) {});
    corvane_desktop::TranslateJobArgs args;
    args.mode = "all";
    args.engine = "dict";
    for (auto _ : state) {
        // A fresh session per iteration makes the progress count start at zero, so the check below
        // sees only this run's rows.
        auto session = std::make_shared<corvane_desktop::TranslateSession>();
        corvane_desktop::run_translate_loop(cat.repo, app, session, args);
        // The progress is read through the session's lock, and a run that translated fewer than
        // kAssets rows is reported as an error instead of a time.
        if (session->state.lock()->progress.translated != kAssets) state.SkipWithError("not every row translated");
    }
    state.SetItemsProcessed(state.iterations() * kAssets);
}

// Runs the same page-by-page work by hand on the repository's connection, without the job's
// session, progress or events.
void BM_BareLoop(benchmark::State& state) {
    auto& cat = catalogue();
    for (auto _ : state) {
        std::uint64_t written = 0;
        cat.repo->with_connection([&](quarn_core::sqlite::Connection& conn) {
            std::int64_t after = 0;
            for (;;) {
                struct Row {
                    std::int64_t rowid;
                    std::string file_name;
                    std::string source;
                    std::string category;
                };
                std::vector<Row> rows;
                {
                    // Keyset paging: rows with rowid above the last one seen, in rowid order.
                    // Because after starts at 0 and then takes each page's last rowid, every row
                    // is read once and an empty page ends the loop.
                    auto st = conn.prepare_cached(
                                      "SELECT rowid, file_name, description, category FROM assets WHERE rowid > ?1 "
                                      "ORDER BY rowid LIMIT ?2")
                                  .value();
                    st->bind(1, after).bind(2, kPage);
                    // A failed step ends the page just as the end of the rows does.
                    while (st->step().value_or(false))
                        rows.push_back({st->get_i64(0).value(), st->get_text(1).value(), st->get_text(2).value(),
                                        st->get_text(3).value()});
                }
                if (rows.empty()) break;
                after = rows.back().rowid;
                std::vector<std::string> zh;
                zh.reserve(rows.size());
                // All of the page's translations are made before its transaction opens; a
                // description without a translation is written as an empty string.
                for (const auto& r : rows) zh.push_back(quarn_core::translate::en_to_zh_dict(r.source).value_or(""));
                auto tx = quarn_core::sqlite::Transaction::begin(conn).value();
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const auto& r = rows[i];
                    // Each row updates the description in assets and assets_fts, then deletes and
                    // reinserts its assets_fts_zh row with the name, translation and category
                    // split by split_cjk_chars. The four statements come from the connection's
                    // cache on every row.
                    auto u = conn.prepare_cached("UPDATE assets SET description_zh = ?1 WHERE rowid = ?2").value();
                    (void)u->bind(1, zh[i]).bind(2, r.rowid).execute();
                    auto f = conn.prepare_cached("UPDATE assets_fts SET description_zh = ?1 WHERE rowid = ?2").value();
                    (void)f->bind(1, zh[i]).bind(2, r.rowid).execute();
                    auto d = conn.prepare_cached("DELETE FROM assets_fts_zh WHERE rowid = ?1").value();
                    (void)d->bind(1, r.rowid).execute();
                    auto ins = conn.prepare_cached("INSERT INTO assets_fts_zh(rowid, zh_name, zh_desc, zh_cat)\n"
                                                   "VALUES (?1, ?2, ?3, ?4)")
                                   .value();
                    (void)ins->bind(1, r.rowid)
                        .bind(2, quarn_core::cjk::split_cjk_chars(r.file_name))
                        .bind(3, quarn_core::cjk::split_cjk_chars(zh[i]))
                        .bind(4, quarn_core::cjk::split_cjk_chars(r.category))
                        .execute();
                    // The execute results are discarded, so this counts rows whose four statements
                    // were run.
                    ++written;
                }
                (void)tx.commit();
            }
            return 0;
        });
        if (written != kAssets) state.SkipWithError("not every row written");
    }
    state.SetItemsProcessed(state.iterations() * kAssets);
}

// Three fixed iterations each; every iteration rewrites all 100,000 rows.
BENCHMARK(BM_DictJob)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Prints the ratio of the two runs after the table.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane_bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("dictionary job / bare loop", "BM_DictJob", "BM_BareLoop");
    // Deletes the catalogue after the runs; if filters skipped both benchmarks, this call builds
    // it first.
    catalogue().remove();
    benchmark::Shutdown();
}
