// The browse commands through the real program's headless front door (and its `call` front
// door where that one's own behaviour shows), over a catalogue built through the repository
// in a temporary HOME. The answers are compared as text, so the key order of every record is
// checked too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headless_session.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

// Before each test, writes a catalogue into the temporary HOME's data directory through the
// repository, so the program launched by the test reads it from disk. Volume A is online with a
// real folder, B is offline with a path that does not exist, and N's mount point lies inside A's
// folder.
class BrowseProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        mount_a_ = (home_ / "mnt-a").string();
        fs::create_directories(mount_a_);
        // The data directory is created before the database file is opened inside it.
        fs::create_directories(data_dir());
        // value() throws when the open failed, which ends SetUp with an error.
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        using quarn_core::Volume;
        ASSERT_TRUE(repo->upsert_volume(Volume{"A", "Library A", mount_a_, true, 1}));
        ASSERT_TRUE(repo->upsert_volume(Volume{"B", "B", "/nonexistent-corvane/B", false, 1}));
        // N's mount point is A's plus "/lib", which catalog_roots answers as a child of A with
        // dir_in_parent "lib".
        ASSERT_TRUE(repo->upsert_volume(Volume{"N", "Lib", mount_a_ + "/lib", true, 1}));
        ASSERT_TRUE(repo->set_volume_package_name("B", "Pack"));

        // Every optional field is set here, so each key of the record is checked with a value. The
        // bare records leave them null. mtime_ms is set, but the expected record carries no mtime
        // key.
        quarn_core::AssetFile full;
        full.id = {"A", "sfx/door slam.wav"};
        full.file_name = "door slam.wav";
        full.ext = "wav";
        full.size_bytes = 4096;
        full.mtime_ms = 1700000000000;
        full.duration_sec = 1.5;
        full.sample_rate = 48000;
        full.channels = 2;
        full.bit_depth = 24;
        full.codec = "pcm_s24le";
        full.description = "Door slam";
        full.description_zh = "关门";
        full.category = "DOORS";
        full.cat_id = "DOORWood";
        full.has_bwf = true;
        full.abs_path = mount_a_ + "/sfx/door slam.wav";
        // Three assets on A and one on B, the counts that catalog_roots answers as "assets".
        ASSERT_TRUE(repo->upsert_assets({full, bare("A", "sfx/Door knock.wav"), bare("A", "amb/wind.wav"),
                                         bare("B", "x/door bell.wav")}));
        ASSERT_TRUE(repo->upsert_import_root("A", "sfx", "Effects"));
    }

    // A minimal record whose file name is the text after the last '/'. For example, "sfx/Door
    // knock.wav" gives "Door knock.wav". With no '/', npos + 1 wraps to 0 and the whole path is
    // kept.
    quarn_core::AssetFile bare(std::string volume, std::string rel) {
        quarn_core::AssetFile a;
        a.id = {std::move(volume), std::move(rel)};
        a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
        a.ext = "wav";
        a.size_bytes = 1;
        a.abs_path = "/abs/" + a.id.rel_path;
        return a;
    }

    // The result of a command in the session as text; fails the test when the program
    // answered an error.
    static std::string text(HeadlessSession& s, const std::string& command, const std::string& args = "{}") {
        // The args are parsed from text, and the answer is turned back into the program's wire
        // text.
        return corvane_desktop::to_wire(s.ok(command, Json::parse(args)));
    }

    std::string mount_a_;
};

// Both records are spelled out key by key, so a change of key order or of a null fails the
// comparison.
TEST_F(BrowseProgram, EveryBrowseCommandAnswersItsRecords) {
    const std::string full_dto =
        R"({"id":{"volumeUuid":"A","relPath":"sfx/door slam.wav"},"fileName":"door slam.wav","ext":"wav",)"
        R"("sizeBytes":4096,"durationSec":1.5,"sampleRate":48000,"channels":2,"bitDepth":24,"codec":"pcm_s24le",)"
        R"("description":"Door slam","descriptionZh":"关门","category":"DOORS","catId":"DOORWood","hasBwf":true,)"
        R"("absPath":")" + mount_a_ + R"(/sfx/door slam.wav"})";
    const std::string knock_dto =
        R"({"id":{"volumeUuid":"A","relPath":"sfx/Door knock.wav"},"fileName":"Door knock.wav","ext":"wav",)"
        R"("sizeBytes":1,"durationSec":null,"sampleRate":null,"channels":null,"bitDepth":null,"codec":null,)"
        R"("description":null,"descriptionZh":null,"category":null,"catId":null,"hasBwf":false,)"
        R"("absPath":"/abs/sfx/Door knock.wav"})";

    HeadlessSession s(home_);
    EXPECT_EQ(text(s, "list_assets_in_dir", R"({"volumeUuid":"A","dir":"sfx","limit":10,"offset":0})"),
              "[" + knock_dto + "," + full_dto + "]");
    // Names in descending order are wind, door slam, Door knock. Offset 1 with limit 1 leaves only
    // door slam.
    EXPECT_EQ(text(s, "list_assets", R"({"volume":"A","limit":1,"offset":1,"sort":{"key":"name","desc":true}})"),
              "[" + full_dto + "]");
    // Only the full record has the Chinese description, so it alone is found.
    EXPECT_EQ(text(s, "search_assets", R"({"query":"关门","limit":10,"offset":0,"volumeUuid":"A"})"),
              "[" + full_dto + "]");
    // An empty query with only A online gives every key of A, and B's asset is left out.
    EXPECT_EQ(text(s, "collect_view_keys", R"({"query":"","onlineVolumes":["A"]})"),
              R"([["A","amb/wind.wav"],["A","sfx/Door knock.wav"],["A","sfx/door slam.wav"]])");

    // First call of a run: the roots from the index alone, with the stored online flags.
    EXPECT_EQ(text(s, "catalog_roots"),
              R"([{"volume_uuid":"A","label":"Library A","mount_point":")" + mount_a_ +
                  R"(","online":true,"assets":3,"package_name":null,"child_volumes":[{"volume_uuid":"N",)"
                  R"("label":"Lib","mount_point":")" + mount_a_ +
                  R"(/lib","online":true,"assets":0,"package_name":null,"dir_in_parent":"lib","dir_from_root":"lib",)"
                  R"("parent_volume_uuid":"A","child_volumes":[]}]},{"volume_uuid":"B","label":"B",)"
                  R"("mount_point":"/nonexistent-corvane/B","online":false,"assets":1,"package_name":"Pack",)"
                  R"("child_volumes":[]}])");
    // "sfx" has no subfolders, only its two files. The root has no files of its own, only amb with
    // 1 and sfx with 2.
    EXPECT_EQ(text(s, "catalog_children", R"({"volumeUuid":"A","dir":"sfx"})"), R"({"dirs":[],"files":2})");
    EXPECT_EQ(text(s, "catalog_children", R"({"volumeUuid":"A","dir":""})"),
              R"({"dirs":[{"name":"amb","dir":"amb","count":1},{"name":"sfx","dir":"sfx","count":2}],"files":0})");
    // A null volume list answers the import roots of every volume.
    EXPECT_EQ(text(s, "catalog_import_roots", R"({"volumeUuids":null})"),
              R"([{"volume_uuid":"A","dir":"sfx","name":"Effects","assets":0,"online":true}])");
    // finish() gives the program's exit status. Its stderr is shown when the status is not 0.
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();
}

TEST_F(BrowseProgram, SearchIndexAndTranslationCommands) {
    // The call front door runs one command per process and prints its answer on stdout. Only A's
    // three assets are rebuilt, hence "3".
    auto rebuild = run_program({"call", "rebuild_search_index", R"({"volume":"A"})"}, home_);
    EXPECT_EQ(rebuild.status, 0) << rebuild.err;
    EXPECT_EQ(rebuild.out, "3\n");
    // Events go to stderr in this front door.
    EXPECT_EQ(rebuild.err,
              R"({"event":"search-index-rebuild","payload":{"done":0,"total":3}})"
              "\n"
              R"({"event":"search-index-rebuild","payload":{"done":3,"total":3}})"
              "\n");

    {
        HeadlessSession s(home_);
        // Only Chinese queries are translated, and empty text gives null. The regexes check only
        // that the answer is a non-empty JSON string.
        EXPECT_EQ(text(s, "translate_query", R"({"query":"door"})"), "null");
        EXPECT_EQ(text(s, "en_to_zh", R"({"text":""})"), "null");
        EXPECT_THAT(text(s, "en_to_zh", R"({"text":"door slam"})"), ::testing::MatchesRegex("\".+\""));
        EXPECT_THAT(text(s, "translate_query", R"({"query":"关门"})"), ::testing::MatchesRegex("\".+\""));
        EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    }

    // Without the required query, the process exits with status 1 and prints the argument error on
    // stderr.
    auto bad = run_program({"call", "search_assets", R"({"limit":1,"offset":0})"}, home_);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "invalid args `query` for command `search_assets`: command search_assets missing required key query\n");
}

}  // namespace
}  // namespace corvane_test
