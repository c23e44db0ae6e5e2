// Classifying a catalogue through the real program's headless front door: preview, a
// back-fill paged until done, the counts and listings, and a manual assignment. The
// catalogue is seeded through the repository; answers are compared as text, so their key
// order is checked too.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag_log.hpp"

namespace corvane_test {
namespace {

class UcsProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"L1", "Library One", std::nullopt, false, 1}));
        auto asset = [](std::string rel) {
            quarn_core::AssetFile a;
            a.id = {"L1", std::move(rel)};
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

    // Runs one headless session; the answer lines by request id.
    std::map<int, std::string> session(const std::vector<std::string>& requests) {
        auto run = run_headless_lines(home_, numbered_requests(requests));
        EXPECT_EQ(run.lines.size(), requests.size()) << run.process.out << run.process.err;
        return run.lines;
    }
    std::string one(const std::string& request) { return session({request})[1]; }
};

TEST_F(UcsProgram, ClassifyWhatIsCatalogued) {
    auto first = session({R"("cmd":"preview_ucs_classify","args":{})", R"("cmd":"ucs_status","args":{})"});
    EXPECT_EQ(first[1],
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
    EXPECT_EQ(first[2], R"({"id":2,"ok":[6,1]})");

    // The front end's loop: call again from last_rowid until done.
    std::int64_t after = 0;
    int calls = 0;
    for (bool done = false; !done && calls < 10; ++calls) {
        auto line = Json::parse(one(R"("cmd":"index_backfill_ucs","args":{"afterRowid":)" + std::to_string(after) +
                                    R"(,"limit":2})"));
        ASSERT_TRUE(line.contains("ok")) << line.dump();
        after = line["ok"]["last_rowid"].get<std::int64_t>();
        done = line["ok"]["done"].get<bool>();
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(after, 5);

    auto after_fill = session({
        R"("cmd":"ucs_index","args":{"limit":10})",
        R"("cmd":"list_assets_by_ucs","args":{"key":"DOORS","limit":2,"offset":1})",
        R"("cmd":"collect_view_keys","args":{"query":"","ucsFilter":"DOORS"})",
        R"("cmd":"assign_ucs_category","args":{"keys":[["L1","misc/zz.wav"],["L1","gone.wav"]],"key":"beeps"})",
        R"("cmd":"list_assets_by_ucs","args":{"key":"__UNCLASSIFIED__","limit":10,"offset":0})",
        R"("cmd":"ucs_status","args":{"onlineVolumes":["L1"]})",
    });
    EXPECT_EQ(after_fill[1],
              R"({"id":1,"ok":{"rows":[{"key":"DOORS","cn":"门","count":4,"subs":[{"key":"DOORWood","cn":"木门",)"
              R"("count":1}]},{"key":"AMBIENCE","cn":"环境","count":1,"subs":[{"key":"AMBForst","cn":"森林",)"
              R"("count":1}]}],"unclassified":1}})");
    EXPECT_EQ(after_fill[2],
              R"({"id":2,"ok":[{"id":{"volumeUuid":"L1","relPath":"misc/old.wav"},"fileName":"old.wav","ext":"wav",)"
              R"("sizeBytes":0,"durationSec":null,"sampleRate":null,"channels":null,"bitDepth":null,"codec":null,)"
              R"("description":null,"descriptionZh":null,"category":null,"catId":"DOORWood","hasBwf":false,)"
              R"("absPath":"/abs/misc/old.wav"},{"id":{"volumeUuid":"L1","relPath":"misc/x2.wav"},)"
              R"("fileName":"x2.wav","ext":"wav","sizeBytes":0,"durationSec":null,"sampleRate":null,"channels":null,)"
              R"("bitDepth":null,"codec":null,"description":null,"descriptionZh":null,"category":"Doors",)"
              R"("catId":"DOORS","hasBwf":false,"absPath":"/abs/misc/x2.wav"}]})");
    EXPECT_EQ(after_fill[3],
              R"({"id":3,"ok":[["L1","Doors/x1.wav"],["L1","misc/old.wav"],["L1","misc/x2.wav"],)"
              R"(["L1","misc/x3.wav"]]})");
    EXPECT_EQ(after_fill[4], R"({"id":4,"ok":1})");
    EXPECT_EQ(after_fill[5], R"({"id":5,"ok":[]})");
    EXPECT_EQ(after_fill[6], R"({"id":6,"ok":[6,6]})");

    // Each back-fill call left its opening and result line.
    const auto lines = diag_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              "[backfill_ucs] after_rowid=0 limit=2 clear_stale_param=false volume=None dir=None "
              "reclassify_all_param=None -> clear_stale=false only_unclassified=true");
    EXPECT_EQ(lines[5],
              "[backfill_ucs] RESULT batch=1 classified=0 skipped=1 writes_pending=0 changed=0 last_rowid=5 done=true");
}

}  // namespace
}  // namespace corvane_test
