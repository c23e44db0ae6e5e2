// Upserting 100,000 assets in scanner-sized batches of 512, against a plain SQLite insert
// of the same rows into an assets table without full-text upkeep.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace {

// 100,000 rows in steps of 512 make 196 batches: 195 full ones and a last one of 160 rows (100,000
// − 195 × 512).
constexpr int kAssets = 100'000;
constexpr int kBatch = 512;

// Builds the rows once, outside any timing. The first word changes with every asset and the second
// every 16, so word pairs repeat every 256 rows. The zero-padded index keeps each rel_path, and so
// each (volume, rel_path) key, distinct. For i = 37, words[5] and words[2] give
// "Library/Folder037/impact_wood_000037.wav".
std::vector<quarn_core::AssetFile> make_assets() {
    static const char* words[] = {"rain", "door", "wood", "creak", "metal", "impact", "wind", "gust", "crowd",
                                  "cheer", "engine", "idle", "glass", "break", "thunder", "distant"};
    std::vector<quarn_core::AssetFile> out;
    out.reserve(kAssets);
    for (int i = 0; i < kAssets; ++i) {
        quarn_core::AssetFile a;
        const char* w1 = words[i % 16];
        const char* w2 = words[(i / 16) % 16];
        a.id = {"VOL-1", fmt::format("Library/Folder{:03}/{}_{}_{:06}.wav", i % 500, w1, w2, i)};
        a.file_name = fmt::format("{}_{}_{:06}.wav", w1, w2, i);
        a.ext = "wav";
        a.size_bytes = 100000 + i;
        a.mtime_ms = 1700000000000 + i;
        a.duration_sec = 1.5;
        a.sample_rate = 48000;
        a.channels = 2;
        a.bit_depth = 24;
        a.codec = "PCM";
        a.description = fmt::format("{} {} recorded close", w1, w2);
        // Only every fourth row carries a second-language description; the other rows leave that
        // field as default-constructed.
        if (i % 4 == 0) a.description_zh = "大雨 木门";
        a.category = "RAIN";
        // abs_path is built from rel_path, so it must come after the id is assigned.
        a.abs_path = "/Volumes/VOL-1/" + a.id.rel_path;
        out.push_back(std::move(a));
    }
    return out;
}

// The process id in the name keeps runs of two processes apart. Deleting the database and its -wal
// and -shm companions gives every iteration an empty catalogue, and removing a file that does not
// exist is not an error.
std::filesystem::path fresh_db(const char* tag) {
    auto p = std::filesystem::temp_directory_path() / fmt::format("corvane-bench-{}-{}.db", tag, ::getpid());
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + suffix);
    return p;
}

// Row generation, the file cleanup and the open run untimed. The timed span covers the batch
// copies and the upsert calls.
void BM_RepositoryUpsert(benchmark::State& state) {
    const auto assets = make_assets();
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh_db("repo");
        auto repo = *quarn_core::SqliteRepository::open(path);
        state.ResumeTiming();
        for (int i = 0; i < kAssets; i += kBatch) {
            // Copies at most 512 rows into the batch. This copy falls inside the timed region,
            // while the plain-insert run binds straight from the shared vector.
            std::vector<quarn_core::AssetFile> batch(assets.begin() + i, assets.begin() + std::min(i + kBatch, kAssets));
            if (!repo->upsert_assets(batch)) state.SkipWithError("upsert failed");
        }
    }
    // Items per second come from this count: 3 iterations report 300,000 items.
    state.SetItemsProcessed(state.iterations() * kAssets);
}

// The baseline uses the same rows, the same WAL journal and the same batch boundaries, with one
// transaction per batch. Its table has the same primary key and nothing else to keep up to date.
void BM_PlainInsert(benchmark::State& state) {
    const auto assets = make_assets();
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh_db("plain");
        auto conn = *quarn_core::sqlite::Connection::open(path);
        (void)conn.execute_batch(
            "PRAGMA journal_mode = WAL; CREATE TABLE assets (volume_uuid TEXT NOT NULL, rel_path TEXT NOT NULL, "
            "file_name TEXT NOT NULL, ext TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0, mtime_ms "
            "INTEGER NOT NULL DEFAULT 0, duration_sec REAL, sample_rate INTEGER, channels INTEGER, bit_depth "
            "INTEGER, codec TEXT, description TEXT, description_zh TEXT, category TEXT, cat_id TEXT, has_bwf INTEGER "
            "NOT NULL DEFAULT 0, abs_path TEXT, ucs_locked INTEGER NOT NULL DEFAULT 0, desc_locked INTEGER NOT NULL "
            "DEFAULT 0, meta_keywords TEXT, PRIMARY KEY (volume_uuid, rel_path))");
        state.ResumeTiming();
        for (int i = 0; i < kAssets; i += kBatch) {
            auto tx = *quarn_core::sqlite::Transaction::begin(conn);
            // The statement is fetched through the connection's cached-statement call once per
            // batch, not once per row.
            auto st = *conn.prepare_cached(
                "INSERT INTO assets (volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms, duration_sec, "
                "sample_rate, channels, bit_depth, codec, description, description_zh, category, cat_id, has_bwf, "
                "abs_path, meta_keywords) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)");
            for (int j = i; j < std::min(i + kBatch, kAssets); ++j) {
                const auto& a = assets[j];
                // There are 18 bindings for the 18 listed columns. ucs_locked and desc_locked are
                // not listed, so they take their default of 0. Each bind returns the statement,
                // which is what allows the chain.
                st->bind(1, a.id.volume_uuid).bind(2, a.id.rel_path).bind(3, a.file_name).bind(4, a.ext)
                    .bind(5, a.size_bytes).bind(6, a.mtime_ms).bind(7, a.duration_sec).bind(8, a.sample_rate)
                    .bind(9, a.channels).bind(10, a.bit_depth).bind(11, a.codec).bind(12, a.description)
                    .bind(13, a.description_zh).bind(14, a.category).bind(15, a.cat_id).bind(16, a.has_bwf)
                    .bind(17, a.abs_path).bind(18, a.meta_keywords);
                (void)st->execute();
            }
            (void)tx.commit();
        }
    }
    state.SetItemsProcessed(state.iterations() * kAssets);
}

// Runs a fixed 3 iterations, because each one writes 100,000 rows into a fresh database.
BENCHMARK(BM_RepositoryUpsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Prints the ratio of the two runs after the table.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane_bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The two runs are looked up by their registered function names.
    reporter.print_ratio("upsert with full-text upkeep / plain insert", "BM_RepositoryUpsert", "BM_PlainInsert");
    benchmark::Shutdown();
}
