// The query indexes of a catalogue an earlier build made, through the real program's headless
// front door: the session answers at once, they are made behind it and logged, and the end of
// the session does not wait for them.
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_desktop/marks_startup.hpp"
#include "diag_log.hpp"
#include "headless_session.hpp"
#include "quarn_core/query_indexes.hpp"

namespace corvane_test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using Strs = std::vector<std::string>;

const Strs kAllNames{"idx_assets_name_size", "idx_assets_path_volume", "idx_ws_items_key"};
constexpr const char* kMaking =
    "[query_indexes] making query indexes idx_assets_path_volume, idx_assets_name_size, idx_ws_items_key";

class QueryIndexSession : public TempHome {
protected:
    // A catalogue with rows and no query indexes, as an earlier build left it; `change` then
    // runs on it. Start-up itself writes nothing to it: the audition history is kept.
    void SetUp() override {
        TempHome::SetUp();
        auto repo = quarn_core::SqliteRepository::open(db()).value();
        quarn_core::AssetFile door;
        door.id = {"V", "sfx/door.wav"};
        door.file_name = "door.wav";
        door.ext = "wav";
        ASSERT_TRUE(repo->upsert_asset(door));
        ASSERT_TRUE(repo->set_pref(corvane_desktop::HISTORY_AUTO_CLEAR_PREF, "0"));
        repo.reset();
        for (const auto& index : quarn_core::query_indexes::kAll) exec("DROP INDEX " + std::string(index.name));
    }

    fs::path db() const { return data_dir() / "quarn.db"; }
    void exec(const std::string& sql) {
        auto c = quarn_core::sqlite::Connection::open(db());
        ASSERT_TRUE(c && c->execute_batch(sql)) << sql;
    }
    Strs query_indexes() const {
        Strs out;
        auto c = quarn_core::sqlite::Connection::open(db());
        auto st = c->prepare(
            "SELECT name FROM sqlite_master WHERE name IN ('idx_assets_name_size', 'idx_assets_path_volume', "
            "'idx_ws_items_key') AND type = 'index' ORDER BY name");
        while (st && st->step().value_or(false)) out.push_back(*st->get_text(0));
        return out;
    }
    // Waits (a minute at most) until the "diag" log holds a line that `wanted` accepts.
    static bool logged(const std::function<bool(const std::string&)>& wanted) {
        for (int i = 0; i < 3000; ++i) {
            for (const std::string& line : diag_lines())
                if (wanted(line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static bool logged(const std::string& prefix) {
        return logged([&](const std::string& line) { return line.starts_with(prefix); });
    }
};

TEST_F(QueryIndexSession, AnswersAtOnceAndMakesThemBehind) {
    // Another writer holds the catalogue, so they cannot be made while it does.
    auto writer = quarn_core::sqlite::Connection::open(db());
    ASSERT_TRUE(writer && writer->execute_batch("BEGIN IMMEDIATE"));
    HeadlessSession s(home_);
    EXPECT_EQ(s.ok("get_version_info").value("productVersion", ""), "0.1.0");
    EXPECT_EQ(s.ok("list_assets", {{"limit", 10}, {"offset", 0}}).size(), 1u);
    EXPECT_TRUE(logged(kMaking));
    EXPECT_EQ(query_indexes(), Strs{});

    ASSERT_TRUE(writer->execute_batch("ROLLBACK"));
    EXPECT_TRUE(logged("[query_indexes] query indexes done in "));
    EXPECT_EQ(query_indexes(), kAllNames);
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    EXPECT_THAT(diag_lines(), ElementsAre(kMaking, EndsWith(" ms, 3 of 3 made")));
}

TEST_F(QueryIndexSession, AnswersWhileTheBuildHoldsTheCatalogue) {
    // The build is held inside its first index, with the catalogue's write lock, for as long
    // as `hold` exists: a build that the first answer waited for would hold that answer too.
    const fs::path hold = home_ / "hold";
    write_file(hold, "");
    // Rows enough for an index to take the build through its progress handler.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
         "INSERT INTO assets (volume_uuid, rel_path, file_name) SELECT 'F', 'fill/' || i, i FROM n");
    std::vector<std::string> env = preload_env(HOLD_PROGRESS_LIB);
    env.push_back("CORVANE_TEST_HOLD_PROGRESS=" + hold.string());
    HeadlessSession s(program_env(home_, env));
    bool held = false;
    for (int i = 0; i < 3000 && !(held = fs::exists(hold.string() + ".held")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(held) << "the build never began an index";
    const Json version = s.request("get_version_info", Json::object(), std::chrono::seconds(20));
    const Json listed = s.request("list_assets", {{"limit", 10}, {"offset", 0}}, std::chrono::seconds(20));
    fs::remove(hold);
    // A request that was never answered is null.
    EXPECT_THAT(version.dump(), ::testing::HasSubstr(R"("productVersion":"0.1.0")"));
    EXPECT_TRUE(listed.is_object() && listed.contains("ok") && listed["ok"].size() == 10u) << listed.dump();

    EXPECT_TRUE(logged("[query_indexes] query indexes done in "));
    EXPECT_EQ(query_indexes(), kAllNames);
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

TEST_F(QueryIndexSession, OneThatCannotBeMadeKeepsNoneOfTheOthersFromBeingMade) {
    exec("CREATE TABLE idx_assets_path_volume (x)");
    HeadlessSession s(home_);
    EXPECT_TRUE(logged("[query_indexes] query indexes done in "));
    EXPECT_EQ(query_indexes(), (Strs{"idx_assets_name_size", "idx_ws_items_key"}));
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    EXPECT_THAT(diag_lines(),
                ElementsAre(kMaking,
                            "[query_indexes] query index idx_assets_path_volume not made: database error: there is "
                            "already a table named idx_assets_path_volume",
                            EndsWith(" ms, 2 of 3 made")));
}

TEST_F(QueryIndexSession, TheEndDoesNotWaitForThem) {
    // The build waits for this writer for as long as it writes, unless the end stops it.
    auto writer = quarn_core::sqlite::Connection::open(db());
    ASSERT_TRUE(writer && writer->execute_batch("BEGIN IMMEDIATE"));
    HeadlessSession s(home_);
    EXPECT_TRUE(logged(kMaking));
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    ASSERT_TRUE(writer->execute_batch("ROLLBACK"));
    EXPECT_EQ(query_indexes(), Strs{});
    EXPECT_THAT(diag_lines(),
                ElementsAre(kMaking, AllOf(StartsWith("[query_indexes] query indexes stopped after "),
                                           EndsWith(" ms, 0 of 3 made; the rest at the next start"))));
}

}  // namespace
}  // namespace corvane_test
