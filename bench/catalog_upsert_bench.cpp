// Upserting 100,000 assets in scanner-sized batches of 512 through the repository, against
// two baselines on the same rows:
//   PlainInsert: a plain SQLite insert into an assets table without full-text upkeep and
//     without the catalogue's secondary indexes;
//   PlainInsertWithFullText: the same plain insert plus bare inserts of the same texts (split
//     beforehand) into both full-text tables, in the same transactions; with schema 1 it runs
//     on the catalogue's own schema (its four secondary indexes included), the honest floor
//     of the repository's work.
// Each runs on two orders of the same rows: order 0 sends the 500 folders interleaved, one
// row each in turn (every key lands far from the previous one); order 1 sends them folder
// by folder, as a scan walks a library. The baselines' connections get the repository's
// page cache and checkpoint settings, so the ratios compare the work, not the settings.
// Ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "quarn_core/cjk.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace {

constexpr int kAssets = 100'000;
constexpr int kBatch = 512;
constexpr int kFolders = 500;

// Row i of the library; `walk_order` numbers the rows folder by folder.
std::vector<quarn_core::AssetFile> make_assets(bool walk_order) {
    static const char* words[] = {"rain", "door", "wood", "creak", "metal", "impact", "wind", "gust", "crowd",
                                  "cheer", "engine", "idle", "glass", "break", "thunder", "distant"};
    std::vector<quarn_core::AssetFile> out;
    out.reserve(kAssets);
    for (int n = 0; n < kAssets; ++n) {
        const int i = walk_order ? (n % (kAssets / kFolders)) * kFolders + n / (kAssets / kFolders) : n;
        quarn_core::AssetFile a;
        const char* w1 = words[i % 16];
        const char* w2 = words[(i / 16) % 16];
        a.id = {"VOL-1", fmt::format("Library/Folder{:03}/{}_{}_{:06}.wav", i % kFolders, w1, w2, i)};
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
        if (i % 4 == 0) a.description_zh = "大雨 木门";
        a.category = "RAIN";
        a.abs_path = "/Volumes/VOL-1/" + a.id.rel_path;
        out.push_back(std::move(a));
    }
    return out;
}

std::filesystem::path fresh_db(const char* tag) {
    auto p = std::filesystem::temp_directory_path() / fmt::format("corvane-bench-{}-{}.db", tag, ::getpid());
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + suffix);
    return p;
}

constexpr const char* kPlainInsertSql =
    "INSERT INTO assets (volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms, duration_sec, "
    "sample_rate, channels, bit_depth, codec, description, description_zh, category, cat_id, has_bwf, "
    "abs_path, meta_keywords) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)";

// The assets table alone: the catalogue's columns and key, no secondary index.
constexpr const char* kPlainSchemaSql =
    "PRAGMA journal_mode = WAL; CREATE TABLE assets (volume_uuid TEXT NOT NULL, rel_path TEXT NOT NULL, "
    "file_name TEXT NOT NULL, ext TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0, mtime_ms "
    "INTEGER NOT NULL DEFAULT 0, duration_sec REAL, sample_rate INTEGER, channels INTEGER, bit_depth "
    "INTEGER, codec TEXT, description TEXT, description_zh TEXT, category TEXT, cat_id TEXT, has_bwf INTEGER "
    "NOT NULL DEFAULT 0, abs_path TEXT, ucs_locked INTEGER NOT NULL DEFAULT 0, desc_locked INTEGER NOT NULL "
    "DEFAULT 0, meta_keywords TEXT, PRIMARY KEY (volume_uuid, rel_path))";

void insert_plain(quarn_core::sqlite::Statement& st, const quarn_core::AssetFile& a) {
    st.bind(1, a.id.volume_uuid).bind(2, a.id.rel_path).bind(3, a.file_name).bind(4, a.ext)
        .bind(5, a.size_bytes).bind(6, a.mtime_ms).bind(7, a.duration_sec).bind(8, a.sample_rate)
        .bind(9, a.channels).bind(10, a.bit_depth).bind(11, a.codec).bind(12, a.description)
        .bind(13, a.description_zh).bind(14, a.category).bind(15, a.cat_id).bind(16, a.has_bwf)
        .bind(17, a.abs_path).bind(18, a.meta_keywords);
    if (!st.execute()) std::abort();
}

void BM_RepositoryUpsert(benchmark::State& state) {
    const auto assets = make_assets(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh_db("repo");
        auto repo = *quarn_core::SqliteRepository::open(path);
        state.ResumeTiming();
        for (int i = 0; i < kAssets; i += kBatch) {
            std::vector<quarn_core::AssetFile> batch(assets.begin() + i, assets.begin() + std::min(i + kBatch, kAssets));
            if (!repo->upsert_assets(batch)) state.SkipWithError("upsert failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kAssets);
}

void BM_PlainInsert(benchmark::State& state) {
    const auto assets = make_assets(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh_db("plain");
        auto conn = *quarn_core::sqlite::Connection::open(path);
        (void)conn.execute_batch(kPlainSchemaSql);
        (void)conn.execute_batch(quarn_core::SqliteRepository::kWriteTuningSql);
        state.ResumeTiming();
        for (int i = 0; i < kAssets; i += kBatch) {
            auto tx = *quarn_core::sqlite::Transaction::begin(conn);
            auto st = *conn.prepare_cached(kPlainInsertSql);
            for (int j = i; j < std::min(i + kBatch, kAssets); ++j) insert_plain(*st, assets[j]);
            (void)tx.commit();
        }
    }
    state.SetItemsProcessed(state.iterations() * kAssets);
}

// The texts of the Chinese full-text row, split as the repository splits them.
struct ZhTexts {
    std::string name, desc, cat;
};

void BM_PlainInsertWithFullText(benchmark::State& state) {
    const auto assets = make_assets(state.range(0) != 0);
    const bool real_schema = state.range(1) != 0;
    std::vector<ZhTexts> zh;
    zh.reserve(assets.size());
    for (const auto& a : assets)
        zh.push_back({quarn_core::cjk::split_cjk_chars(a.file_name),
                      quarn_core::cjk::split_cjk_chars(a.description_zh.value_or("")),
                      quarn_core::cjk::split_cjk_chars(a.category.value_or(""))});
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh_db("bare");
        if (real_schema) (void)*quarn_core::SqliteRepository::open(path);
        auto conn = *quarn_core::sqlite::Connection::open(path);
        if (!real_schema)
            (void)conn.execute_batch(
                std::string(kPlainSchemaSql) +
                "; CREATE VIRTUAL TABLE assets_fts USING fts5(file_name, description, description_zh, category, "
                "cat_id, tokenize = 'unicode61'); CREATE VIRTUAL TABLE assets_fts_zh USING fts5(zh_name, zh_desc, "
                "zh_cat, tokenize = 'unicode61');");
        (void)conn.execute_batch(quarn_core::SqliteRepository::kWriteTuningSql);
        state.ResumeTiming();
        for (int i = 0; i < kAssets; i += kBatch) {
            auto tx = *quarn_core::sqlite::Transaction::begin(conn);
            auto st = *conn.prepare_cached(kPlainInsertSql);
            auto fts = *conn.prepare_cached(
                "INSERT INTO assets_fts(rowid, file_name, description, description_zh, category, cat_id) "
                "VALUES (?1,?2,?3,?4,?5,?6)");
            auto fts_zh =
                *conn.prepare_cached("INSERT INTO assets_fts_zh(rowid, zh_name, zh_desc, zh_cat) VALUES (?1,?2,?3,?4)");
            for (int j = i; j < std::min(i + kBatch, kAssets); ++j) {
                const auto& a = assets[j];
                insert_plain(*st, a);
                const std::int64_t rowid = conn.last_insert_rowid();
                fts->bind(1, rowid).bind(2, a.file_name).bind(3, a.description).bind(4, a.description_zh)
                    .bind(5, a.category).bind(6, a.cat_id);
                if (!fts->execute()) std::abort();
                fts_zh->bind(1, rowid).bind(2, zh[j].name).bind(3, zh[j].desc).bind(4, zh[j].cat);
                if (!fts_zh->execute()) std::abort();
            }
            (void)tx.commit();
        }
    }
    state.SetItemsProcessed(state.iterations() * kAssets);
}

BENCHMARK(BM_RepositoryUpsert)->ArgName("order")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainInsert)->ArgName("order")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainInsertWithFullText)
    ->ArgNames({"order", "schema"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corvane_bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int order = 0; order < 2; ++order) {
        const double repo = reporter.time_of(fmt::format("BM_RepositoryUpsert/order:{}/", order));
        if (repo <= 0) continue;
        fmt::print("\norder {} ({}): repository upsert {:.0f} ms\n", order,
                   order ? "folder by folder" : "folders interleaved", repo);
        const auto ratio = [&](const char* what, const std::string& name) {
            if (const double base = reporter.time_of(name); base > 0)
                fmt::print("  / {:<58} {:>6.0f} ms = {:.2f}x\n", what, base, repo / base);
        };
        ratio("plain insert without full text", fmt::format("BM_PlainInsert/order:{}/", order));
        ratio("plain insert + bare full-text inserts", fmt::format("BM_PlainInsertWithFullText/order:{}/schema:0/", order));
        ratio("the same on the catalogue's schema (its indexes too)",
              fmt::format("BM_PlainInsertWithFullText/order:{}/schema:1/", order));
    }
    benchmark::Shutdown();
}
