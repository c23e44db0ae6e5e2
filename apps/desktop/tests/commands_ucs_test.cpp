// The UCS commands through the dispatcher, with a real catalogue and the real log folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_desktop/asset_dto.hpp"
#include "quarn_core/ucs_stored.hpp"
#include "diag_log.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::Answer;
using Strs = std::vector<std::string>;

// rfind returns npos for a path without '/'. npos + 1 wraps to 0, so the whole relative path
// becomes the file name.
quarn_core::AssetFile asset(std::string volume, std::string rel, std::optional<std::string> cat_id = {}) {
    quarn_core::AssetFile a;
    a.id = {std::move(volume), std::move(rel)};
    a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
    a.ext = "wav";
    a.size_bytes = 10;
    a.cat_id = std::move(cat_id);
    a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
    return a;
}

// The expected wire form of one listing row, built through AssetDto and to_wire, so listings
// compare as exact strings.
std::string dto(const quarn_core::AssetFile& a) {
    return corvane_desktop::to_wire(Json(corvane_desktop::AssetDto::from(a)));
}

class UcsCommands : public CommandHome {
protected:
    void add(const std::vector<quarn_core::AssetFile>& rows) { ASSERT_TRUE(h_->repo()->upsert_assets(rows)); }
    void exec(const std::string& sql) {
        auto r = h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) { return c.execute_batch(sql); });
        // display() gives the database error text, shown when the statement fails.
        ASSERT_TRUE(r) << r.error().display();
    }
    Answer call(const std::string& name, std::string_view payload) { return h_->call_json(name, payload); }
    // The compact answer, or "ERR " and the error text.
    std::string text(const std::string& name, std::string_view payload) {
        auto a = call(name, payload);
        return a ? corvane_desktop::to_wire(*a) : "ERR " + a.error();
    }
    // A failed lookup or an absent row gives "<no row>", and a NULL cat_id gives "<null>". All
    // three states can then be compared as strings.
    std::string cat_of(const std::string& volume, const std::string& rel) {
        auto a = h_->repo()->get_asset({volume, rel});
        if (!a || !*a) return "<no row>";
        return (*a)->cat_id.value_or("<null>");
    }
};

TEST_F(UcsCommands, TreeCountsAndListings) {
    // Five rows: two share a subcategory, one has the parent category, one has a blank cat_id, and
    // one has none.
    add({asset("A", "amb/forest.wav", "AMBForst"), asset("A", "amb/main.wav", "AMBIENCE"), asset("A", "x/blank.wav", "  "),
         asset("B", "amb/forest2.wav", "AMBForst"), asset("B", "x/none.wav")});

    const std::string tree = corvane_desktop::to_wire(Json(quarn_core::ucs::taxonomy()));
    // The taxonomy answer ignores arguments, even a limit of the wrong type.
    EXPECT_EQ(text("ucs_taxonomy", "{}"), tree);
    EXPECT_EQ(text("ucs_taxonomy", R"({"volume":"A","limit":"x"})"), tree);

    struct Case {
        const char* name;
        const char* command;
        const char* payload;
        std::string want;
    };
    // Status answers [total, classified]: the blank cat_id counts as classified (4 of 5). In the
    // index, AMBIENCE's count of 3 includes its subcategory's 2, and the blank and missing rows
    // make the 2 unclassified.
    const Case cases[] = {
        {"status: blanks count as classified", "ucs_status", "{}", "[5,4]"},
        {"status, empty online list", "ucs_status", R"({"onlineVolumes":[]})", "[0,0]"},
        {"status, volume wins", "ucs_status", R"({"volume":"B","onlineVolumes":["A"]})", "[2,1]"},
        {"index", "ucs_index", R"({"limit":5,"volume":null})",
         R"({"rows":[{"key":"AMBIENCE","cn":"环境","count":3,"subs":[{"key":"AMBForst","cn":"森林","count":2}]}],)"
         R"("unclassified":2})"},
        {"index needs a limit", "ucs_index", "{}",
         "ERR invalid args `limit` for command `ucs_index`: command ucs_index missing required key limit"},
        {"index limit must be unsigned", "ucs_index", R"({"limit":-1})",
         "ERR invalid args `limit` for command `ucs_index`: invalid value: integer `-1`, expected u64"},
        {"listing in a sorted order", "list_assets_by_ucs",
         R"({"key":"AMBIENCE","limit":10,"offset":0,"sort":{"key":"name","desc":true},"query":" "})",
         "[" + dto(asset("A", "amb/main.wav", "AMBIENCE")) + "," + dto(asset("B", "amb/forest2.wav", "AMBForst")) +
             "," + dto(asset("A", "amb/forest.wav", "AMBForst")) + "]"},
        {"view keys of a category and a query-less unclassified view", "collect_view_keys",
         R"({"query":"","ucsFilter":"__UNCLASSIFIED__","dirFilterVolume":"B","dirFilterDir":null})",
         R"([["B","x/none.wav"]])"},
        {"view keys of a category with a query", "collect_view_keys",
         R"({"query":"forest2","ucsFilter":"AMBForst","onlineVolumes":["A","B"]})", R"([["B","amb/forest2.wav"]])"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.command, c.payload), c.want) << c.name;
}

TEST_F(UcsCommands, BackfillLogsItsCallsAndPagesUntilDone) {
    add({asset("A", "Lib/AMBForst_a.wav"), asset("A", "Lib/zz.wav"), asset("A", "Lib/sub/DOORWood_c.wav"),
         asset("A", "lib/AMBForst_d.wav")});
    // With the "Lib" filter, the first page of two rows classifies AMBForst_a from its name and
    // skips zz. It ends at rowid 2 with more to do.
    EXPECT_EQ(text("index_backfill_ucs", R"({"afterRowid":0,"limit":2,"volume":"A","dir":"Lib"})"),
              R"({"scanned":2,"classified":1,"skipped":1,"changed":1,"last_rowid":2,"done":false})");
    // The escaped volume matches no row, so nothing is scanned and last_rowid stays at 2.
    EXPECT_EQ(text("index_backfill_ucs",
                   R"({"afterRowid":2,"limit":2,"clearStale":true,"reclassifyAll":false,"dir":"Lib",)"
                   R"("volume":"A\"b\\c\n\t\u0001","onlineVolumes":["A"]})"),
              R"({"scanned":0,"classified":0,"skipped":0,"changed":0,"last_rowid":2,"done":true})");
    EXPECT_EQ(text("index_backfill_ucs", R"({"afterRowid":2,"limit":2,"dir":"Lib","clearStale":null})"),
              R"({"scanned":1,"classified":1,"skipped":0,"changed":1,"last_rowid":3,"done":true})");
    // The directory filter is case-sensitive: "lib/AMBForst_d.wav" is never reached and stays
    // NULL.
    EXPECT_EQ(cat_of("A", "Lib/sub/DOORWood_c.wav"), "DOORWood");
    EXPECT_EQ(cat_of("A", "lib/AMBForst_d.wav"), "<null>");

    // Arguments that do not convert: no call, no line.
    EXPECT_THAT(text("index_backfill_ucs", R"({"afterRowid":0})"), ::testing::StartsWith("ERR invalid args `limit`"));
    EXPECT_THAT(text("index_backfill_ucs", R"({"afterRowid":0,"limit":1,"reclassifyAll":"yes"})"),
                ::testing::StartsWith("ERR invalid args `reclassifyAll`"));

    // A failed write answers the database error and leaves no result line.
    exec("CREATE TRIGGER boom BEFORE UPDATE OF cat_id ON assets BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;");
    EXPECT_EQ(text("index_backfill_ucs", R"({"afterRowid":0,"limit":0,"reclassifyAll":true,"clearStale":true})"),
              "ERR database error: disk on fire");
    EXPECT_EQ(cat_of("A", "Lib/AMBForst_a.wav"), "AMBForst");

    EXPECT_EQ(diag_lines(),
              (Strs{
                  "[backfill_ucs] after_rowid=0 limit=2 clear_stale_param=false volume=Some(\"A\") "
                  "dir=Some(\"Lib\") reclassify_all_param=None -> clear_stale=false only_unclassified=true",
                  "[backfill_ucs] RESULT batch=2 classified=1 skipped=1 writes_pending=1 changed=1 last_rowid=2 "
                  "done=false",
                  "[backfill_ucs] after_rowid=2 limit=2 clear_stale_param=true volume=Some(\"A\\\"b\\\\c\\n\\t\\u{1}\") "
                  "dir=Some(\"Lib\") reclassify_all_param=Some(false) -> clear_stale=true only_unclassified=true",
                  "[backfill_ucs] RESULT batch=0 classified=0 skipped=0 writes_pending=0 changed=0 last_rowid=2 "
                  "done=true",
                  "[backfill_ucs] after_rowid=2 limit=2 clear_stale_param=false volume=None dir=Some(\"Lib\") "
                  "reclassify_all_param=None -> clear_stale=false only_unclassified=true",
                  "[backfill_ucs] RESULT batch=1 classified=1 skipped=0 writes_pending=1 changed=1 last_rowid=3 "
                  "done=true",
                  "[backfill_ucs] after_rowid=0 limit=0 clear_stale_param=true volume=None dir=None "
                  "reclassify_all_param=Some(true) -> clear_stale=true only_unclassified=false",
              }));
}

TEST_F(UcsCommands, PreviewAnswersItsReport) {
    add({asset("A", "AMBForst_a.wav"), asset("A", "ok.wav", "DOORWood"), asset("B", "zz.wav")});
    // Of three rows, one already has a category and one gains one from its file name. The sample
    // shows the evidence.
    EXPECT_EQ(text("preview_ucs_classify", R"({"volume":null})"),
              R"({"total":3,"classified":1,"unclassified":2,"gain_file_name":1,"gain_metadata":0,)"
              R"("gain_directory":0,"gain_vendor_category":0,"gain_description":0,"gain_total":1,"samples":[)"
              R"({"file_name":"AMBForst_a.wav","source_key":"fileNameCatId","source":"文件名 CatID",)"
              R"("matched":"AMBIENCE · 森林","evidence":"AMBForst_a.wav"}]})");
    EXPECT_THAT(text("preview_ucs_classify", R"({"volume":"B"})"), ::testing::StartsWith(R"({"total":1,)"));
    EXPECT_EQ(text("preview_ucs_classify", R"({"volume":7})"),
              "ERR invalid args `volume` for command `preview_ucs_classify`: invalid type: integer `7`, expected a "
              "string");
    // With the table gone, both the preview and the listing answer a database error.
    exec("DROP TABLE assets");
    EXPECT_THAT(text("preview_ucs_classify", "{}"), ::testing::StartsWith("ERR database error: "));
    EXPECT_THAT(text("list_assets_by_ucs", R"({"key":"AMBIENCE","limit":1,"offset":0})"),
                ::testing::StartsWith("ERR database error: "));
}

TEST_F(UcsCommands, AssignmentStoresTheTableForm) {
    add({asset("A", "a.wav"), asset("A", "b.wav", "AMBForst")});
    // Reads ucs_locked of a row by path, or -1 when the query gives no value.
    auto lock_of = [&](const char* rel) {
        return h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) {
            return c.query_i64(std::string("SELECT ucs_locked FROM assets WHERE rel_path = '") + rel + "'").value_or(-1);
        });
    };
    struct Case {
        const char* payload;
        std::string answer;
        const char* stored;  // of a.wav afterwards
        std::int64_t locked;
    };
    // A key is trimmed and matched to its canonical CatID regardless of case, and a category's
    // full name maps to its CatID. The answer counts updated rows, so gone.wav adds nothing. An
    // unknown key changes neither the stored value nor the lock.
    const Case cases[] = {
        {R"({"keys":[["A","a.wav"],["A","gone.wav"]],"key":" ambair "})", "1", "AMBAir", 1},
        {R"({"keys":[["A","a.wav"]],"key":"Communications","locked":false})", "1", "COMMS", 0},
        {R"({"keys":[["A","a.wav"]],"key":"COMMUNICATIONS","locked":null})", "1", "COMMS", 1},
        // A short key that is not its category's name, and a general CatID that is no name.
        {R"({"keys":[["A","a.wav"]],"key":"COMMS"})", "ERR 未知分类：COMMS", "COMMS", 1},
        {R"({"keys":[["A","a.wav"]],"key":"BEEP","locked":false})", "ERR 未知分类：BEEP", "COMMS", 1},
        {R"({"keys":[["A","a.wav"]],"key":"RAIN"})", "1", "RAIN", 1},
        {R"({"keys":[],"key":"RAIN"})", "0", "RAIN", 1},
        {R"({"keys":[],"key":"xyz"})", "ERR 未知分类：xyz", "RAIN", 1},
        {R"({"keys":[["A","a.wav"]],"key":" "})", "ERR 未知分类： ", "RAIN", 1},
        {R"({"keys":[["A","a.wav"]],"key":""})", "ERR 未知分类：", "RAIN", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text("assign_ucs_category", c.payload), c.answer) << c.payload;
        EXPECT_EQ(cat_of("A", "a.wav"), c.stored) << c.payload;
        EXPECT_EQ(lock_of("a.wav"), c.locked) << c.payload;
    }
    EXPECT_EQ(cat_of("A", "b.wav"), "AMBForst");

    // A locked row is out of every back-fill's reach.
    EXPECT_EQ(text("index_backfill_ucs", R"({"afterRowid":0,"limit":0,"reclassifyAll":true,"clearStale":true})"),
              R"({"scanned":1,"classified":0,"skipped":1,"changed":1,"last_rowid":2,"done":true})");
    EXPECT_EQ(cat_of("A", "a.wav"), "RAIN");
    EXPECT_EQ(cat_of("A", "b.wav"), "");
}

}  // namespace
}  // namespace corvane_test
