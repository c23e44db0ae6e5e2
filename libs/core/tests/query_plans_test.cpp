// The plans of the set-based statements: each finds its rows through an index instead of
// walking the catalogue once per item, and the added indexes leave other plans as they were.
#include <functional>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "plan_recorder.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;
using testing::PlanRecorder;
using testing::TempCatalog;

const OptionalList kOnline = std::vector<std::string>{"A", "B"};

class QueryPlans : public ::testing::Test {
protected:
    void SetUp() override {
        // One duplicate pair: the same name and size on two volumes.
        ASSERT_TRUE(cat_.repo().upsert_assets({make_asset("A", "sfx/door.wav"), make_asset("B", "sfx/door.wav"),
                                               make_asset("A", "amb/wind.wav"), make_asset("B", "x.wav")}));
    }
    TempCatalog cat_;
};

TEST_F(QueryPlans, SetBasedStatementsSeekThroughIndexes) {
    struct Case {
        const char* name;
        std::function<void(SqliteRepository&)> run;
        const char* marker;  // picks the statements of the case out of those run
        std::size_t statements;
        std::vector<std::string> required;  // in every statement's plan
        std::vector<std::string> forbidden;
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanRecorder plans(cat_.repo());
        c.run(cat_.repo());
        const std::vector<std::string> got = plans.take(c.marker);
        ASSERT_EQ(got.size(), c.statements);
        for (const std::string& plan : got) {
            for (const std::string& want : c.required) EXPECT_NE(plan.find(want), std::string::npos) << want << " in\n" << plan;
            for (const std::string& bad : c.forbidden) EXPECT_EQ(plan.find(bad), std::string::npos) << bad << " in\n" << plan;
        }
    }
}

}  // namespace
}  // namespace quarn_core
