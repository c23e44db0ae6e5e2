// The query indexes on a catalogue an earlier build made: opening leaves them to the build
// that runs beside the program, each one is made on its own, the program's writes go ahead of
// it, and a stopped build leaves the catalogue as it was.
#include <atomic>
#include <chrono>
#include <functional>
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

// The writes a user makes while the build runs, the ones that read before they write first.
struct Write {
    const char* what;
    std::function<Status(SqliteRepository&)> run;
};

template <typename T>
Status done(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

std::vector<Write> writes_beside_the_build() {
    const StableId door{"V", "sfx/door.wav"}, wind{"V", "sfx/wind.wav"}, rain{"V", "sfx/rain.wav"},
        bell{"V", "sfx/bell.wav"};
    std::vector<AssetFile> batch;  // a scan's first batch of new files
    for (int i = 0; i < 50; ++i) batch.push_back(testing::make_asset("V", "new/" + std::to_string(i) + ".wav"));
    return {
        // First: the full-text tables are not yet read on the connection, as in a new session.
        {"a scan's first batch", [=](SqliteRepository& r) { return r.upsert_assets(batch); }},
        {"create a folder of marks", [](SqliteRepository& r) { return done(r.create_workspace_folder("new", {})); }},
        {"a Chinese description", [=](SqliteRepository& r) { return r.set_description_zh(door, "门", false); }},
        {"descriptions", [=](SqliteRepository& r) { return done(r.batch_set_description({{door, "door"}}, true)); }},
        {"descriptions of both languages",
         [=](SqliteRepository& r) { return done(r.batch_set_descriptions({{wind, "wind"}}, {{wind, "风"}}, true)); }},
        {"clear descriptions", [=](SqliteRepository& r) { return done(r.clear_descriptions({wind})); }},
        {"clear translations",
         [](SqliteRepository& r) { return done(r.clear_translations("all", std::nullopt, std::nullopt)); }},
        {"rename files in the index", [=](SqliteRepository& r) { return done(r.batch_rename_index({{rain, "r.wav"}})); }},
        {"rename a library folder", [](SqliteRepository& r) { return done(r.rename_dir_prefix("V", "old", "older")); }},
        {"a file's metadata", [=](SqliteRepository& r) {
             maintenance::MetaPatch patch;
             patch.keywords = "ring";
             return done(r.apply_meta_patch(bell, patch));
         }},
        {"delete a sound", [=](SqliteRepository& r) { return done(r.delete_asset(bell)); }},
        {"delete a volume's index", [](SqliteRepository& r) { return done(r.delete_volume("D")); }},
        {"a setting", [](SqliteRepository& r) { return r.set_pref("beside", "1"); }},
    };
}

TEST(QueryIndexes, TheProgramsWritesGoAheadOfTheBuild) {
    TempDir dir;
    const auto db = dir / "quarn.db";
    write_earlier_catalogue(db);
    {
        auto filling = SqliteRepository::open(db).value();
        for (const char* path : {"sfx/wind.wav", "sfx/rain.wav", "sfx/bell.wav", "old/a.wav"})
            ASSERT_TRUE(filling->upsert_asset(testing::make_asset("V", path)));
        ASSERT_TRUE(filling->upsert_asset(testing::make_asset("D", "x.wav")));
        filling->with_connection([](sqlite::Connection& c) {
            ASSERT_TRUE(c.execute_batch(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                "INSERT INTO assets (volume_uuid, rel_path, file_name) SELECT 'F', 'fill/' || i, i FROM n"));
        });
    }
    auto repo = SqliteRepository::open(db).value();

    // Slowed down, one index takes the build longer than a writer's busy time-out: a write that
    // waited for it would fail even where it could wait at all.
    std::atomic<bool> slow{true}, holding{false};
    query_indexes::Build build(db);
    build.set_step_for_testing([&] {
        holding.store(true);
        if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    Strs lines;
    auto ran = std::async(std::launch::async, [&] {
        build.run([&](std::string_view line) { lines.emplace_back(line); });
    });
    auto wait_until_held = [&] {
        for (int i = 0; i < 6000 && !holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return holding.load();
    };
    for (const Write& write : writes_beside_the_build()) {
        SCOPED_TRACE(write.what);
        holding.store(false);
        ASSERT_TRUE(wait_until_held()) << "the build did not begin an index";
        auto r = write.run(*repo);
        EXPECT_TRUE(r) << r.error().display();
    }

    // Once the writes pause, the build finishes what it gave way for.
    slow.store(false);
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the build did not finish";
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], ::testing::EndsWith(" ms, 3 of 3 made"));
    repo->with_connection([](sqlite::Connection& c) {
        EXPECT_EQ(query_indexes_in(c), kAllNames);
        auto check = c.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check && check->step().value_or(false));
        EXPECT_EQ(check->get_text(0).value_or(""), "ok");
    });
    EXPECT_EQ(repo->get_asset({"V", "new/49.wav"}).value().value().file_name, "49.wav");
    EXPECT_EQ(repo->get_asset({"V", "sfx/bell.wav"}).value(), std::nullopt);
}

TEST(QueryIndexes, AStopEndsABuildThatGaveWay) {
    TempDir dir;
    const auto db = dir / "quarn.db";
    write_earlier_catalogue(db);
    auto repo = SqliteRepository::open(db).value();
    std::atomic<int> steps{0};
    query_indexes::Build build(db);
    // Held in its first index until a write of the program's own has waited for it, so that
    // no index is made before that write, however slowly the test's thread is scheduled.
    const std::int64_t unmarked = sqlite::lock_waits::last();
    build.set_step_for_testing([&] {
        steps.fetch_add(1);
        for (int i = 0; i < 60000 && sqlite::lock_waits::last() == unmarked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    repo->with_connection([](sqlite::Connection& c) {
        ASSERT_TRUE(c.execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO assets (volume_uuid, rel_path, file_name) SELECT 'F', 'fill/' || i, i FROM n"));
    });
    Strs lines;
    auto ran = std::async(std::launch::async, [&] {
        build.run([&](std::string_view line) { lines.emplace_back(line); });
    });
    for (int i = 0; i < 6000 && steps.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(steps.load(), 0);
    ASSERT_TRUE(repo->set_pref("beside", "1"));
    // The build waits for the catalogue to go quiet; a write every few milliseconds keeps it
    // waiting until it is stopped.
    std::atomic<bool> writing{true};
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; writing.load(); ++i) {
            (void)repo->set_pref("beside", std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    build.stop();
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the build did not stop";
    writing.store(false);
    writes.get();
    ran.get();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], ::testing::EndsWith(" ms, 0 of 3 made; the rest at the next start"));
    EXPECT_EQ(query_indexes_in(db), Strs{});
}

}  // namespace
}  // namespace quarn_core
