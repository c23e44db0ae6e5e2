// The marks commands through the dispatcher on a real catalogue: the folder tree, the items
// with their snapshots, the audition history and its start-up clear. Answers are compared as
// compact text, so key order and JSON types are checked too; the stored times and snapshots
// are read back with SQL. The clock is the test's own.
#include <map>

#include <gtest/gtest.h>

#include "corvane_desktop/marks_startup.hpp"
#include "marks_fixture.hpp"

namespace corvane_test {
namespace {

// The first listing seeds both special folders, and the repeated listing shows they are not seeded
// twice. The listing is ordered by sortOrder, so id 2 at -2 comes before id 1 at -1.
TEST_F(MarksCommands, ListingSeedsTheSpecialFoldersOnce) {
    const std::string fresh =
        R"([{"id":2,"name":"标记","parentId":null,"sortOrder":-2,"isSpecial":2,"itemCount":0},)"
        R"({"id":1,"name":"历史记录","parentId":null,"sortOrder":-1,"isSpecial":1,"itemCount":0}])";
    EXPECT_EQ(folders(), fresh);
    EXPECT_EQ(folders(), fresh);

    // With only the isSpecial 1 row deleted, the next listing seeds it again. It takes the next
    // free id, 3, instead of reusing 1, and keeps its sortOrder of -1.
    exec("DELETE FROM workspace_folders WHERE is_special = 1");
    EXPECT_EQ(folders(), R"([{"id":2,"name":"标记","parentId":null,"sortOrder":-2,"isSpecial":2,"itemCount":0},)"
                         R"({"id":3,"name":"历史记录","parentId":null,"sortOrder":-1,"isSpecial":1,"itemCount":0}])");
    EXPECT_EQ(row("SELECT created_ms FROM workspace_folders WHERE id = 3"), "0");
}

TEST_F(MarksCommands, CreatingTakesTheNextPositionAmongSiblings) {
    // Listing first seeds the special folders as ids 1 and 2, so the folders created here start at
    // id 3.
    folders();
    now_ = 1234;
    // sortOrder counts only siblings under the same parent, and the specials' -2 and -1 are
    // ignored. A gets 0 and B gets 1 at the top level, while the first child under 3, under 1 and
    // under 2 each starts at 0. A name of only spaces is accepted, and special folders can hold
    // children.
    EXPECT_EQ(text("create_workspace_folder", R"({"name":"A"})"),
              R"({"id":3,"name":"A","parentId":null,"sortOrder":0,"isSpecial":0,"itemCount":0})");
    EXPECT_EQ(row("SELECT created_ms, is_special FROM workspace_folders WHERE id = 3"), "1234|0");
    EXPECT_EQ(text("create_workspace_folder", R"({"name":"B","parentId":null})"),
              R"({"id":4,"name":"B","parentId":null,"sortOrder":1,"isSpecial":0,"itemCount":0})");
    EXPECT_EQ(text("create_workspace_folder", R"({"name":"  ","parentId":3})"),
              R"({"id":5,"name":"  ","parentId":3,"sortOrder":0,"isSpecial":0,"itemCount":0})");
    EXPECT_EQ(text("create_workspace_folder", R"({"name":"in history","parentId":1})"),
              R"({"id":6,"name":"in history","parentId":1,"sortOrder":0,"isSpecial":0,"itemCount":0})");
    EXPECT_EQ(text("create_workspace_folder", R"({"name":"in marks","parentId":2})"),
              R"({"id":7,"name":"in marks","parentId":2,"sortOrder":0,"isSpecial":0,"itemCount":0})");

    const std::string before = folders();
    // An unknown parent fails on the foreign key, and the listing compared next shows that no row
    // was left behind.
    EXPECT_EQ(text("create_workspace_folder", R"({"name":"X","parentId":99})"),
              "ERR database error: FOREIGN KEY constraint failed");
    EXPECT_EQ(folders(), before);
}

TEST_F(MarksCommands, RefusalsChangeNothing) {
    folders();
    const auto a = create("A");
    const auto b = create("B", a);
    const auto c = create("C", b);
    // Turns an id into decimal text so it can be spliced into the argument strings.
    const auto ids = [](std::int64_t id) { return std::to_string(id); };
    struct Case {
        std::string command;
        std::string args;
        std::string answer;
    };
    // An unknown id is reported differently by command: rename answers not-found, while delete and
    // move answer a database error about a query with no rows.
    const Case cases[] = {
        {"rename_workspace_folder", R"({"id":2,"name":"x"})", "ERR 固定文件夹（历史记录）不可改名"},
        {"rename_workspace_folder", R"({"id":1,"name":"x"})", "ERR 固定文件夹（历史记录）不可改名"},
        {"delete_workspace_folder", R"({"id":2})", "ERR 固定文件夹（历史记录）不可删除"},
        {"delete_workspace_folder", R"({"id":1})", "ERR 固定文件夹（历史记录）不可删除"},
        {"move_workspace_folder", R"({"id":2})", "ERR 固定文件夹（历史记录）不可移动"},
        {"move_workspace_folder", R"({"id":1,"newParentId":)" + ids(a) + "}", "ERR 固定文件夹（历史记录）不可移动"},
        {"move_workspace_folder", R"({"id":)" + ids(a) + R"(,"newParentId":)" + ids(a) + "}",
         "ERR 不能把文件夹挂到自身下"},
        {"move_workspace_folder", R"({"id":)" + ids(a) + R"(,"newParentId":)" + ids(c) + "}",
         "ERR 不能把文件夹移动到自己的子文件夹里"},
        {"rename_workspace_folder", R"({"id":99,"name":"x"})", "ERR not found: 工作区文件夹 99 不存在"},
        {"delete_workspace_folder", R"({"id":99})", "ERR database error: Query returned no rows"},
        {"move_workspace_folder", R"({"id":99})", "ERR database error: Query returned no rows"},
        {"move_workspace_folder", R"({"id":)" + ids(c) + R"(,"newParentId":99})",
         "ERR database error: Query returned no rows"},
    };
    // Every case is compared with the same snapshot taken here, so a partial change left by any
    // earlier refusal would also show up.
    const std::string before = folders();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(text(c.command, c.args), c.answer);
        EXPECT_EQ(folders(), before);
    }
}

TEST_F(MarksCommands, MovingRenumbersTheDestinationOnly) {
    struct Case {
        std::string mover;
        std::optional<std::string> target;  // "foreign" names a folder of another parent
        std::string order;
    };
    // Each case moves one folder, optionally before a target. With a sibling target, the mover
    // takes the target's place and the rest shift: Z before X gives Z:0 X:1 Y:2. A foreign,
    // missing or self target acts like no target and puts the mover last: Y before Y gives X:0 Z:1
    // Y:2.
    const Case cases[] = {
        {"Z", "X", "Z:0 X:1 Y:2"},
        {"X", std::nullopt, "Y:0 Z:1 X:2"},
        {"Z", "foreign", "X:0 Y:1 Z:2"},
        {"Y", "Y", "X:0 Z:1 Y:2"},
        {"Y", "missing", "X:0 Z:1 Y:2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mover + " before " + c.target.value_or("nothing"));
        // Each case builds a fresh parent P with X, Y and Z at 0, 1 and 2, so the cases do not
        // disturb one another.
        const auto parent = create("P");
        std::map<std::string, std::int64_t> id{{"X", create("X", parent)}, {"Y", create("Y", parent)},
                                               {"Z", create("Z", parent)}};
        // F sits under a new top-level Q, so it is a real folder but not a sibling of the mover.
        id["foreign"] = create("F", create("Q"));
        id["missing"] = 999;
        Json args{{"id", id[c.mover]}, {"newParentId", parent}};
        // The targetFolderId key is left out entirely when the case has no target.
        if (c.target) args["targetFolderId"] = id[*c.target];
        EXPECT_EQ(text("move_workspace_folder", args.dump()), "null");
        EXPECT_EQ(children(parent), c.order);
    }

    // The folders left behind keep their positions, gaps included.
    const auto parent = create("Gaps");
    const auto x = create("X", parent);
    create("Y", parent);
    create("Z", parent);
    // A null newParentId moves X to the top level. The source siblings are not renumbered, which
    // leaves Y:1 Z:2.
    EXPECT_EQ(text("move_workspace_folder", Json{{"id", x}, {"newParentId", nullptr}}.dump()), "null");
    EXPECT_EQ(children(parent), "Y:1 Z:2");
}

// Before the move, the top level holds -2, -1, 0 and 1. Moving T2 before T1 renumbers every
// top-level sibling 0 to 3, specials included, yet the two specials keep the first two places.
TEST_F(MarksCommands, MovingAtTheTopLevelRenumbersTheSpecialFoldersButNotTheirPlace) {
    folders();
    const auto t1 = create("T1");
    const auto t2 = create("T2");
    EXPECT_EQ(text("move_workspace_folder", Json{{"id", t2}, {"targetFolderId", t1}}.dump()), "null");
    EXPECT_EQ(folders(), R"([{"id":2,"name":"标记","parentId":null,"sortOrder":0,"isSpecial":2,"itemCount":0},)"
                         R"({"id":1,"name":"历史记录","parentId":null,"sortOrder":1,"isSpecial":1,"itemCount":0},)"
                         R"({"id":4,"name":"T2","parentId":null,"sortOrder":2,"isSpecial":0,"itemCount":0},)"
                         R"({"id":3,"name":"T1","parentId":null,"sortOrder":3,"isSpecial":0,"itemCount":0}])");
}

TEST_F(MarksCommands, DeletingTakesTheWholeSubTree) {
    const auto p = create("P");
    const auto a = create("A", p);
    const auto s = create("S", p);
    const auto b = create("B", a);
    const auto c = create("C", b);
    const auto d = create("D", c);
    // Each folder gets one item whose file name carries the folder id, so the surviving items show
    // which folders were deleted.
    for (auto f : {a, b, c, d, s}) add(f, Json::array({Json::array({"V", "f" + std::to_string(f) + ".wav"})}), 10);
    // Deleting A removes A and its chain B, C and D with all their items. S keeps sortOrder 1, so
    // the gap left by A is not closed.
    EXPECT_EQ(text("delete_workspace_folder", Json{{"id", a}}.dump()), "null");
    EXPECT_EQ(children(p), "S:1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders WHERE id IN (" + std::to_string(a) + "," +
                    std::to_string(b) + "," + std::to_string(c) + "," + std::to_string(d) + ")"),
              0);
    EXPECT_EQ(row("SELECT group_concat(folder_id) FROM workspace_items"), std::to_string(s));
}

TEST_F(MarksCommands, EmptyingAFolderKeepsItsSubFoldersAndCountsAllItsOwnItems) {
    assets({"x.wav", "y.wav", "z.wav"});
    const auto f = create("F");
    const auto g = create("G", f);
    add(f, R"([["V","x.wav"],["V","y.wav"]])"_json, 10);
    add(g, R"([["V","z.wav"]])"_json, 10);
    // Removing x.wav from the catalogue leaves its item stored in F.
    ASSERT_TRUE(h_->repo()->delete_asset({"V", "x.wav"}));

    auto count_of = [&](std::int64_t id) {
        for (const auto& folder : Json::parse(folders()))
            if (folder["id"] == id) return folder["itemCount"].dump();
        return std::string("<none>");
    };
    EXPECT_EQ(count_of(f), "2");  // the item of the deleted asset still counts
    EXPECT_EQ(listed(f), "y.wav");
    // Clearing removes only F's own items. G's item survives, and clearing the unknown id 999
    // still answers null.
    EXPECT_EQ(text("clear_workspace_folder", Json{{"id", f}}.dump()), "null");
    EXPECT_EQ(count_of(f), "0");
    EXPECT_EQ(count_of(g), "1");
    EXPECT_EQ(text("clear_workspace_folder", R"({"id":999})"), "null");
}

TEST_F(MarksCommands, RenamingAcceptsAnyName) {
    const auto a = create("A");
    create("B");
    EXPECT_EQ(text("rename_workspace_folder", Json{{"id", a}, {"name", "B"}}.dump()), "null");
    // children lists the top level as name:sortOrder. Duplicate names and, on the next rename, an
    // empty name are both accepted.
    EXPECT_EQ(children(std::nullopt), "标记:-2 历史记录:-1 B:0 B:1");
    EXPECT_EQ(text("rename_workspace_folder", Json{{"id", a}, {"name", ""}}.dump()), "null");
    EXPECT_EQ(children(std::nullopt), "标记:-2 历史记录:-1 :0 B:1");
}

TEST_F(MarksCommands, AddingAgainMovesToTheTopAndRefreshesTheSnapshot) {
    quarn_core::AssetFile a, b;
    a.id = {"V", "a.wav"};
    a.file_name = "a.wav";
    b.id = {"V", "b.wav"};
    b.file_name = "b.wav";
    b.description = "old";
    b.description_zh = "旧";
    b.category = "DOORS";
    b.duration_sec = 2.5;
    ASSERT_TRUE(h_->repo()->upsert_assets({a, b}));
    const auto f = create("F");

    // Both items share added_at 1000 and keep their call order. The snapshot copies the catalogue
    // fields and stamps snap_at with the add time.
    add(f, R"([["V","a.wav"],["V","b.wav"]])"_json, 1000);
    EXPECT_EQ(keys(f), R"([["V","a.wav"],["V","b.wav"]])");
    EXPECT_EQ(row("SELECT added_at, snap_name, snap_desc, snap_desc_zh, snap_cat, snap_dur, snap_at FROM "
                  "workspace_items WHERE rel_path = 'b.wav'"),
              "1000|b.wav|old|旧|DOORS|2.5|1000");

    // The description is cleared and the file renamed in the catalogue: the name is taken
    // anew, the old description stays.
    b.file_name = "b2.wav";
    b.description.reset();
    ASSERT_TRUE(h_->repo()->upsert_asset(b));
    // Re-adding b at 2000 moves it to the top and refreshes its snapshot. The new file name is
    // taken, but the now-absent description does not overwrite the stored "old".
    add(f, R"([["V","b.wav"]])"_json, 2000);
    EXPECT_EQ(keys(f), R"([["V","b.wav"],["V","a.wav"]])");
    EXPECT_EQ(listed(f), "b2.wav a.wav");
    EXPECT_EQ(row("SELECT added_at, snap_name, snap_desc, snap_desc_zh, snap_cat, snap_dur, snap_at FROM "
                  "workspace_items WHERE rel_path = 'b.wav'"),
              "2000|b2.wav|old|旧|DOORS|2.5|2000");

    // Gone from the catalogue: nothing of the snapshot is lost and snap_at stays.
    ASSERT_TRUE(h_->repo()->delete_asset(b.id));
    // Once the asset is out of the catalogue, a re-add at 3000 updates only added_at. The snapshot
    // and its snap_at of 2000 stay as they were.
    add(f, R"([["V","b.wav"]])"_json, 3000);
    EXPECT_EQ(row("SELECT added_at, snap_name, snap_desc, snap_at FROM workspace_items WHERE rel_path = 'b.wav'"),
              "3000|b2.wav|old|2000");

    // A key the catalogue never had.
    add(f, R"([["V","never.wav"]])"_json, 4000);
    EXPECT_EQ(row("SELECT snap_name, snap_desc, snap_desc_zh, snap_cat, snap_dur, snap_at FROM workspace_items "
                  "WHERE rel_path = 'never.wav'"),
              "-|-|-|-|-|4000");
    EXPECT_EQ(keys(f), R"([["V","never.wav"],["V","b.wav"],["V","a.wav"]])");
    // Only a.wav is listed, because b.wav and never.wav have no catalogue entry. itemCount still
    // counts all three stored items.
    EXPECT_EQ(listed(f), "a.wav");
    EXPECT_EQ(Json::parse(folders()).back()["itemCount"], 3);
}

TEST_F(MarksCommands, AnAddIsAllOrNothing) {
    const auto f = create("F");
    // Folder 999 fails the foreign key, so nothing is stored.
    EXPECT_EQ(text("add_workspace_items", R"({"folderId":999,"items":[["V","a"],["V","b"],["V","c"]]})"),
              "ERR database error: FOREIGN KEY constraint failed");
    // The trigger aborts on the third key, c. The count of 0 that follows shows that a and b were
    // rolled back with it.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON workspace_items WHEN NEW.rel_path = 'c' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(text("add_workspace_items", Json{{"folderId", f}, {"items", R"([["V","a"],["V","b"],["V","c"]])"_json}}
                                              .dump()),
              "ERR database error: refused");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_items"), 0);
    // An empty item list answers null even for an unknown folder, since no insert runs for the
    // foreign key to fail on.
    EXPECT_EQ(text("add_workspace_items", R"({"folderId":999,"items":[]})"), "null");
    // A key given twice in one call is stored once.
    add(f, R"([["V","a"],["V","a"]])"_json, 10);
    EXPECT_EQ(keys(f), R"([["V","a"]])");
}

TEST_F(MarksCommands, PagingSkipsMissingAssetsAndKeepsTiesInCallOrder) {
    assets({"L1", "L2", "L3", "L4", "L5", "T1", "T2", "T3", "T4", "T5"});
    const auto f = create("F");
    std::int64_t t = 100;
    // The adds get times 101 to 107. gone1 and gone2 are stored but have no catalogue entry.
    for (const char* rel : {"L1", "gone1", "L2", "L3", "gone2", "L4", "L5"})
        add(f, Json::array({Json::array({"V", rel})}), ++t);
    // Listing runs newest first and skips missing assets, giving L5 L4 L3 L2 L1. The offset counts
    // only listable items, so limit 2 at offset 2 yields L3 L2. A limit of 0 yields nothing.
    EXPECT_EQ(listed(f, 2, 2), "L3 L2");
    EXPECT_EQ(listed(f, 0, 0), "");

    const auto ties = create("Ties");
    // All six items tie at 500. Pages keep the call order T3 T1 T5 T2 T4 with "gone" skipped,
    // while keys still reports every stored key, "gone" included.
    add(ties, R"([["V","T3"],["V","T1"],["V","T5"],["V","gone"],["V","T2"],["V","T4"]])"_json, 500);
    EXPECT_EQ(listed(ties, 2, 0) + " | " + listed(ties, 2, 2) + " | " + listed(ties, 2, 4), "T3 T1 | T5 T2 | T4");
    EXPECT_EQ(keys(ties), R"([["V","T3"],["V","T1"],["V","T5"],["V","gone"],["V","T2"],["V","T4"]])");
}

TEST_F(MarksCommands, RemovingAndClearingTheHistoryTouchOnlyTheirFolder) {
    const auto f = create("F");
    add(HISTORY, R"([["V","k"],["V","h"]])"_json, 10);
    add(f, R"([["V","k"]])"_json, 10);
    // Removing from folder 1 leaves the same key in F untouched. Removing an absent key still
    // answers null.
    EXPECT_EQ(text("remove_workspace_item", R"({"folderId":1,"volumeUuid":"V","relPath":"k"})"), "null");
    EXPECT_EQ(text("remove_workspace_item", R"({"folderId":1,"volumeUuid":"V","relPath":"absent"})"), "null");
    EXPECT_EQ(keys(HISTORY), R"([["V","h"]])");
    EXPECT_EQ(keys(f), R"([["V","k"]])");

    EXPECT_EQ(text("clear_audition_history"), "null");
    EXPECT_EQ(keys(HISTORY), "[]");
    EXPECT_EQ(keys(f), R"([["V","k"]])");

    // With the history folder itself deleted, clearing the history still answers null and leaves
    // F's items alone.
    exec("DELETE FROM workspace_folders WHERE is_special = 1");
    EXPECT_EQ(text("clear_audition_history"), "null");
    EXPECT_EQ(keys(f), R"([["V","k"]])");
}

TEST_F(MarksCommands, StartUpClearsTheHistoryUnlessAutoClearIsExactlyZero) {
    struct Case {
        std::optional<std::string> value;
        bool kept;
    };
    // Only the exact text "0" keeps the history. An absent value, an empty string, "00" and " 0"
    // all lead to a clear.
    const Case cases[] = {{"0", true}, {std::nullopt, false}, {"", false}, {"00", false}, {" 0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>"));
        // Emptying the prefs each round keeps the value from the previous case from leaking into
        // this one.
        exec("DELETE FROM prefs");
        if (c.value) {
            ASSERT_TRUE(h_->repo()->set_pref(corvane_desktop::HISTORY_AUTO_CLEAR_PREF, *c.value));
        }
        add(HISTORY, R"([["V","played"]])"_json, 10);
        corvane_desktop::clear_history_at_start(*h_->repo());
        EXPECT_EQ(keys(HISTORY), c.kept ? R"([["V","played"]])" : "[]");
    }

    // Preferences that cannot be read count as not keeping it; a failed clear is one line.
    add(HISTORY, R"([["V","played"]])"_json, 10);
    // Once the prefs table is gone, reading the preference fails, and the history is cleared as if
    // the preference asked for it.
    exec("DROP TABLE prefs");
    corvane_desktop::clear_history_at_start(*h_->repo());
    EXPECT_EQ(keys(HISTORY), "[]");
    // Without the items table the clear itself fails. The failure goes to the given stream, which
    // is rewound and read back as its first line.
    exec("DROP TABLE workspace_items");
    std::FILE* err = std::tmpfile();
    corvane_desktop::clear_history_at_start(*h_->repo(), err);
    std::rewind(err);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
    std::fclose(err);
    EXPECT_STREQ(line, "[Corvane] 启动清空试听历史失败: database error: no such table: workspace_items\n");
}

TEST_F(MarksCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
    // Arguments are rejected on their types alone. A negative limit does not fit a u32, an item
    // given as an object is not a two-element array, and a string parentId is not an i64.
    EXPECT_EQ(text("list_workspace_items", R"({"folderId":1,"limit":-1,"offset":0})"),
              "ERR invalid args `limit` for command `list_workspace_items`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(text("add_workspace_items", R"({"folderId":1,"items":[{"volumeUuid":"V","relPath":"a"}]})"),
              "ERR invalid args `items` for command `add_workspace_items`: invalid type: map, expected a tuple of "
              "size 2");
    EXPECT_EQ(text("create_workspace_folder", R"({"name":"A","parentId":"1"})"),
              "ERR invalid args `parentId` for command `create_workspace_folder`: invalid type: string \"1\", "
              "expected i64");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folders"), 1);
}

}  // namespace
}  // namespace corvane_test
