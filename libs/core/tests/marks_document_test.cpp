// The marks backup document: its compact written form (golden), the strict reading of it,
// the export's placing of folders and the merge's failures.
#include <functional>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "catalog_fixture.hpp"
#include "quarn_core/marks.hpp"

namespace quarn_core {
namespace {

using testing::TempCatalog;

// The repository's clock is replaced by now_, so every workspace item is stamped with a time the
// test chooses.
class MarksDocument : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda reads now_ at each call, so a value set later by add takes effect for the
        // next write.
        cat_.repo().set_clock([this] { return now_; });
    }

    // Returns the id of the folder whose is_special column equals kind; the tests pass
    // kMarksFolder or kHistoryFolder.
    std::int64_t special(std::int64_t kind) {
        return cat_.scalar("SELECT id FROM workspace_folders WHERE is_special = " + std::to_string(kind));
    }
    // Returns the new folder's id, or -1 after recording a non-fatal failure, so the test goes on
    // and later steps show the damage.
    std::int64_t folder(std::string_view name, std::optional<std::int64_t> parent) {
        auto f = cat_.repo().create_workspace_folder(name, parent);
        EXPECT_TRUE(f.has_value()) << f.error().display();
        return f ? f->id : -1;
    }
    // The clock is set before the call, so every item this call adds shares the time `at`. The
    // ASSERT inside this void helper returns only from the helper, not from the test.
    void add(std::int64_t folder_id, std::vector<StableId> keys, std::int64_t at) {
        now_ = at;
        auto r = cat_.repo().add_workspace_items(folder_id, keys);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    // Exports the workspace and writes it as text. A failure in either step is recorded, and an
    // empty string is returned when writing fails.
    std::string exported() {
        auto doc = cat_.repo().export_workspace();
        EXPECT_TRUE(doc.has_value()) << doc.error().display();
        auto text = marks::write_document(*doc);
        EXPECT_TRUE(text.has_value()) << text.error();
        return text.value_or("");
    }

    TempCatalog cat_;
    std::int64_t now_ = 1;
};

// The golden text shows three rules. Folders are written parents first: "Deep" was created before
// "Parent", but after being moved under it, it comes last with parent 2, which is Parent's index
// in the array. Folders under a special folder get a null parent plus special_parent (2 for Marks,
// 1 for History). Items name their folder by array index and follow the order in which they were
// added. Known assets also carry name, desc, desc_zh, ucs and dur, and an unknown one carries only
// its keys.
TEST_F(MarksDocument, ExportIsCompactParentsFirstAndReadsBack) {
    AssetFile door = testing::make_asset("V", "a/door.wav");
    // The quote, backslash and tab check the escaping in the written text.
    door.description = "Door \"slam\"\\\t";
    door.description_zh = "关门";
    door.category = "DOORS";
    door.duration_sec = 0.1;
    ASSERT_TRUE(cat_.repo().upsert_assets({door, testing::make_asset("V", "b/rain 雨.wav")}));
    // Listing creates the special folders; later tests count exactly two of them after this call.
    ASSERT_TRUE(cat_.repo().list_workspace_folders());  // seeds the Marks container

    const auto doors = folder("Doors", std::nullopt);
    folder("雨", std::nullopt);
    const auto deep = folder("Deep", std::nullopt);
    const auto parent = folder("Parent", std::nullopt);
    // Parent's sort_order of 3 in the golden text comes from this move: Deep had taken 2, and the
    // gap stays.
    ASSERT_TRUE(cat_.repo().move_workspace_folder(deep, parent, std::nullopt));  // a child older than its parent
    const auto in_marks = folder("In Marks", special(kMarksFolder));
    folder("In History", special(kHistoryFolder));

    const StableId door_id{"V", "a/door.wav"}, rain_id{"V", "b/rain 雨.wav"};
    add(doors, {door_id, rain_id}, 1000);  // one time: the call's order stands
    add(deep, {{"V", "gone.wav"}}, 2000);
    add(in_marks, {door_id}, 3000);
    add(special(kMarksFolder), {rain_id}, 4000);
    // The item added straight to History does not appear in the export, while the one added
    // straight to Marks is written under root_items as a [volume, rel_path] pair.
    add(special(kHistoryFolder), {door_id}, 5000);

    const std::string text = exported();
    EXPECT_EQ(text,
              R"({"version":1,"folders":[)"
              R"({"name":"Doors","parent":null,"sort_order":0},{"name":"雨","parent":null,"sort_order":1},)"
              R"({"name":"Parent","parent":null,"sort_order":3},)"
              R"({"name":"In Marks","parent":null,"sort_order":0,"special_parent":2},)"
              R"({"name":"In History","parent":null,"sort_order":0,"special_parent":1},)"
              R"({"name":"Deep","parent":2,"sort_order":0}],)"
              R"("items":[{"folder":0,"volume_uuid":"V","rel_path":"a/door.wav","name":"door.wav",)"
              R"("desc":"Door \"slam\"\\\t","desc_zh":"关门","ucs":"DOORS","dur":0.1},)"
              R"({"folder":0,"volume_uuid":"V","rel_path":"b/rain 雨.wav","name":"rain 雨.wav"},)"
              R"({"folder":5,"volume_uuid":"V","rel_path":"gone.wav"},)"
              R"({"folder":3,"volume_uuid":"V","rel_path":"a/door.wav","name":"door.wav",)"
              R"("desc":"Door \"slam\"\\\t","desc_zh":"关门","ucs":"DOORS","dur":0.1}],)"
              R"("root_items":[["V","b/rain 雨.wav"]]})");

    // Reading the text back gives exactly the structure the export produced, so the written form
    // loses nothing.
    auto read = marks::read_document(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *cat_.repo().export_workspace());
}

// With nothing stored, all three lists are still written, empty.
TEST_F(MarksDocument, AnEmptyDatabaseExportsEmptyLists) {
    EXPECT_EQ(exported(), R"({"version":1,"folders":[],"items":[],"root_items":[]})");
}

// Here neither A nor B reaches the top. A, the first folder of the loop, is written at the top
// with a null parent, B goes under A (index 0) and C under B (index 1), so every folder and its
// item still comes out.
TEST_F(MarksDocument, FoldersWhoseParentsNeverReachTheTopAreWrittenAtTheTop) {
    const auto a = folder("A", std::nullopt);
    const auto b = folder("B", a);
    folder("C", b);
    // Parent links that loop (A under B under A) can only come from outside this program.
    cat_.exec("UPDATE workspace_folders SET parent_id = " + std::to_string(b) + " WHERE id = " + std::to_string(a));
    add(b, {{"V", "x.wav"}}, 10);
    EXPECT_EQ(exported(),
              R"({"version":1,"folders":[{"name":"A","parent":null,"sort_order":0},)"
              R"({"name":"B","parent":0,"sort_order":0},{"name":"C","parent":1,"sort_order":0}],)"
              R"("items":[{"folder":1,"volume_uuid":"V","rel_path":"x.wav"}],"root_items":[]})");
}

// Each record may be an object or a positional array. A folder array may have 3 or 4 elements, and
// unknown keys are ignored, even one that nests a "version" of the wrong type. A negative
// sort_order and a version other than 1 are both accepted.
TEST(MarksDocumentText, ArraysAndUnknownKeysAreRead) {
    auto doc = marks::read_document(
        R"({"root_items":[["V","r.wav"]],"extra":{"version":"x"},"version":9,)"
        R"("folders":[["A",null,-5],["B",0,2,null],{"name":"C","sort_order":1,"special_parent":1,"parent":null}],)"
        R"("items":[[1,"V","i.wav",null,null,"描述",null,2]]})");
    ASSERT_TRUE(doc.has_value()) << doc.error();
    WsExportDto want;
    want.version = 9;
    want.folders = {{"A", std::nullopt, -5, std::nullopt}, {"B", 0, 2, std::nullopt}, {"C", std::nullopt, 1, 1}};
    // The eight positions follow the object keys: folder, volume_uuid, rel_path, name, desc,
    // desc_zh, ucs, dur. An integer 2 is accepted as the f64 duration.
    want.items = {{1, "V", "i.wav", std::nullopt, std::nullopt, "描述", std::nullopt, 2.0}};
    want.root_items = {{"V", "r.wav"}};
    EXPECT_EQ(*doc, want);
}

// Each fault text is fixed word for word, including where reading stopped. A duplicate key is
// reported at its last character: the second "version" ends at column 22. A missing field is
// reported at the object's closing brace: `{"folders":[],"items":[],"root_items":[]}` is 41
// characters long. 4294967296 is one past the largest u32, so it fails like -1 does.
TEST(MarksDocumentText, FaultTable) {
    const std::string tail = R"("items":[],"root_items":[]})";
    struct Case {
        std::string text;
        std::string fault;
    };
    const Case cases[] = {
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 1"},
        {R"({"version":1,"version":1,"folders":[],)" + tail, "duplicate field `version` at line 1 column 22"},
        {R"({"folders":[],)" + tail, "missing field `version` at line 1 column 41"},
        {R"({"version":1,"folders":[],"items":[]})", "missing field `root_items` at line 1 column 37"},
        {R"("backup")", "invalid type: string \"backup\", expected struct WsExportDto at line 1 column 8"},
        {R"([1,[],[]])", "invalid length 3, expected struct WsExportDto with 4 elements at line 1 column 9"},
        {R"({"version":-1,"folders":[],)" + tail, "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {R"({"version":4294967296,"folders":[],)" + tail,
         "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":null,"folders":[],)" + tail, "invalid type: null, expected u32 at line 1 column 15"},
        {R"({"version":1,"folders":{},)" + tail, "invalid type: map, expected a sequence at line 1 column 24"},
        {R"({"version":1,"folders":["A"],)" + tail,
         "invalid type: string \"A\", expected struct WsExportFolder at line 1 column 27"},
        {R"({"version":1,"folders":[{"name":"A"}],)" + tail, "missing field `sort_order` at line 1 column 36"},
        {R"({"version":1,"folders":[{"name":"A","sort_order":0,"name":"B"}],)" + tail,
         "duplicate field `name` at line 1 column 57"},
        {R"({"version":1,"folders":[{"name":"A","parent":-1,"sort_order":0}],)" + tail,
         "invalid value: integer `-1`, expected usize at line 1 column 47"},
        {R"({"version":1,"folders":[{"name":"A","sort_order":"0"}],)" + tail,
         "invalid type: string \"0\", expected i64 at line 1 column 52"},
        {R"({"version":1,"folders":[{"name":"A","sort_order":0,"special_parent":0}],)" + tail,
         "invalid value: integer `0`, expected 1 or 2 at line 1 column 69"},
        {R"({"version":1,"folders":[["A",null]],)" + tail,
         "invalid length 2, expected struct WsExportFolder with 3 to 4 elements at line 1 column 34"},
        {R"({"version":1,"folders":[],"items":[7],"root_items":[]})",
         "invalid type: integer `7`, expected struct WsExportItem at line 1 column 36"},
        {R"({"version":1,"folders":[],"items":[{"folder":0,"volume_uuid":"V"}],"root_items":[]})",
         "missing field `rel_path` at line 1 column 65"},
        {R"({"version":1,"folders":[],"items":[{"folder":0,"folder":0}],"root_items":[]})",
         "duplicate field `folder` at line 1 column 55"},
        {R"({"version":1,"folders":[],"items":[{"folder":0,"volume_uuid":"V","rel_path":"r","dur":"1s"}],)"
         R"("root_items":[]})",
         "invalid type: string \"1s\", expected f64 at line 1 column 90"},
        {R"({"version":1,"folders":[],"items":[[0,"V","r"]],"root_items":[]})",
         "invalid length 3, expected struct WsExportItem with 8 elements at line 1 column 46"},
        {R"({"version":1,"folders":[],"items":[],"root_items":[["V"]]})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 56"},
        {R"({"version":1,"folders":[],"items":[],"root_items":[{"volume_uuid":"V","rel_path":"r"}]})",
         "invalid type: map, expected a tuple of size 2 at line 1 column 52"},
        {"{\"version\":1,\n\"folders\":[],\n\"items\":[],\n\"root_items\":[]}\n,",
         "syntax error while parsing value - unexpected ','; expected end of input at line 5 column 1"},
    };
    // SCOPED_TRACE labels any failure with the input that caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = marks::read_document(c.text);
        ASSERT_FALSE(doc.has_value());
        EXPECT_EQ(doc.error(), c.fault);
    }
}

// Denies reading workspace_folders.is_special, so that every lookup of a folder by its kind
// fails when it is prepared while plain inserts still work.
int deny_kind_reads(void*, int action, const char* table, const char* column, const char*, const char*) {
    // The table and column pointers are null for some actions, so both are checked before they are
    // compared. Denying a read makes the statement that reads it fail when it is prepared, so only
    // statements that read is_special fail.
    if (action == SQLITE_READ && table && column && std::string_view(table) == "workspace_folders" &&
        std::string_view(column) == "is_special")
        return SQLITE_DENY;
    return SQLITE_OK;
}

// The merge's folder sits under the Marks container, and an audition records into a special
// folder, so both calls must look up a folder by its kind. With that lookup denied, each call must
// fail with a Database error and leave only the two special folders and no items.
TEST_F(MarksDocument, AFailedLookupOfASpecialFolderEndsTheCallWithoutASecondOne) {
    WsExportDto doc;
    doc.folders = {{"Mine", std::nullopt, 0, kMarksFolder}};
    const std::pair<const char*, std::function<Status()>> calls[] = {
        {"merge",
         [&]() -> Status {
             auto r = cat_.repo().import_workspace(doc);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"audition", [&]() -> Status { return cat_.repo().record_audition("V", "x.wav", 5); }},
    };
    ASSERT_TRUE(cat_.repo().list_workspace_folders());
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The authorizer is installed just before each call and removed just after it, before the
        // asserts. A failing ASSERT therefore never leaves it installed, and the counting queries
        // below run without it.
        cat_.repo().with_connection(
            [](sqlite::Connection& c) { sqlite3_set_authorizer(c.handle(), deny_kind_reads, nullptr); });
        auto r = call();
        cat_.repo().with_connection([](sqlite::Connection& c) { sqlite3_set_authorizer(c.handle(), nullptr, nullptr); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), Error::Kind::Database);
        // 2 is the pair of special folders created by the listing above the loop.
        EXPECT_EQ(cat_.scalar("SELECT COUNT(*) FROM workspace_folders"), 2);
        EXPECT_EQ(cat_.scalar("SELECT COUNT(*) FROM workspace_items"), 0);
    }
}

TEST_F(MarksDocument, AMergeThatFailsMidwayKeepsWhatItWrote) {
    // The trigger aborts only the insert of bad.wav, and its message becomes the error text.
    cat_.exec("CREATE TRIGGER refuse BEFORE INSERT ON workspace_items WHEN NEW.rel_path = 'bad.wav' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    WsExportDto doc;
    doc.folders = {{"A", std::nullopt, 0, std::nullopt}};
    doc.items = {{0, "V", "good.wav"}, {0, "V", "bad.wav"}, {0, "V", "later.wav"}};
    // The merge is not undone on failure: folder A and good.wav, written before the failing
    // insert, stay, and later.wav is never written.
    auto r = cat_.repo().import_workspace(doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "database error: refused");
    EXPECT_EQ(cat_.scalar("SELECT COUNT(*) FROM workspace_folders WHERE name = 'A'"), 1);
    EXPECT_EQ(cat_.scalar("SELECT COUNT(*) FROM workspace_items"), 1);
    EXPECT_EQ(cat_.scalar("SELECT COUNT(*) FROM workspace_items WHERE rel_path = 'good.wav'"), 1);
}

}  // namespace
}  // namespace quarn_core
