// The description and rename commands through the dispatcher, with a real catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_desktop/cached_desc_extract.hpp"
#include "quarn_core/translate.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::Answer;

// Drives description commands through the dispatcher that CommandHome provides as h_, and reads
// results straight back from the same repository. The commands under test only see what these
// helpers put into the catalogue.
class DescCommands : public CommandHome {
protected:
    // Builds an asset whose file name is the text after the last slash of the relative path. With
    // no slash, rfind gives npos and npos + 1 wraps to 0, so "Top.wav" names itself. The path
    // under /Volumes is never opened except where a test replaces it.
    quarn_core::AssetFile asset(std::string volume, std::string rel, std::optional<std::string> en = {},
                                std::optional<std::string> zh = {}) {
        quarn_core::AssetFile a;
        a.id = {std::move(volume), std::move(rel)};
        a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
        a.ext = "wav";
        a.size_bytes = 10;
        a.description = std::move(en);
        a.description_zh = std::move(zh);
        a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
        return a;
    }
    // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test goes on
    // after a failed upsert, with the failure recorded.
    void add(std::vector<quarn_core::AssetFile> assets) { ASSERT_TRUE(h_->repo()->upsert_assets(assets)); }
    // Both value() calls throw if the lookup errs or the key is absent, so call this only for keys
    // known to be stored.
    std::optional<std::string> en(const std::string& volume, const std::string& rel) {
        return h_->repo()->get_asset({volume, rel}).value().value().description;
    }
    std::optional<std::string> zh(const std::string& volume, const std::string& rel) {
        return h_->repo()->get_asset({volume, rel}).value().value().description_zh;
    }
    // Gives raw SQL access for columns and objects the AssetFile type has no field for, such as
    // desc_locked and triggers.
    void exec(const std::string& sql) {
        h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) { ASSERT_TRUE(c.execute_batch(sql)) << sql; });
    }
    // Matches on rel_path alone, so the same relative path on every volume is locked. The tests
    // show the lock protects the Chinese description.
    void lock_zh(const std::string& rel) { exec("UPDATE assets SET desc_locked = 1 WHERE rel_path = '" + rel + "'"); }
    // On failure it records the error text and returns a null Json, so the caller's comparison
    // fails as well.
    Json ok(const std::string& name, std::string_view payload) {
        Answer a = h_->call_json(name, payload);
        EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
        return a ? *a : Json();
    }
};

// Four items, one write. a.wav gets the trimmed text. b.wav keeps "kept" because overwrite is
// false. gone.wav is not in the catalogue. The blank fourth item leaves a.wav as it was. So the
// answer counts 1.
TEST_F(DescCommands, BatchSetDescriptionWritesAndCounts) {
    add({asset("V", "a.wav"), asset("V", "b.wav", "kept")});
    EXPECT_EQ(ok("batch_set_description",
                 R"({"items":[["V","a.wav"," Door slam "],["V","b.wav","new"],["V","gone.wav","x"],["V","a.wav","  "]],
                     "overwrite":false})"),
              Json(1));
    EXPECT_EQ(en("V", "a.wav"), "Door slam");
    EXPECT_EQ(en("V", "b.wav"), "kept");
    // With overwrite the existing "kept" is replaced.
    EXPECT_EQ(ok("batch_set_description", R"({"items":[["V","b.wav","new"]],"overwrite":true})"), Json(1));
    EXPECT_EQ(en("V", "b.wav"), "new");
    // An empty item list is accepted and counts 0.
    EXPECT_EQ(ok("batch_set_description", R"({"items":[],"overwrite":true})"), Json(0));

    // An item that is not three strings, or no flag, stops the command before it runs.
    EXPECT_FALSE(h_->call_json("batch_set_description", R"({"items":[["V","a.wav"]],"overwrite":true})"));
    // A missing overwrite flag is refused like a short item, and the check below shows nothing was
    // written.
    EXPECT_FALSE(h_->call_json("batch_set_description", R"({"items":[["V","a.wav","x"]]})"));
    EXPECT_EQ(en("V", "a.wav"), "Door slam");
}


// Each case gets its own file, e/<n>.wav, with an English and optional Chinese description and an
// optional lock. It runs one edit call with the case's replacements ("edits") and appended words
// ("adds"). The answer lists only assets that changed, giving null for a language left alone.
TEST_F(DescCommands, BatchEditReplacesAndAppendsWords) {
    // emptied counts assets an edit would blank. The "blank a description" case shows such an
    // asset is neither written nor listed, and both texts stay.
    struct Case {
        const char* name;
        std::optional<std::string> en, zh;
        bool locked;
        const char* edits;
        const char* adds;
        Json want_item;  // null: nothing written
        std::optional<std::string> en_after, zh_after;
        int emptied = 0;
    };
    // The traced cases run as follows. "Door SLAM slam" with slam→hit becomes "Door hit hit",
    // because matching ignores case. "Slam," keeps its comma and so fails "door slam", while the
    // double blank still folds to one. Replacing "wind" with nothing drops the word and its blank.
    // "Loop" is already present as "loop", so nothing is written. The blank " " addition is
    // ignored. Null descriptions are never created.
    const std::vector<Case> cases{
        {"whole words, any case", "Door SLAM slam", {}, false, R"([["slam","hit"]])", "[]",
         Json::parse(R"({"description":"Door hit hit","description_zh":null})"), "Door hit hit", {}},
        {"a word with its comma is no match, blanks still fold", "Big door  Slam, close", {}, false,
         R"([["door slam","impact"]])", "[]",
         Json::parse(R"({"description":"Big door Slam, close","description_zh":null})"), "Big door Slam, close", {}},
        {"an empty replacement deletes", "Wind howling", {}, false, R"([["wind",""]])", "[]",
         Json::parse(R"({"description":"howling","description_zh":null})"), "howling", {}},
        {"an addition already present", "rain loop", {}, false, "[]", R"(["Loop"])", nullptr, "rain loop", {}},
        {"additions in both languages", "rain", "雨", false, "[]", R"(["Loop"," "])",
         Json::parse(R"({"description":"rain Loop","description_zh":"雨 Loop"})"), "rain Loop", "雨 Loop"},
        {"a locked Chinese description is neither written nor listed", "rain", "雨", true, "[]", R"(["Loop"])",
         Json::parse(R"({"description":"rain Loop","description_zh":null})"), "rain Loop", "雨"},
        {"an edit that would blank a description", "wind", "风声", false, R"([["wind",""]])", "[]", nullptr, "wind",
         "风声", 1},
        {"no descriptions are never filled", {}, {}, false, "[]", R"(["Loop"])", nullptr, {}, {}},
    };
    // The counter keeps the cases on separate assets, so earlier writes cannot leak into later
    // expectations.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = "e/" + std::to_string(n++) + ".wav";
        add({asset("V", rel, c.en, c.zh)});
        if (c.locked) lock_zh(rel);
        // Doubled braces are literal braces for fmt::format.
        Json r = ok("batch_edit_desc",
                    fmt::format(R"({{"keys":[["V","{}"]],"edits":{},"adds":{}}})", rel, c.edits, c.adds));
        Json items = Json::array();
        if (!c.want_item.is_null()) {
            // The expected item is the key fields with the case's description fields merged over
            // them.
            Json item = {{"volume_uuid", "V"}, {"rel_path", rel}};
            item.update(c.want_item);
            items.push_back(item);
        }
        // scanned is 1 per call, and changed must equal the number of listed items.
        EXPECT_EQ(r, (Json{{"scanned", 1}, {"changed", items.size()}, {"emptied", c.emptied}, {"items", items}}));
        EXPECT_EQ(en("V", rel), c.en_after);
        EXPECT_EQ(zh("V", rel), c.zh_after);
    }

    // Twice the same key, and a key not in the catalogue.
    EXPECT_EQ(ok("batch_edit_desc", R"({"keys":[["V","e/0.wav"],["V","e/0.wav"],["V","nope"]],"edits":[["hit","tap"]],
                                        "adds":[]})"),
              Json::parse(R"({"scanned":3,"changed":1,"emptied":0,"items":[{"volume_uuid":"V","rel_path":"e/0.wav",
                              "description":"Door tap tap","description_zh":null}]})"));
    // In the call above, e/0.wav holds "Door hit hit" from the first case, and hit→tap makes "Door
    // tap tap". scanned counts all three keys, duplicate and unknown included, but the asset is
    // changed and listed once. Here no keys gives all zeros even with an edit.
    EXPECT_EQ(ok("batch_edit_desc", R"({"keys":[],"edits":[["a","b"]],"adds":[]})"),
              Json::parse(R"({"scanned":0,"changed":0,"emptied":0,"items":[]})"));
    // A blank search word or a blank addition counts as no work at all. Even with a valid key the
    // call is refused with this fixed message rather than answering zeros.
    for (const char* nothing : {R"({"keys":[["V","e/0.wav"]],"edits":[["  ","x"]],"adds":[]})",
                                R"({"keys":[["V","e/0.wav"]],"edits":[],"adds":["  "]})"}) {
        Answer a = h_->call_json("batch_edit_desc", nothing);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), "没有要修改的内容");
    }
}

// The trigger aborts only the Chinese update, when the new text ends in "Loop". The English "rain
// Loop" written in the same call must roll back too, so "rain" survives.
TEST_F(DescCommands, BothLanguagesOfABatchAreOneTransaction) {
    add({asset("V", "a.wav", "rain", "雨")});
    // A TEMP trigger belongs to the connection that created it, so it fires only if the command
    // updates through that same repository connection.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF description_zh ON assets WHEN NEW.description_zh LIKE '%Loop' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    Answer a = h_->call_json("batch_edit_desc", R"({"keys":[["V","a.wav"]],"edits":[],"adds":["Loop"]})");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "database error: refused");
    EXPECT_EQ(en("V", "a.wav"), "rain");
}

// The lock does not stop clearing: a.wav's locked Chinese is emptied too. Cleared columns become
// empty strings, not null. b.wav has no descriptions and gone is absent, so the count is 1.
TEST_F(DescCommands, ClearDescriptions) {
    add({asset("V", "a.wav", "rain", "雨"), asset("V", "b.wav")});
    lock_zh("a.wav");
    EXPECT_EQ(ok("clear_descriptions", R"({"items":[["V","a.wav"],["V","b.wav"],["V","gone"]]})"), Json(1));
    EXPECT_EQ(en("V", "a.wav"), "");
    EXPECT_EQ(zh("V", "a.wav"), "");
    EXPECT_EQ(ok("clear_descriptions", R"({"items":[]})"), Json(0));
}

// The dry run on A finds a.wav and b.wav but writes nothing. With no volume and an empty
// onlineVolumes nothing is in scope. With a volume named, only A is searched even though
// onlineVolumes lists B, so e.wav is untouched. In the real run a.wav's locked Chinese stays,
// b.wav's Chinese is emptied, and c.wav and d.wav are kept.
TEST_F(DescCommands, VendorCleaningFindsOnlyWhatItCanStillClean) {
    add({asset("A", "a.wav", "© 2020 Vendor", "手写"), asset("A", "b.wav", "This is a great boom", "译文"),
         asset("A", "c.wav", "Door slam", "关门"), asset("A", "d.wav", "", "只有中文"), asset("B", "e.wav", "www")});
    lock_zh("a.wav");
    EXPECT_EQ(ok("clean_vendor_descriptions", R"({"dryRun":true,"volume":"A"})"),
              Json::parse(R"({"cleared":0,"dryRun":true,"found":2})"));
    EXPECT_EQ(en("A", "a.wav"), "© 2020 Vendor");
    EXPECT_EQ(ok("clean_vendor_descriptions", R"({"dryRun":false,"onlineVolumes":[]})"),
              Json::parse(R"({"cleared":0,"dryRun":false,"found":0})"));
    EXPECT_EQ(ok("clean_vendor_descriptions", R"({"dryRun":false,"volume":"A","onlineVolumes":["B"]})"),
              Json::parse(R"({"cleared":2,"dryRun":false,"found":2})"));
    EXPECT_EQ(en("A", "a.wav"), "");
    EXPECT_EQ(zh("A", "a.wav"), "手写");  // locked: kept
    EXPECT_EQ(zh("A", "b.wav"), "");
    EXPECT_EQ(zh("A", "c.wav"), "关门");
    EXPECT_EQ(zh("A", "d.wav"), "只有中文");
    // A second run finds nothing: an emptied description has nothing left to clean.
    EXPECT_EQ(ok("clean_vendor_descriptions", R"({"dryRun":false,"volume":"A"})"),
              Json::parse(R"({"cleared":0,"dryRun":false,"found":0})"));
}

// Scope is volume V under dir "sfx", so scanned is 4 and other/e.wav is out. a.wav loses the
// English rights tail and the Chinese link tail. b.wav is only trimmed, and its Chinese is locked.
// c.wav would be left empty, so it counts in emptied but is not written. Samples show English
// before and after for the two affected assets.
TEST_F(DescCommands, TailCleaningDryRunAgreesWithTheRealRun) {
    add({asset("V", "sfx/a.wav", "Explosion, big boom. Rights reserved by Vendor", "巨大的爆炸声 www.vendor.com"),
         asset("V", "sfx/b.wav", "  Rain  ", "雨 © Vendor"),
         asset("V", "sfx/c.wav", "www.vendor.com", {}),
         asset("V", "sfx/d.wav", "Clean text", "干净"),
         asset("V", "other/e.wav", "Rain, 96kHz, 24 bit", {})});
    lock_zh("sfx/b.wav");
    const std::string args = R"({"volume":"V","dir":"sfx","dryRun":)";
    const Json want = Json::parse(R"({"scanned":4,"affected":2,"changed_en":2,"changed_zh":1,"emptied":1,"samples":[
        {"file_name":"a.wav","before":"Explosion, big boom. Rights reserved by Vendor","after":"Explosion, big boom."},
        {"file_name":"b.wav","before":"  Rain  ","after":"Rain"}]})");
    EXPECT_EQ(ok("clean_desc_tails", args + "true}"), want);
    EXPECT_EQ(en("V", "sfx/a.wav"), "Explosion, big boom. Rights reserved by Vendor");
    EXPECT_EQ(ok("clean_desc_tails", args + "false}"), want);
    EXPECT_EQ(en("V", "sfx/a.wav"), "Explosion, big boom.");
    EXPECT_EQ(zh("V", "sfx/a.wav"), "巨大的爆炸声");
    EXPECT_EQ(en("V", "sfx/b.wav"), "Rain");
    EXPECT_EQ(zh("V", "sfx/b.wav"), "雨 © Vendor");  // locked
    EXPECT_EQ(en("V", "sfx/c.wav"), "www.vendor.com");
    EXPECT_EQ(en("V", "other/e.wav"), "Rain, 96kHz, 24 bit");
    // With no volume and an empty onlineVolumes list, nothing is scanned.
    EXPECT_EQ(ok("clean_desc_tails", R"({"dryRun":false,"onlineVolumes":[]})"),
              Json::parse(R"({"scanned":0,"affected":0,"changed_en":0,"changed_zh":0,"emptied":0,"samples":[]})"));
}

// The name-only commands answer [English, Chinese] or null. Key mode splits "DoorSlam_01" into
// lowercase "door slam" and drops the number. "XYZ_123" gives null. Full mode keeps "Qux Door" as
// written. With mode "full", folder names are appended and empty or blank path segments skipped.
// The mode test is case-sensitive. A missing volumeUuid is refused.
TEST_F(DescCommands, DescriptionsFromOneName) {
    const auto door = quarn_core::translate::en_to_zh("door slam");
    EXPECT_EQ(ok("key_desc_from_name", R"({"fileName":"DoorSlam_01.wav"})"), (Json{"door slam", door}));
    EXPECT_EQ(ok("key_desc_from_name", R"({"fileName":"XYZ_123.wav"})"), Json(nullptr));
    EXPECT_EQ(ok("full_desc_from_name", R"({"fileName":"---.wav"})"), Json(nullptr));
    EXPECT_EQ(ok("full_desc_from_name", R"({"fileName":"Qux_Door.wav"})")[0], "Qux Door");
    EXPECT_EQ(ok("extract_desc_from_name",
                 R"({"fileName":"Qux.wav","dirPath":"/Zed//Door Slam/ /","mode":"full","volumeUuid":"V"})")[0],
              "Qux Zed Door Slam");
    // "Full" is not "full": key mode, folders topped up.
    EXPECT_EQ(ok("extract_desc_from_name",
                 R"({"fileName":"Qux.wav","dirPath":"/Zed//Door Slam/ /","mode":"Full","volumeUuid":"V"})")[0],
              "door slam");
    EXPECT_FALSE(h_->call_json("extract_desc_from_name", R"({"fileName":"Qux.wav","dirPath":"","mode":"full"})"));
}

// In the first batch, Slam has no descriptions and gets both. Creak already has English
// (skipped_has_desc). Knock has only Chinese, so only English is written and its item shows null.
// XYZ_1 has no key words (skipped_no_words). gone.wav and the repeated Slam are still scanned,
// making 7. Latch's blank-only English counts as empty for deriving and its Chinese is filled, yet
// the stored "   " stays.
TEST_F(DescCommands, BatchExtractFillsOnlyEmptyDescriptions) {
    add({asset("V", "Doors/Door Slam.wav"), asset("V", "Doors/Door Creak.wav", "has", {}),
         asset("V", "Doors/Door Knock.wav", {}, "有"), asset("V", "Doors/Door Bell.wav", "en", "zh"),
         asset("V", "Doors/Door Hinge.wav", "en", {}), asset("V", "Doors/Door Latch.wav", "   ", {}),
         asset("V", "Qux/XYZ_1.wav"), asset("V", "Top.wav")});
    // This lambda shadows the fixture's zh reader, hence this->zh below.
    auto zh = [](const char* en) { return quarn_core::translate::en_to_zh(en); };
    auto item = [](const std::string& rel, const std::string& en, std::optional<std::string> z) {
        return Json{{"volume_uuid", "V"}, {"rel_path", rel}, {"description", en}, {"description_zh", z}};
    };
    EXPECT_EQ(ok("batch_extract_desc", R"({"keys":[],"mode":"key","overwrite":false})"),
              Json::parse(R"({"scanned":0,"wrote_en":0,"wrote_zh":0,"skipped_has_desc":0,"skipped_no_words":0,
                              "items":[]})"));
    Json r = ok("batch_extract_desc", R"({"keys":[["V","Doors/Door Slam.wav"],["V","Doors/Door Creak.wav"],
        ["V","Doors/Door Knock.wav"],["V","Doors/Door Latch.wav"],["V","Qux/XYZ_1.wav"],["V","gone.wav"],
        ["V","Doors/Door Slam.wav"]],"mode":"key","overwrite":false})");
    EXPECT_EQ(r, (Json{{"scanned", 7},
                       {"wrote_en", 2},
                       {"wrote_zh", 2},
                       {"skipped_has_desc", 1},
                       {"skipped_no_words", 1},
                       {"items", Json{item("Doors/Door Slam.wav", "door slam", zh("door slam")),
                                      item("Doors/Door Knock.wav", "door knock", std::nullopt),
                                      item("Doors/Door Latch.wav", "door latch", zh("door latch")),
                                      item("Doors/Door Slam.wav", "door slam", zh("door slam"))}}}));
    EXPECT_EQ(en("V", "Doors/Door Knock.wav"), "door knock");
    EXPECT_EQ(en("V", "Doors/Door Latch.wav"), "   ");
    EXPECT_EQ(this->zh("V", "Doors/Door Knock.wav"), "有");

    // With overwrite everything is derived, but only empty columns are filled.
    r = ok("batch_extract_desc", R"({"keys":[["V","Doors/Door Bell.wav"],["V","Doors/Door Hinge.wav"]],"mode":"FULL",
                                     "overwrite":true})");
    // "FULL" is not "full", so key words are derived. Bell has both columns, so nothing is written
    // there. Hinge gains only Chinese, giving wrote_en 0 and wrote_zh 1.
    EXPECT_EQ(r["wrote_en"], 0);
    EXPECT_EQ(r["wrote_zh"], 1);
    EXPECT_EQ(r["items"], (Json{item("Doors/Door Bell.wav", "door bell", zh("door bell")),
                                item("Doors/Door Hinge.wav", "door hinge", zh("door hinge"))}));
    EXPECT_EQ(en("V", "Doors/Door Bell.wav"), "en");
    EXPECT_EQ(this->zh("V", "Doors/Door Bell.wav"), "zh");
    EXPECT_EQ(this->zh("V", "Doors/Door Hinge.wav"), zh("door hinge"));

    // Full mode ignores the folders; a path without a folder works in key mode.
    EXPECT_EQ(ok("batch_extract_desc", R"({"keys":[["V","Qux/XYZ_1.wav"]],"mode":"full","overwrite":false})")["items"],
              (Json{item("Qux/XYZ_1.wav", "XYZ 1", zh("XYZ 1"))}));
    // A path with no folder still works in key mode and writes the same words key_words_from_name
    // gives.
    EXPECT_EQ(ok("batch_extract_desc", R"({"keys":[["V","Top.wav"]],"mode":"key","overwrite":false})")["wrote_en"], 1);
    EXPECT_EQ(en("V", "Top.wav"), quarn_core::translate::key_words_from_name("Top.wav"));
}

// A text size_bytes makes reading Knock fail. Slam, listed first, still has no English afterwards,
// so every key is read before any write.
TEST_F(DescCommands, BatchExtractStopsBeforeWritingOnACatalogueError) {
    add({asset("V", "a/Door Slam.wav"), asset("V", "a/Door Bell.wav"), asset("V", "a/Door Knock.wav")});
    exec("UPDATE assets SET size_bytes = 'bad' WHERE rel_path = 'a/Door Knock.wav'");
    Answer a = h_->call_json("batch_extract_desc",
                             R"({"keys":[["V","a/Door Slam.wav"],["V","a/Door Bell.wav"],["V","a/Door Knock.wav"]],
                                 "mode":"key","overwrite":false})");
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error(), ::testing::StartsWith("database error: "));
    EXPECT_EQ(en("V", "a/Door Slam.wav"), std::nullopt);
}

// The cached context of volume V lists folder words as sorted lowercase noisy_words; binary_search
// needs the order. With all assets under Zentrix, "zentrix" is noisy.
TEST_F(DescCommands, AVolumeContextIsRebuiltWhenItsAssetCountChanges) {
    add({asset("V", "Zentrix/a.wav"), asset("V", "Zentrix/b.wav")});
    auto first = corvane_desktop::extract_ctx_of(h_->state(), "V");
    EXPECT_TRUE(std::ranges::binary_search(first->noisy_words, std::string("zentrix")));
    EXPECT_EQ(first->library_name, "V");
    // A rename keeps the count, and so the context.
    ASSERT_TRUE(h_->repo()->batch_rename_index({{{"V", "Zentrix/a.wav"}, "c.wav"}}));
    EXPECT_EQ(corvane_desktop::extract_ctx_of(h_->state(), "V"), first);
    // Five assets now, only two of them under Zentrix. The changed count forces a new context in
    // which "zentrix" is no longer noisy.
    add({asset("V", "Other/c.wav"), asset("V", "Other/d.wav"), asset("V", "Other/e.wav")});
    auto second = corvane_desktop::extract_ctx_of(h_->state(), "V");
    EXPECT_NE(second, first);
    EXPECT_FALSE(std::ranges::binary_search(second->noisy_words, std::string("zentrix")));
    // An empty volume id still yields a context, with an empty library name.
    EXPECT_EQ(corvane_desktop::extract_ctx_of(h_->state(), "")->library_name, "");
}

TEST_F(DescCommands, RenameCommandsAnswerTheirRecords) {
    const fs::path dir = home_ / "lib";
    fs::create_directories(dir);
    write_file(dir / "a.wav", "A");
    auto a = asset("V", "a.wav");
    a.abs_path = (dir / "a.wav").string();
    add({a, asset("V", "b.wav")});
    // The index rename trims " B.wav " and counts 1, and the unknown "none" is not counted.
    EXPECT_EQ(ok("batch_rename_index", R"({"items":[["V","b.wav"," B.wav "],["V","none","x"]]})"), Json(1));
    // Only a.wav exists on disk and is renamed. Skipped entries pair a "vol:V:<rel>" key with a
    // reason: a name with a parent step, or no disk path in the index. failed stays empty.
    EXPECT_EQ(ok("batch_rename_files", R"({"items":[["V","a.wav","A 1.wav"],["V","b.wav","../up.wav"],["V","x","y"]]})"),
              Json::parse(R"({"renamed":1,"skipped":[["vol:V:b.wav","文件名无效：../up.wav"],["vol:V:x","索引里没有磁盘路径"]],
                              "failed":[]})"));
    EXPECT_TRUE(fs::exists(dir / "A 1.wav"));
    // After the file rename the asset is found under its new relative path, with its absolute path
    // updated.
    EXPECT_EQ(h_->repo()->get_asset({"V", "A 1.wav"}).value().value().abs_path, (dir / "A 1.wav").string());
}

}  // namespace
}  // namespace corvane_test
