// The plans of the set-based statements: each finds its rows through an index instead of
// walking the catalogue once per item, and the added indexes leave other plans as they were.
#include <functional>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "plan_recorder.hpp"
#include "quarn_core/query_indexes.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;
using testing::PlanRecorder;
using testing::TempCatalog;

// The online list for most scoped cases; A and B hold every row except S's two, so filtering on
// them keeps almost the whole table.
const OptionalList kOnline = std::vector<std::string>{"A", "B"};
// A small volume beside them: one duplicate pair.
const OptionalList kSmall = std::vector<std::string>{"S"};
// S listed beside B, so the paging case must combine S's two rows with B's two rows through a seek
// per volume rather than the path index.
const OptionalList kSmallAndB = std::vector<std::string>{"S", "B"};

// Every case shares this catalogue: 4 named rows, 300 tied search rows on A, then S's two rows and
// kKeyWalkOutsideRows filler rows on A, 306 plus that constant in all, which the second test
// checks.
class QueryPlans : public ::testing::Test {
protected:
    void SetUp() override {
        // One duplicate pair (same name and size on two volumes) and one marked file.
        ASSERT_TRUE(cat_.repo().upsert_assets({make_asset("A", "sfx/door.wav"), make_asset("B", "sfx/door.wav"),
                                               make_asset("A", "amb/wind.wav"), make_asset("B", "x.wav")}));
        // A group of equal scores large enough for a search to take its first rows in key order.
        std::vector<AssetFile> tied;
        // Names run from g/1000.wav to g/1299.wav, all distinct keys under folder g, and each
        // carries the description the tie case searches for.
        for (int i = 0; i < 300; ++i) {
            tied.push_back(make_asset("A", "g/" + std::to_string(1000 + i) + ".wav"));
            tied.back().description = "door";
        }
        ASSERT_TRUE(cat_.repo().upsert_assets(tied));
        // Enough rows on A that the small volume's scopes seek it per volume.
        std::vector<AssetFile> more{make_asset("S", "p/hit.wav"), make_asset("S", "q/hit.wav")};
        // Looping to the repository's own constant ties the filler count to that threshold rather
        // than to a fixed number.
        for (std::int64_t i = 0; i < SqliteRepository::kKeyWalkOutsideRows; ++i)
            more.push_back(make_asset("A", "more/" + std::to_string(10000 + i) + ".wav"));
        ASSERT_TRUE(cat_.repo().upsert_assets(more));
        picks_ = cat_.repo().create_workspace_folder("picks", std::nullopt).value().id;
        // The single mark is on amb/wind.wav, the row the rename case moves to amb/gust.wav, so
        // that case's UPDATE has a workspace row to find.
        ASSERT_TRUE(cat_.repo().add_workspace_items(picks_, {{"A", "amb/wind.wav"}}));
    }
    TempCatalog cat_;
    std::int64_t picks_ = 0;
};

// Each case runs one repository call while a PlanRecorder collects plans, keeps those whose
// statement text contains the marker, and checks their number and that each plan holds every
// required fragment and no forbidden one.
TEST_F(QueryPlans, SetBasedStatementsSeekThroughIndexes) {
    struct Case {
        const char* name;
        std::function<void(SqliteRepository&)> run;
        const char* marker;  // picks the statements of the case out of those run
        // A count above the expected one shows the call issuing a statement per item instead of
        // one set-based statement.
        std::size_t statements;
        std::vector<std::string> required;  // in every statement's plan
        // A trailing newline, as in "SCAN a\n", matches a bare table walk but not "SCAN a USING
        // ...", which walks an index.
        std::vector<std::string> forbidden;
    };
    // The plan line of a point lookup on both key columns of sqlite_autoindex_assets_1, the name
    // SQLite gives the index behind a UNIQUE or PRIMARY KEY constraint on assets.
    const std::string kKeySeek = "SEARCH a USING COVERING INDEX sqlite_autoindex_assets_1 (volume_uuid=? AND rel_path=?)";
    const std::vector<Case> cases{
        {"a bulk delete: the key table once, each key through the catalogue's key index",
         [](SqliteRepository& r) { ASSERT_TRUE(r.delete_asset_keys({{"B", "x.wav"}, {"B", "none.wav"}})); },
         "FROM corvane_del_keys k", 3, {"SCAN k\n", kKeySeek}, {"CORRELATED", "SCAN a\n", "SCAN a USING"}},
        {"select all, a later page: from the last key on, in index order",
         [](SqliteRepository& r) { ASSERT_TRUE(r.list_asset_keys_after(std::nullopt, StableId{"A", "amb"}, 2)); },
         "(a.rel_path, a.volume_uuid) >", 1,
         {"SEARCH a USING COVERING INDEX idx_assets_path_volume ((rel_path,volume_uuid)>(?,?))"}, {"TEMP B-TREE"}},
        {"select all of the online volumes, a later page: the volume test does not take the key index",
         [](SqliteRepository& r) { ASSERT_TRUE(r.list_asset_keys_after(kOnline, StableId{"A", "amb"}, 2)); },
         "(a.rel_path, a.volume_uuid) >", 1,
         {"SEARCH a USING COVERING INDEX idx_assets_path_volume ((rel_path,volume_uuid)>(?,?))"},
         {"TEMP B-TREE", "sqlite_autoindex_assets_1"}},
        {"select all of the online volumes, the first page",
         [](SqliteRepository& r) { ASSERT_TRUE(r.list_asset_keys_after(kOnline, std::nullopt, 2)); },
         "FROM assets a WHERE 1", 1, {"SCAN a USING COVERING INDEX idx_assets_path_volume"},
         {"TEMP B-TREE", "sqlite_autoindex_assets_1"}},
        {"select all of a small volume beside others, a later page: one seek per volume, merged in key order",
         [](SqliteRepository& r) { ASSERT_TRUE(r.list_asset_keys_after(kSmallAndB, StableId{"A", "p/hit.wav"}, 2)); },
         "volume_uuid ASC LIMIT ?3", 1,
         {"MERGE (UNION ALL)",
          "SEARCH assets USING COVERING INDEX sqlite_autoindex_assets_1 (volume_uuid=? AND rel_path>?)"},
         {"TEMP B-TREE", "idx_assets_path_volume", "SCAN"}},
        {"select all of a small volume, the first page",
         [](SqliteRepository& r) { ASSERT_EQ(r.list_asset_keys_after(kSmall, std::nullopt, 2).value().size(), 2u); },
         "volume_uuid ASC LIMIT ?3", 1,
         {"SEARCH assets USING COVERING INDEX sqlite_autoindex_assets_1 (volume_uuid=?)"},
         {"TEMP B-TREE", "idx_assets_path_volume", "SCAN"}},
        {"a duplicate group's rows: by name and size, not along the absolute paths",
         [](SqliteRepository& r) { ASSERT_EQ(r.duplicate_groups(10, std::nullopt, kOnline).value().size(), 1u); },
         "WHERE file_name = ?1 AND size_bytes = ?2", 1,
         {"SEARCH assets USING INDEX idx_assets_name_size (file_name=? AND size_bytes=?"}, {"idx_assets_abs"}},
        {"the duplicate groups: one pass over the table, not a seek per row from the key index",
         [](SqliteRepository& r) { ASSERT_TRUE(r.duplicate_groups(10, std::nullopt, kOnline)); },
         "GROUP BY file_name, size_bytes", 1, {"SCAN assets\n"}, {"sqlite_autoindex_assets_1", "idx_assets_name_size"}},
        {"the health check's duplicate counts, online volumes: the name and size index alone",
         [](SqliteRepository& r) { ASSERT_EQ(r.health_check(0, std::nullopt, kOnline).value().dup_groups, 1u); },
         "GROUP BY file_name, size_bytes", 2, {"SCAN assets USING COVERING INDEX idx_assets_name_size"},
         {"TEMP B-TREE FOR GROUP BY", "sqlite_autoindex_assets_1"}},
        {"the health check's duplicate counts, one volume",
         [](SqliteRepository& r) { ASSERT_TRUE(r.health_check(0, std::string("A"), std::nullopt)); },
         "GROUP BY file_name, size_bytes", 2, {"SCAN assets USING COVERING INDEX idx_assets_name_size"},
         {"TEMP B-TREE FOR GROUP BY", "sqlite_autoindex_assets_1"}},
        {"the duplicate groups of a small volume: its rows alone, through the key index",
         [](SqliteRepository& r) {
             // Both ways to name one volume, as the scope argument and as a one-entry online list,
             // must find S's hit.wav pair; the two expected statements are one per call.
             ASSERT_EQ(r.duplicate_groups(10, std::string("S"), std::nullopt).value().size(), 1u);
             ASSERT_EQ(r.duplicate_groups(10, std::nullopt, kSmall).value().size(), 1u);
         },
         "GROUP BY file_name, size_bytes", 2, {"SEARCH assets USING INDEX sqlite_autoindex_assets_1 (volume_uuid=?)"},
         {"SCAN assets", "idx_assets_name_size"}},
        {"the health check's duplicate counts of a small volume: its rows alone, through the key index",
         [](SqliteRepository& r) {
             // Two health checks and four marked statements, so each check runs two GROUP BY
             // statements; a dup_rows of 2 is S's two hit.wav rows.
             ASSERT_EQ(r.health_check(0, std::string("S"), std::nullopt).value().dup_groups, 1u);
             ASSERT_EQ(r.health_check(0, std::nullopt, kSmall).value().dup_rows, 2u);
         },
         "GROUP BY file_name, size_bytes", 4, {"SEARCH assets USING INDEX sqlite_autoindex_assets_1 (volume_uuid=?)"},
         {"SCAN assets", "idx_assets_name_size"}},
        {"a renamed file's marks: found by their key",
         [](SqliteRepository& r) {
             // sync_renamed_index is static and takes a connection, so it runs here through
             // with_connection; the old key matches the fixture's mark.
             ASSERT_TRUE(r.with_connection([](sqlite::Connection& c) {
                 return SqliteRepository::sync_renamed_index(c, {"A", "amb/wind.wav"}, "amb/gust.wav", "gust.wav",
                                                             "/Volumes/A/amb/gust.wav");
             }));
         },
         "UPDATE OR IGNORE workspace_items", 1,
         {"SEARCH workspace_items USING INDEX idx_ws_items_key (volume_uuid=? AND rel_path=?)"},
         {"SCAN workspace_items"}},
        {"a search's first rows of a large tie, a folder of any volume: still the walk in key order",
         [](SqliteRepository& r) {
             // The arguments are the full-text table, its ranking expression, the match text, a
             // limit of 1 and a scope of folder g on any volume; one row of the 300 equal scores
             // comes back, and the plan must walk the key index with no sort.
             ASSERT_EQ(r.query_fts_scoped("assets_fts", "bm25(assets_fts)", R"(("door"))", 1,
                                          SearchScope{"g", std::nullopt, std::nullopt})
                           .value()
                           .size(),
                       1u);
         },
         "SELECT a.rowid, a.volume_uuid, a.rel_path FROM assets a WHERE", 1,
         {"SCAN a USING COVERING INDEX sqlite_autoindex_assets_1"}, {"TEMP B-TREE", "idx_assets_path_volume"}},
        {"a marks folder's listing still starts from the folder's items",
         [&](SqliteRepository& r) { ASSERT_EQ(r.list_workspace_items(picks_, 10, 0).value().size(), 1u); },
         "JOIN workspace_items wi", 1,
         {"SEARCH wi USING INDEX idx_ws_items_added (folder_id=?)",
          "SEARCH assets USING INDEX sqlite_autoindex_assets_1 (volume_uuid=? AND rel_path=?)"},
         {"SCAN assets"}},
        {"the size of a scope: counted through the key index, never walked",
         [](SqliteRepository& r) {
             // The rows outside A and S: before, between and after them.
             ASSERT_TRUE(r.list_asset_keys_after(std::vector<std::string>{"S", "A"}, std::nullopt, 2));
             // The rows of B, then of S.
             ASSERT_TRUE(r.duplicate_groups(10, std::nullopt, kSmallAndB));
         },
         "FROM (SELECT 1 FROM assets WHERE", 5,
         {"SEARCH assets USING COVERING INDEX sqlite_autoindex_assets_1 (volume_uuid"}, {"SCAN assets"}},
    };
    // A new recorder per case, made before the call, so each take sees only that case's
    // statements.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanRecorder plans(cat_.repo());
        c.run(cat_.repo());
        const std::vector<std::string> got = plans.take(c.marker);
        // An ASSERT here leaves the whole test, so a wrong count stops the later cases;
        // SCOPED_TRACE names the failing one.
        ASSERT_EQ(got.size(), c.statements);
        for (const std::string& plan : got) {
            // Each failure prints the fragment and the whole plan, since plans differ by small
            // details such as COVERING or the index named.
            for (const std::string& want : c.required) EXPECT_NE(plan.find(want), std::string::npos) << want << " in\n" << plan;
            for (const std::string& bad : c.forbidden) EXPECT_EQ(plan.find(bad), std::string::npos) << bad << " in\n" << plan;
        }
    }
}

// The key pages, duplicate groups and health counts are taken with the query indexes in place,
// again after every index in query_indexes::kAll is dropped, and must match exactly; a rename must
// still move its mark.
TEST_F(QueryPlans, AnswersDoNotDependOnTheQueryIndexes) {
    // A catalogue of an earlier build lacks them until the build after start has made them.
    struct Answers {
        std::vector<StableId> keys, online_keys_after;
        std::vector<maintenance::DupGroup> groups;
        std::uint64_t dup_groups = 0, dup_rows = 0;
        // The defaulted comparison checks every member, so a different key order or any changed
        // group fails the test.
        bool operator==(const Answers&) const = default;
    };
    auto answers = [&] {
        Answers a;
        a.keys = cat_.repo().list_asset_keys_after(std::nullopt, std::nullopt, 100000).value();
        // A later page of five after the cursor (A, amb), the paging the path index serves when it
        // exists.
        a.online_keys_after = cat_.repo().list_asset_keys_after(kOnline, StableId{"A", "amb"}, 5).value();
        a.groups = cat_.repo().duplicate_groups(10, std::nullopt, kOnline).value();
        const maintenance::IndexHealth health = cat_.repo().health_check(0, std::nullopt, kOnline).value();
        a.dup_groups = health.dup_groups;
        a.dup_rows = health.dup_rows;
        return a;
    };
    const Answers with = answers();
    // 306 is the fixture's 4 named rows, 300 tied rows and S's 2 rows, plus the filler rows on A;
    // the check also proves the 100000 limit returned every key.
    ASSERT_EQ(with.keys.size(), 306u + static_cast<std::size_t>(SqliteRepository::kKeyWalkOutsideRows));
    // On A and B only sfx/door.wav sits in two places, giving one group.
    ASSERT_EQ(with.groups.size(), 1u);
    // Each index in query_indexes::kAll is dropped by name with plain SQL, leaving the catalogue
    // without any of them.
    for (const auto& index : query_indexes::kAll) cat_.exec("DROP INDEX " + std::string(index.name));
    EXPECT_TRUE(answers() == with);

    // A renamed file's marks follow it.
    ASSERT_TRUE(cat_.repo().with_connection([](sqlite::Connection& c) {
        // The rename runs on the catalogue without the query indexes; the listing below must then
        // show the mark under its new key.
        return SqliteRepository::sync_renamed_index(c, {"A", "amb/wind.wav"}, "amb/gust.wav", "gust.wav",
                                                    "/Volumes/A/amb/gust.wav");
    }));
    const auto marked = cat_.repo().list_workspace_items(picks_, 10, 0).value();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].id, (StableId{"A", "amb/gust.wav"}));
}

}  // namespace
}  // namespace quarn_core
