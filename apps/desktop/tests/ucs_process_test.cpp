// Classifying a catalogue through the real program's headless front door, in one run:
// preview, a back-fill paged until done, the counts and listings, and a manual assignment.
// The catalogue is seeded through the repository; answers are compared as text, so their
// key order is checked too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag_log.hpp"
#include "headless_session.hpp"

namespace corvane_test {
namespace {

// One volume, L1, gets six assets. Four can each be classified from a different source: directory
// name, CatID in the file name, vendor category and description keywords. zz.wav has no source,
// and old.wav already has a cat_id.
class UcsProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"L1", "Library One", std::nullopt, false, 1}));
        auto asset = [](std::string rel) {
            quarn_core::AssetFile a;
            a.id = {"L1", std::move(rel)};
            // For a path with no '/', rfind gives npos and npos + 1 wraps to 0. So
            // "AMBForst_Birds.wav" keeps the whole path as its file name.
            a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
            a.ext = "wav";
            a.abs_path = "/abs/" + a.id.rel_path;
            return a;
        };
        auto vendor = asset("misc/x2.wav");
        vendor.category = "Doors";
        auto described = asset("misc/x3.wav");
        described.description = "Door slam, door creak";
        auto done = asset("misc/old.wav");
        done.cat_id = "DOORWood";
        ASSERT_TRUE(repo->upsert_assets({asset("Doors/x1.wav"), asset("AMBForst_Birds.wav"), vendor, described,
                                         asset("misc/zz.wav"), done}));
    }

    // The answer line of one request in the session, as the program wrote it.
    static std::string answer(HeadlessSession& s, const std::string& cmd, const Json& args) {
        return corvane_desktop::to_wire(s.request(cmd, args));
    }
};

TEST_F(UcsProgram, ClassifyWhatIsCatalogued) {
    HeadlessSession s(home_);
    // Only old.wav is classified so far. Four of the five unclassified rows would gain a category,
    // one from each source, and zz.wav gains none.
    EXPECT_EQ(answer(s, "preview_ucs_classify", Json::object()),
              R"({"id":1,"ok":{"total":6,"classified":1,"unclassified":5,"gain_file_name":1,"gain_metadata":0,)"
              R"("gain_directory":1,"gain_vendor_category":1,"gain_description":1,"gain_total":4,"samples":[)"
              R"({"file_name":"x1.wav","source_key":"directory","source":"目录名推断","matched":"DOORS · 门",)"
              R"("evidence":"Doors/x1.wav"},)"
              R"({"file_name":"AMBForst_Birds.wav","source_key":"fileNameCatId","source":"文件名 CatID",)"
              R"("matched":"AMBIENCE · 森林","evidence":"AMBForst_Birds.wav"},)"
              R"({"file_name":"x2.wav","source_key":"vendorCategory","source":"厂商类目字段","matched":"DOORS · 门",)"
              R"("evidence":"Doors"},)"
              R"({"file_name":"x3.wav","source_key":"description","source":"描述关键词","matched":"DOORS · 门",)"
              R"("evidence":"Door slam, door creak"}]}})");
    // The pair is [total, classified]. Request ids count up across the session.
    EXPECT_EQ(answer(s, "ucs_status", Json::object()), R"({"id":2,"ok":[6,1]})");

    // The front end's loop: call again from last_rowid until done.
    std::int64_t after = 0;
    int calls = 0;
    for (bool done = false; !done && calls < 10; ++calls) {
        const Json page = s.ok("index_backfill_ucs", {{"afterRowid", after}, {"limit", 2}});
        ASSERT_TRUE(page.is_object()) << page.dump();
        after = page["last_rowid"].get<std::int64_t>();
        done = page["done"].get<bool>();
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(after, 5);

    // The id is 6 because the three back-fill calls used ids 3 to 5. DOORS counts x1, x2, x3 and
    // old.wav, with old.wav under its DOORWood sub-key, and zz.wav is the one unclassified row.
    EXPECT_EQ(answer(s, "ucs_index", {{"limit", 10}}),
              R"({"id":6,"ok":{"rows":[{"key":"DOORS","cn":"门","count":4,"subs":[{"key":"DOORWood","cn":"木门",)"
              R"("count":1}]},{"key":"AMBIENCE","cn":"环境","count":1,"subs":[{"key":"AMBForst","cn":"森林",)"
              R"("count":1}]}],"unclassified":1}})");
    // Offset 1 skips Doors/x1.wav. old.wav appears under DOORS through its DOORWood catId.
    EXPECT_EQ(answer(s, "list_assets_by_ucs", {{"key", "DOORS"}, {"limit", 2}, {"offset", 1}}),
              R"({"id":7,"ok":[{"id":{"volumeUuid":"L1","relPath":"misc/old.wav"},"fileName":"old.wav","ext":"wav",)"
              R"("sizeBytes":0,"durationSec":null,"sampleRate":null,"channels":null,"bitDepth":null,"codec":null,)"
              R"("description":null,"descriptionZh":null,"category":null,"catId":"DOORWood","hasBwf":false,)"
              R"("absPath":"/abs/misc/old.wav"},{"id":{"volumeUuid":"L1","relPath":"misc/x2.wav"},)"
              R"("fileName":"x2.wav","ext":"wav","sizeBytes":0,"durationSec":null,"sampleRate":null,"channels":null,)"
              R"("bitDepth":null,"codec":null,"description":null,"descriptionZh":null,"category":"Doors",)"
              R"("catId":"DOORS","hasBwf":false,"absPath":"/abs/misc/x2.wav"}]})");
    // With an empty query, the filter alone returns all four DOORS keys.
    EXPECT_EQ(answer(s, "collect_view_keys", {{"query", ""}, {"ucsFilter", "DOORS"}}),
              R"({"id":8,"ok":[["L1","Doors/x1.wav"],["L1","misc/old.wav"],["L1","misc/x2.wav"],)"
              R"(["L1","misc/x3.wav"]]})");
    // The answer is 1 because only zz.wav is catalogued; gone.wav matches no asset.
    EXPECT_EQ(answer(s, "assign_ucs_category",
                     {{"keys", Json::parse(R"([["L1","misc/zz.wav"],["L1","gone.wav"]])")}, {"key", "beeps"}}),
              R"({"id":9,"ok":1})");
    // Once zz.wav is assigned, no unclassified rows remain.
    EXPECT_EQ(answer(s, "list_assets_by_ucs", {{"key", "__UNCLASSIFIED__"}, {"limit", 10}, {"offset", 0}}),
              R"({"id":10,"ok":[]})");
    // Limited to the online volume L1, all six rows are classified.
    EXPECT_EQ(answer(s, "ucs_status", {{"onlineVolumes", Json::array({"L1"})}}), R"({"id":11,"ok":[6,6]})");
    EXPECT_EQ(s.finish(), 0) << s.stderr_text();

    // Each back-fill call left its opening and result line.
    const auto lines = diag_lines();
    // Each of the three back-fill calls writes two lines, an opening line and a result line. The
    // last result line shows the final batch of one row ending at rowid 5 with done=true.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              "[backfill_ucs] after_rowid=0 limit=2 clear_stale_param=false volume=None dir=None "
              "reclassify_all_param=None -> clear_stale=false only_unclassified=true");
    EXPECT_EQ(lines[5],
              "[backfill_ucs] RESULT batch=1 classified=0 skipped=1 writes_pending=0 changed=0 last_rowid=5 done=true");
}

}  // namespace
}  // namespace corvane_test
