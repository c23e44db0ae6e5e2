// The query indexes on a catalogue an earlier build made: opening leaves them to the build
// that runs beside the program, each one is made on its own, and a stopped build leaves the
// catalogue as it was.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn_core/query_indexes.hpp"
#include "quarn_core/schema.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using Strs = std::vector<std::string>;

const Strs kAllNames{"idx_assets_name_size", "idx_assets_path_volume", "idx_ws_items_key"};

Strs query_indexes_in(sqlite::Connection& c) {
    Strs out;
    auto st = c.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN ('idx_assets_name_size', "
        "'idx_assets_path_volume', 'idx_ws_items_key') ORDER BY name");
    EXPECT_TRUE(st);
    while (st && st->step().value_or(false)) out.push_back(*st->get_text(0));
    return out;
}

Strs query_indexes_in(const std::filesystem::path& db) {
    auto c = sqlite::Connection::open(db);
    EXPECT_TRUE(c);
    return c ? query_indexes_in(*c) : Strs{};
}

// A version 14 catalogue holding an asset and a mark, as a build that never made the query
// indexes left it; `change` then runs on it.
void write_earlier_catalogue(const std::filesystem::path& db, const std::string& change = "") {
    {
        auto repo = SqliteRepository::open(db).value();
        ASSERT_TRUE(repo->upsert_asset(testing::make_asset("V", "sfx/door.wav")));
        const std::int64_t folder = repo->create_workspace_folder("picks", std::nullopt).value().id;
        ASSERT_TRUE(repo->add_workspace_items(folder, {{"V", "sfx/door.wav"}}));
    }
    auto c = sqlite::Connection::open(db);
    ASSERT_TRUE(c);
    for (const auto& index : query_indexes::kAll)
        ASSERT_TRUE(c->execute_batch("DROP INDEX " + std::string(index.name)));
    if (!change.empty()) {
        ASSERT_TRUE(c->execute_batch(change)) << change;
    }
}

struct Logged {
    Strs lines;
    query_indexes::Log log() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
};

TEST(QueryIndexes, OpeningLeavesThemToTheBuildBesideIt) {
    TempDir dir;
    write_earlier_catalogue(dir / "quarn.db");
    Logged opening;
    auto repo = SqliteRepository::open(dir / "quarn.db", opening.log());
    ASSERT_TRUE(repo) << repo.error().display();
    (*repo)->with_connection([](sqlite::Connection& c) { EXPECT_EQ(query_indexes_in(c), Strs{}); });
    EXPECT_EQ(opening.lines, Strs{});

    Logged built;
    query_indexes::Build(dir / "quarn.db").run(built.log());
    ASSERT_EQ(built.lines.size(), 2u) << ::testing::PrintToString(built.lines);
    EXPECT_EQ(built.lines[0], "making query indexes idx_assets_path_volume, idx_assets_name_size, idx_ws_items_key");
    EXPECT_THAT(built.lines[1], StartsWith("query indexes done in "));
    EXPECT_THAT(built.lines[1], ::testing::EndsWith(" ms, 3 of 3 made"));
    // The open repository reads through them at once, and the file keeps its version.
    (*repo)->with_connection([](sqlite::Connection& c) {
        EXPECT_EQ(query_indexes_in(c), kAllNames);
        EXPECT_EQ(*schema::schema_version(c), 14u);
        auto check = c.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && check->step().value_or(false));
        EXPECT_EQ(check->get_text(0).value_or(""), "ok");
    });
    EXPECT_EQ((*repo)->list_asset_keys_after(std::nullopt, std::nullopt, 10).value().size(), 1u);

    // Nothing missing: nothing to say.
    Logged again;
    query_indexes::Build(dir / "quarn.db").run(again.log());
    EXPECT_EQ(again.lines, Strs{});
}

TEST(QueryIndexes, OneThatCannotBeMadeKeepsNoneOfTheOthersFromBeingMade) {
    struct Case {
        const char* what;
        std::string change;
        std::string failing;
        const char* why;
    };
    const std::vector<Case> cases{
        {"the first one's name taken by a table", "CREATE TABLE idx_assets_path_volume (x)",
         "idx_assets_path_volume", "there is already a table named idx_assets_path_volume"},
        {"the second one's name taken by a view", "CREATE VIEW idx_assets_name_size AS SELECT 1",
         "idx_assets_name_size", "there is already a table named idx_assets_name_size"},
        {"the marks table missing", "DROP TABLE workspace_items", "idx_ws_items_key", "no such table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_earlier_catalogue(dir / "quarn.db", c.change);
        ASSERT_TRUE(SqliteRepository::open(dir / "quarn.db"));
        Logged built;
        query_indexes::Build(dir / "quarn.db").run(built.log());

        Strs others;
        for (const std::string& name : kAllNames)
            if (name != c.failing) others.push_back(name);
        EXPECT_EQ(query_indexes_in(dir / "quarn.db"), others);
        ASSERT_EQ(built.lines.size(), 3u) << ::testing::PrintToString(built.lines);
        EXPECT_THAT(built.lines[1], StartsWith("query index " + c.failing + " not made: database error: "));
        EXPECT_THAT(built.lines[1], HasSubstr(c.why));
        EXPECT_THAT(built.lines[2], ::testing::EndsWith(" ms, 2 of 3 made"));
    }
}

TEST(QueryIndexes, AStoppedBuildLeavesTheCatalogueAsItWas) {
    TempDir dir;
    write_earlier_catalogue(dir / "quarn.db");
    {
        // Stopped before it ran: it does nothing at all.
        query_indexes::Build build(dir / "quarn.db");
        build.stop();
        Logged built;
        build.run(built.log());
        EXPECT_EQ(built.lines, Strs{});
    }

    // Another writer holds the catalogue: the build waits for it until it is stopped.
    auto writer = sqlite::Connection::open(dir / "quarn.db");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE"));
    query_indexes::Build build(dir / "quarn.db");
    std::promise<void> begun;
    Strs lines;
    auto ran = std::async(std::launch::async, [&] {
        build.run([&](std::string_view line) {
            if (lines.empty()) begun.set_value();
            lines.emplace_back(line);
        });
    });
    EXPECT_EQ(begun.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    build.stop();
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the build did not stop";
    // A build that missed the stop ends once the writer is done; it must not have made any.
    ASSERT_TRUE(writer->execute_batch("ROLLBACK"));
    ran.get();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], StartsWith("query indexes stopped after "));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" ms, 0 of 3 made; the rest at the next start"));
    EXPECT_EQ(query_indexes_in(dir / "quarn.db"), Strs{});

    // The next build makes them.
    query_indexes::Build(dir / "quarn.db").run({});
    EXPECT_EQ(query_indexes_in(dir / "quarn.db"), kAllNames);
}

}  // namespace
}  // namespace quarn_core
