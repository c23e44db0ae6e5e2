/*
 * Tests rebuild_search_index, which rewrites the assets' rows in the two full-text tables in
 * batches and reports its progress. Assets are inserted by raw SQL together with stale full-text
 * rows that carry the extra word "stale". After a rebuild, counting the rows that still match
 * 'stale' shows which assets were rewritten and which were left alone. The progress callback
 * receives (done, total) pairs: one before any batch and one after each committed batch, and the
 * expected reports put the batches at 5000 assets. The scope is a single volume or a list of
 * online volumes, and a failing batch stops the run without undoing earlier batches.
 */
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalog_fixture.hpp"
#include "quarn_core/repository.hpp"

namespace {

using quarn_core::OptionalList;
using quarn_core::testing::TempCatalog;
using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Adds `count` assets to a volume straight through SQL, each with full-text rows that carry
// the extra word "stale", so a test can tell rebuilt rows from untouched ones.
void add_stale_assets(TempCatalog& cat, const std::string& volume, int count) {
    // The recursive CTE yields 1..count. Each rel_path embeds the volume id, so paths never
    // collide across volumes, and file names run door1.wav, door2.wav, … for exact phrase lookups
    // later.
    cat.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
        "INSERT INTO assets (volume_uuid, rel_path, file_name, ext, description, description_zh, category) "
        "SELECT '{0}', 'sfx/' || '{0}' || i || '.wav', 'door' || i || '.wav', 'wav', 'wooden door', "
        "'木门', 'DOORS' FROM n",
        volume, count));
    // These full-text rows copy each asset's own text, but the file name ends in " stale" and the
    // Chinese description is the spaced "木 门". A rebuild must replace exactly these rows.
    cat.exec(fmt::format(
        "INSERT INTO assets_fts(rowid, file_name, description, description_zh, category, cat_id) "
        "SELECT rowid, file_name || ' stale', description, description_zh, category, cat_id FROM assets "
        "WHERE volume_uuid = '{0}';"
        "INSERT INTO assets_fts_zh(rowid, zh_name, zh_desc, zh_cat) "
        "SELECT rowid, file_name || ' stale', '木 门', category FROM assets WHERE volume_uuid = '{0}';",
        volume));
}

// Counts the volume's assets whose rowid is among the table's 'stale' matches, or with stale=false
// is not among them. The false form also counts assets that have no full-text row at all, so it
// equals the volume size only after every row has been rewritten.
std::int64_t count_volume(TempCatalog& cat, const std::string& table, const std::string& volume, bool stale) {
    return cat.scalar(fmt::format("SELECT COUNT(*) FROM assets a WHERE a.volume_uuid = '{1}' AND a.rowid {2} IN "
                                  "(SELECT rowid FROM {0} WHERE {0} MATCH 'stale')",
                                  table, volume, stale ? "" : "NOT"));
}

// Each asset of the volume has exactly one row in each full-text table (row ids are unique
// there).
void expect_one_row_each(TempCatalog& cat, const std::string& volume) {
    // NOT EXISTS turns a missing row into a nonzero count. The result must be 0 for both tables.
    for (const char* table : {"assets_fts", "assets_fts_zh"}) {
        EXPECT_EQ(cat.scalar(fmt::format("SELECT COUNT(*) FROM assets a WHERE a.volume_uuid = '{}' AND NOT EXISTS "
                                         "(SELECT 1 FROM {} f WHERE f.rowid = a.rowid)",
                                         volume, table)),
                  0)
            << table;
    }
}

// volume and online are passed to the rebuild as they stand. rebuilt_volume names the one volume
// whose rows must be fresh afterwards, and reports lists the exact (done, total) callbacks, the
// last of which must equal the returned count.
struct ScopeCase {
    const char* name;
    std::optional<std::string> volume;
    OptionalList online;
    std::string rebuilt_volume;  // empty: nothing is rebuilt
    Reports reports;
};

class RebuildScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(RebuildScope, ReportsEachBatchAndRewritesOnlyTheScope) {
    const ScopeCase& c = GetParam();
    TempCatalog cat;
    // Batch-sized only where the case rebuilds; the volumes it must leave alone need no more
    // than a few stale rows to show that.
    std::vector<std::pair<std::string, int>> volumes;
    // A: 10000 is two full batches, B: 4999 is one short batch, C: 5000 is exactly one batch. A
    // volume outside the case's scope gets only 30 rows.
    for (const auto& [v, n] : {std::pair{"A", 10000}, {"B", 4999}, {"C", 5000}})
        volumes.emplace_back(v, v == c.rebuilt_volume ? n : 30);
    // The deletion that follows leaves some assets with no English row (rowid divisible by 7) or
    // no Chinese row (divisible by 11). In scope the rebuild must recreate those rows, and outside
    // it the gaps must stay.
    for (const auto& [v, n] : volumes) add_stale_assets(cat, v, n);
    // Rows lost before the rebuild come back.
    cat.exec("DELETE FROM assets_fts WHERE rowid % 7 = 0; DELETE FROM assets_fts_zh WHERE rowid % 11 = 0;");

    Reports got;
    // The callback only records. Its second value is the scope's asset total, fixed before the
    // first batch.
    auto n = cat.repo().rebuild_search_index([&](std::uint64_t d, std::uint64_t t) { got.emplace_back(d, t); },
                                             c.volume, c.online);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(got, c.reports);
    // With nothing in scope the single report {0, 0} still arrives, so back() is always valid
    // here.
    EXPECT_EQ(*n, c.reports.back().first);

    for (const auto& [v, size] : volumes) {
        if (v != c.rebuilt_volume) continue;
        expect_one_row_each(cat, v);
        for (const char* table : {"assets_fts", "assets_fts_zh"}) {
            // Zero stale matches and a fresh row for every asset means each row was rewritten,
            // including those deleted earlier.
            EXPECT_EQ(count_volume(cat, table, v, true), 0) << table;
            EXPECT_EQ(count_volume(cat, table, v, false), size) << table;
        }
    }
    // Outside the scope nothing was touched: the stale rows are all still there.
    for (const auto& [v, size] : volumes) {
        if (v == c.rebuilt_volume) continue;
        // Outside the scope the stale matches must equal the assets that survived the mod-7
        // deletion, so no row was rewritten there and no missing row was restored.
        EXPECT_EQ(count_volume(cat, "assets_fts", v, true),
                  cat.scalar(fmt::format("SELECT COUNT(*) FROM assets WHERE volume_uuid = '{}' AND rowid % 7 != 0", v)));
    }
}

// VolumeWinsOverList passes volume B with the list {A} and only B is rebuilt. An empty online list
// or an empty volume string rebuilds nothing, and neither is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildScope,
    ::testing::Values(
        ScopeCase{"TwoFullBatches", "A", std::nullopt, "A", {{0, 10000}, {5000, 10000}, {10000, 10000}}},
        ScopeCase{"OneShortBatch", "B", std::nullopt, "B", {{0, 4999}, {4999, 4999}}},
        ScopeCase{"ExactlyOneBatch", std::nullopt, std::vector<std::string>{"C"}, "C", {{0, 5000}, {5000, 5000}}},
        ScopeCase{"VolumeWinsOverList", "B", std::vector<std::string>{"A"}, "B", {{0, 4999}, {4999, 4999}}},
        ScopeCase{"EmptyOnlineList", std::nullopt, std::vector<std::string>{}, "", {{0, 0}}},
        ScopeCase{"EmptyVolumeText", "", std::nullopt, "", {{0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The smallest and largest 64-bit row ids and a negative one between them must all be rebuilt, so
// the batch walk may not start above the minimum or stop below the maximum.
TEST(RebuildSearchIndex, ReachesEveryRowIdIncludingTheSmallest) {
    TempCatalog cat;
    cat.exec("INSERT INTO assets (rowid, volume_uuid, rel_path, file_name) VALUES "
             "(-9223372036854775808, 'V', 'a.wav', 'a.wav'), (-5, 'V', 'b.wav', 'b.wav'), "
             "(9223372036854775807, 'V', 'c.wav', 'c.wav')");
    Reports got;
    auto n = cat.repo().rebuild_search_index([&](std::uint64_t d, std::uint64_t t) { got.emplace_back(d, t); },
                                             std::nullopt, std::nullopt);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(got, (Reports{{0, 3}, {3, 3}}));
    expect_one_row_each(cat, "V");
}

// Authorizer hook for SQLite: it denies only INSERT into assets_fts_zh. table can be null for some
// actions, so it is checked before strcmp.
int deny_insert_into_zh(void*, int action, const char* table, const char*, const char*, const char*) {
    return action == SQLITE_INSERT && table && std::strcmp(table, "assets_fts_zh") == 0 ? SQLITE_DENY : SQLITE_OK;
}

TEST(RebuildSearchIndex, FailureInSecondBatchKeepsEveryOtherAssetSearchable) {
    TempCatalog cat;
    add_stale_assets(cat, "A", 12000);
    // The raw handle of the repository's own connection is fetched so the test can install an
    // authorizer on it in the middle of a rebuild.
    sqlite3* db = cat.repo().with_connection([](quarn_core::sqlite::Connection& c) { return c.handle(); });

    Reports got;
    // 12000 assets make three batches: 5000, 5000 and 2000. The authorizer goes on at done ==
    // 5000, after the first batch has committed, so the second batch's Chinese inserts are denied.
    auto n = cat.repo().rebuild_search_index(
        [&](std::uint64_t d, std::uint64_t t) {
            got.emplace_back(d, t);
            // Once the first batch is committed, writes to the Chinese table start failing.
            if (d == 5000) sqlite3_set_authorizer(db, deny_insert_into_zh, nullptr);
        },
        "A", std::nullopt);
    // The authorizer is cleared before the checks, so the counting queries below run with no hook
    // on the connection.
    cat.repo().with_connection([](quarn_core::sqlite::Connection& c) {
        return sqlite3_set_authorizer(c.handle(), nullptr, nullptr);
    });
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), quarn_core::Error::Kind::Database);
    // No report follows the failed second batch, and the third batch is never started.
    EXPECT_EQ(got, (Reports{{0, 12000}, {5000, 12000}}));

    // The first batch is rebuilt, the failed batch rolled back and the rest untouched:
    // every asset still has its rows and is found by its own name.
    expect_one_row_each(cat, "A");
    // Both tables still hold 12000 rows: 5000 rebuilt and 7000 stale rows kept from before. The
    // English count proves that the second batch's English writes were rolled back together with
    // its failed Chinese ones.
    EXPECT_EQ(cat.scalar("SELECT COUNT(*) FROM assets_fts"), 12000);
    EXPECT_EQ(cat.scalar("SELECT COUNT(*) FROM assets_fts_zh"), 12000);
    EXPECT_EQ(count_volume(cat, "assets_fts", "A", false), 5000);
    EXPECT_EQ(count_volume(cat, "assets_fts", "A", true), 7000);
    EXPECT_EQ(count_volume(cat, "assets_fts_zh", "A", true), 7000);
    // The sampled ids sit at batch edges: 1 and 5000 in the rebuilt first batch, 5001 and 9999 in
    // the rolled-back second, and 10001 and 12000 in the never-reached third. The quoted phrase
    // door5000 matches only that exact token.
    for (int i : {1, 5000, 5001, 9999, 10001, 12000}) {
        for (const char* table : {"assets_fts", "assets_fts_zh"})
            EXPECT_EQ(cat.scalar(fmt::format("SELECT COUNT(*) FROM {0} WHERE {0} MATCH '\"door{1}\"'", table, i)), 1)
                << table << " " << i;
    }
}

TEST(RebuildSearchIndex, EmitsOneEventPerReport) {
    TempCatalog cat;
    add_stale_assets(cat, "A", 3);
    std::vector<std::string> events;
    // The wrapper runs the rebuild and turns each (done, total) report into a
    // "search-index-rebuild" event whose payload is an ordered JSON object.
    auto n = quarn_core::rebuild_search_index_with_events(
        cat.repo(),
        [&](std::string_view name, const nlohmann::ordered_json& payload) {
            events.push_back(fmt::format("{} {}", name, payload.dump()));
            // The sink throws on every call, yet the rebuild returns 3 and both events are
            // recorded, so a failing sink neither aborts the run nor drops later events.
            throw std::runtime_error("window gone");  // ignored
        },
        std::nullopt, std::nullopt);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(events, (std::vector<std::string>{R"(search-index-rebuild {"done":0,"total":3})",
                                                R"(search-index-rebuild {"done":3,"total":3})"}));
}

}  // namespace
