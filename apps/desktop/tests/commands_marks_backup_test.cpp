// The marks backup through its two commands: what the export writes and refuses, how the
// import reads, refuses and merges, and the key setting. Documents for the merge are given
// as plain JSON files, which the import takes as they stand.
#include <sys/stat.h>

#include <climits>

#include <gtest/gtest.h>

#include "corvane_desktop/prefs.hpp"
#include "corvane_desktop/wsfile.hpp"
#include "marks_fixture.hpp"

namespace corvane_test {
namespace {

// A sealed file that cannot be opened gives this answer. `substr(4)` drops the "ERR " prefix when
// comparing with the bare error from `wsfile::open`.
const std::string OPEN_FAILED = "ERR 无法解密：文件损坏，或不是 Corvane 的标记备份";

// Every marked item outside the History folder with its folder, its parent folder and its
// snapshot, in a form that does not depend on ids.
const std::string MARKS_SQL =
    "SELECT f.name, COALESCE(p.name, '-'), f.is_special, wi.volume_uuid, wi.rel_path, wi.snap_name, wi.snap_desc, "
    "wi.snap_desc_zh, wi.snap_cat, wi.snap_dur FROM workspace_items wi JOIN workspace_folders f ON "
    "f.id = wi.folder_id LEFT JOIN workspace_folders p ON p.id = f.parent_id WHERE f.is_special <> 1 "
    "ORDER BY 1, 2, 4, 5";
// Every folder, the special ones included, with its parent's name or '-', sorted by name and then
// by parent name.
const std::string FOLDERS_SQL =
    "SELECT f.name, COALESCE(p.name, '-'), f.is_special FROM workspace_folders f LEFT JOIN workspace_folders p ON "
    "p.id = f.parent_id ORDER BY 1, 2";

class MarksBackup : public MarksCommands {
protected:
    // The path goes in as JSON, and the answer comes back through `text`.
    std::string export_to(const fs::path& path) { return text("export_workspace_to", Json{{"path", path}}.dump()); }
    std::string import_from(const fs::path& path) {
        return text("import_workspace_from", Json{{"path", path}}.dump());
    }
    // The document is written as-is to `doc.json`, so the import reads it as plain, unsealed JSON.
    std::string import_doc(const std::string& doc) {
        write_file(home_ / "doc.json", doc);
        return import_from(home_ / "doc.json");
    }
    // A tree with items in user folders, in a folder inside the Marks container, in the Marks
    // container itself and in the History folder.
    void mark_some() {
        quarn_core::AssetFile door;
        door.id = {"V", "a/door.wav"};
        door.file_name = "door.wav";
        door.description = "Door slam";
        door.description_zh = "关门";
        door.category = "DOORS";
        door.duration_sec = 1.5;
        ASSERT_TRUE(h_->repo()->upsert_asset(door));
        folders();
        const auto doors = create("Doors");
        const auto sub = create("旧的", doors);
        const auto in_marks = create("In Marks", MARKS);
        // `b/gone.wav` has no asset row, so its item exists only as a mark.
        add(doors, R"([["V","a/door.wav"],["V","b/gone.wav"]])"_json, 1000);
        add(sub, R"([["V","a/door.wav"]])"_json, 2000);
        add(in_marks, R"([["V","a/door.wav"]])"_json, 3000);
        add(MARKS, R"([["V","root.wav"]])"_json, 4000);
        // The items are 2 in Doors, 1 in the subfolder, 1 in the folder inside Marks and 1 in
        // Marks itself. That makes 5; the History item is left out of the backup.
        add(HISTORY, R"([["V","a/door.wav"]])"_json, 5000);
    }
};

TEST_F(MarksBackup, AnExportImportedElsewhereGivesTheSameMarks) {
    mark_some();
    const fs::path file = home_ / "marks.xevmark";
    EXPECT_EQ(export_to(file), "5");  // the item inside the Marks container counts too
    const std::string sealed = read_file(file);
    // The sealed file starts with a fixed 8-byte header.
    EXPECT_EQ(sealed.substr(0, 8), std::string("XEVMARK\x01", 8));
    auto doc = h_->repo()->export_workspace();
    ASSERT_TRUE(doc);
    // The sealed form is exactly 36 bytes longer than the plain document.
    EXPECT_EQ(sealed.size(), quarn_core::marks::write_document(*doc)->size() + 36);

    Harness elsewhere(home_ / "other");
    // The second harness gets a fixed clock, so every item it adds is stamped 9000.
    elsewhere.repo()->set_clock([] { return 9000; });
    auto report = elsewhere.call("import_workspace_from", Json{{"path", file}});
    ASSERT_TRUE(report) << report.error();
    // Three folders are created: Doors, its subfolder and the folder inside Marks. The special
    // folders already exist in the new data folder.
    EXPECT_EQ(corvane_desktop::to_wire(*report), R"({"folders_created":3,"folders_reused":0,"items_added":5})");
    EXPECT_EQ(rows(MARKS_SQL, elsewhere.repo().get()), rows(MARKS_SQL));
    EXPECT_EQ(rows(FOLDERS_SQL, elsewhere.repo().get()), rows(FOLDERS_SQL));
    // The History folder and the Marks container are the rows with `is_special` 1 and 2.
    EXPECT_EQ(rows(FOLDERS_SQL), "Doors|-|0\nIn Marks|标记|0\n历史记录|-|1\n旧的|Doors|0\n标记|-|2");

    // Merged again: every folder is found, every item written anew at the merge's time.
    auto again = elsewhere.call("import_workspace_from", Json{{"path", file}});
    EXPECT_EQ(corvane_desktop::to_wire(*again), R"({"folders_created":0,"folders_reused":3,"items_added":5})");
    // After the second merge there is only one distinct `added_at`. The five items were written
    // anew, and none is left with an older stamp.
    EXPECT_EQ(rows("SELECT DISTINCT added_at FROM workspace_items", elsewhere.repo().get()), "9000");
    EXPECT_EQ(rows(FOLDERS_SQL, elsewhere.repo().get()), rows(FOLDERS_SQL));
}

TEST_F(MarksBackup, TheExportNeverReplacesTheDataFolderAndKeepsAFailedTargetUntouched) {
    mark_some();
    // Saving empty prefs makes sure `prefs.json` exists for the loop below.
    ASSERT_TRUE(corvane_desktop::prefs::save_prefs({}));
    for (std::string name : {"quarn.db", "quarn.db-wal", "quarn.db-shm", "quarn.peaks", "prefs.json"}) {
        SCOPED_TRACE(name);
        const fs::path own = data_dir() / name;
        const bool existed = fs::exists(own);
        const std::string before = existed ? read_file(own) : "";
        EXPECT_EQ(export_to(own), "ERR 写入失败：" + name + " 是 Corvane 自己的数据文件，不能作为备份目标");
        EXPECT_EQ(fs::exists(own), existed);
        // The WAL and SHM files change while the database is open, so only their existence is
        // compared.
        if (existed && name != "quarn.db-wal" && name != "quarn.db-shm") {
            EXPECT_EQ(read_file(own), before);
        }
    }
    // The target is refused through a symlink, and through a path with "..", by the name of the
    // data file it leads to.
    fs::create_symlink(data_dir() / "quarn.db", home_ / "link.xevmark");
    EXPECT_EQ(export_to(home_ / "link.xevmark"), "ERR 写入失败：quarn.db 是 Corvane 自己的数据文件，不能作为备份目标");
    EXPECT_EQ(export_to(data_dir() / ".." / "Corvane" / "prefs.json"),
              "ERR 写入失败：prefs.json 是 Corvane 自己的数据文件，不能作为备份目标");

    // A missing parent folder fails the write, and the folder is not created.
    EXPECT_EQ(export_to(home_ / "missing" / "b.xevmark"), "ERR 写入失败：No such file or directory");
    EXPECT_FALSE(fs::exists(home_ / "missing"));

    // An older, longer backup is replaced whole, and nothing is left beside it.
    const fs::path file = home_ / "backups" / "marks.xevmark";
    fs::create_directories(file.parent_path());
    // The old file is longer than the new backup, so reading it back as equal proves that nothing
    // of it is left at the end.
    write_file(file, std::string(100000, 'o'));
    EXPECT_EQ(export_to(file), "5");
    EXPECT_EQ(corvane_desktop::wsfile::open(read_file(file)), *quarn_core::marks::write_document(
                                                                  *h_->repo()->export_workspace()));
    // Only one entry is left in the folder, so no temporary copy stays beside the backup.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// A file named like the copy that a cut write leaves (no process has pid INT_MAX, and it
// is an hour old) may be the user's own in a folder the user chose; only in the data folder
// is it the program's to remove.
TEST_F(MarksBackup, AnExportRemovesLeftCopiesOnlyInTheDataFolder) {
    mark_some();
    struct Case {
        const char* name;
        fs::path folder;
        bool removed;
    };
    const Case cases[] = {
        {"a folder the user chose", home_ / "backups", false},
        {"the data folder", data_dir(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.folder);
        // The name is the target name followed by `.tmp-<pid>-0`, with a pid of INT_MAX.
        const fs::path named = c.folder / fmt::format("marks.xevmark.tmp-{}-0", INT_MAX);
        write_file(named, "the user's own");
        // The file is dated an hour back, so age alone would let it be removed.
        fs::last_write_time(named, fs::file_time_type::clock::now() - std::chrono::hours(1));
        EXPECT_EQ(export_to(c.folder / "marks.xevmark"), "5");
        EXPECT_EQ(fs::exists(named), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(read_file(named), "the user's own");
        }
    }
}

TEST_F(MarksBackup, FoldersWithoutMarksExportNothingToCount) {
    create("Empty");
    // An empty folder makes no item to count, and the export answers 0.
    EXPECT_EQ(export_to(home_ / "m.xevmark"), "0");
}

TEST_F(MarksBackup, ImportRefusalsChangeNothing) {
    mark_some();
    const fs::path good = home_ / "good.xevmark";
    ASSERT_EQ(export_to(good), "5");
    const std::string sealed = read_file(good);
    std::string tampered = sealed;
    // Flipping one bit in the middle byte keeps the length but changes the sealed content.
    tampered[sealed.size() / 2] ^= 0x20;
    fs::create_directories(home_ / "a folder");
    // Nested far past the bound in a member the import would skip.
    const std::string deep =
        R"({"version":1,"extra":)" + nested_arrays(100'000) + R"(,"folders":[],"items":[],"root_items":[]})";
    // Plain and sealed forms give the same depth error, so a sealed file is opened first and then
    // parsed under the same bound.
    const std::string too_deep = "ERR 不是有效的标记备份文件：recursion limit exceeded at line 1 column 277";
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: the path is not written
        std::string answer;
    };
    // The absent path and the folder are not written; the folder was made above. A copy 35 bytes
    // long is shorter than the 36 bytes sealing adds and is reported as incomplete, while a copy
    // only one byte short fails to open.
    const Case cases[] = {
        {"absent", std::nullopt, "ERR 读取失败：No such file or directory"},
        {"a folder", std::nullopt, "ERR 读取失败：Is a directory"},
        {"empty", "", "ERR 不是有效的标记备份文件：syntax error while parsing value - unexpected end of input; "
                      "expected '[', '{', or a literal at line 1 column 1"},
        {"short", sealed.substr(0, 35), "ERR 文件不完整（可能拷贝时被截断）"},
        {"cut", sealed.substr(0, sealed.size() - 1), OPEN_FAILED},
        {"tampered", tampered, OPEN_FAILED},
        {"sealed nothing", *corvane_desktop::wsfile::seal(""),
         "ERR 不是有效的标记备份文件：syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal at line 1 column 1"},
        {"plain but wrong", R"({"version":1})", "ERR 不是有效的标记备份文件：missing field `folders` at line 1 column 13"},
        {"deep plain", deep, too_deep},
        {"deep sealed", *corvane_desktop::wsfile::seal(deep), too_deep},
    };
    // The marks and folders are captured once, and each refusal must leave them exactly as they
    // were.
    const std::string before = rows(MARKS_SQL) + rows(FOLDERS_SQL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content) write_file(home_ / c.name, *c.content);
        EXPECT_EQ(import_from(home_ / c.name), c.answer);
        EXPECT_EQ(rows(MARKS_SQL) + rows(FOLDERS_SQL), before);
    }
}

TEST_F(MarksBackup, TheKeySettingSealsAndOpensAndIsNeverShown) {
    mark_some();
    // The two keys differ only in their last digit.
    const std::string key_a(64, '7'), key_b = std::string(63, '7') + "8";
    corvane_desktop::prefs::Prefs p;
    p.output_device = "Speakers";
    p.marks_backup_key = Json(key_a);
    ASSERT_TRUE(corvane_desktop::prefs::save_prefs(p));
    struct stat st{};
    ASSERT_EQ(::stat(corvane_desktop::prefs::prefs_path().c_str(), &st), 0);
    // A prefs file that holds a key is written with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const fs::path file = home_ / "keyed.xevmark";
    ASSERT_EQ(export_to(file), "5");
    EXPECT_EQ(corvane_desktop::wsfile::open(read_file(file)).error(), OPEN_FAILED.substr(4));  // not the built-in key
    // Importing with the same key merges into the existing tree, so all three folders are reused.
    EXPECT_EQ(import_from(file), R"({"folders_created":0,"folders_reused":3,"items_added":5})");

    p.marks_backup_key = Json(key_b);
    ASSERT_TRUE(corvane_desktop::prefs::save_prefs(p));
    EXPECT_EQ(import_from(file), OPEN_FAILED);

    p.marks_backup_key = Json("7777");
    ASSERT_TRUE(corvane_desktop::prefs::save_prefs(p));
    EXPECT_EQ(export_to(home_ / "never.xevmark"), "ERR 初始化加密器失败：marks_backup_key 须为 64 位十六进制数字");
    EXPECT_FALSE(fs::exists(home_ / "never.xevmark"));
    // A key shorter than 64 digits stops both commands, and the export writes no file.
    EXPECT_EQ(import_from(file), "ERR 初始化解密器失败：marks_backup_key 须为 64 位十六进制数字");

    p.marks_backup_key.reset();
    ASSERT_TRUE(corvane_desktop::prefs::save_prefs(p));
    ASSERT_EQ(::stat(corvane_desktop::prefs::prefs_path().c_str(), &st), 0);
    // `umask(0)` returns the current mask, which is put back at once, so the expected mode can
    // allow for it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Without a key, the prefs file gets the ordinary mode again.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// When `prefs.json` cannot be read, the key is unknown. Both commands then refuse with the file's
// path and the cause, instead of falling back to the built-in key, while a plain document still
// imports.
TEST_F(MarksBackup, AKeyThatCannotBeReadIsNeverReplacedWithoutAWord) {
    mark_some();
    const std::string key(64, 'c');
    const fs::path prefs = corvane_desktop::prefs::prefs_path();
    const std::string good = R"({"output_device":"Old","marks_backup_key":")" + key + R"("})";
    write_file(prefs, good);
    const fs::path keyed = home_ / "keyed.xevmark";
    ASSERT_EQ(export_to(keyed), "5");
    const fs::path plain = home_ / "plain.json";
    write_file(plain, R"({"version":1,"folders":[{"name":"P","parent":null,"sort_order":0}],"items":[],"root_items":[]})");
    // This first import creates P, so in every later case P is reused.
    ASSERT_EQ(import_from(plain), R"({"folders_created":1,"folders_reused":0,"items_added":0})");

    struct Case {
        const char* what;
        std::string content;  // empty: a folder in the file's place
        const char* cause;
    };
    const Case cases[] = {
        {"trailing comma", R"({"output_device":"Old","marks_backup_key":")" + key + R"(",})", "内容不是有效的设置"},
        {"wrong type", R"({"models_dir":1,"marks_backup_key":")" + key + R"("})", "内容不是有效的设置"},
        {"duplicate key", R"({"marks_backup_key":")" + key + R"(","marks_backup_key":"x"})", "内容不是有效的设置"},
        {"a folder", "", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `remove_all` also clears the folder that the last case leaves.
        fs::remove_all(prefs);
        if (c.content.empty())
            fs::create_directories(prefs);
        else
            write_file(prefs, c.content);
        const std::string refusal = "ERR 无法读取设置文件 " + prefs.string() + "（" + c.cause +
                                    "），无法确定标记备份密钥 marks_backup_key：请修好或移走该文件后再试";
        EXPECT_EQ(export_to(home_ / "never.xevmark"), refusal);
        EXPECT_FALSE(fs::exists(home_ / "never.xevmark"));
        EXPECT_EQ(import_from(keyed), refusal);
        // A plain document needs no key.
        EXPECT_EQ(import_from(plain), R"({"folders_created":0,"folders_reused":1,"items_added":0})");
    }

    // A save of another setting keeps the damaged file aside; until the key is back (or the
    // kept file is gone), the backup commands name that file.
    fs::remove_all(prefs);
    // The damaged content from the first case is put back before another setting is saved.
    write_file(prefs, cases[0].content);
    ASSERT_EQ(text("set_output_device", R"({"name":"Speakers"})"), "null");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data_dir()))
        if (e.path().filename().string().starts_with("prefs.json.bad-")) aside.push_back(e.path());
    // Saving moves the unreadable file aside under one `prefs.json.bad-` name.
    ASSERT_EQ(aside.size(), 1u);
    const std::string named = "ERR 设置文件曾无法读取，已另存为 " + aside[0].string() +
                              "，其中可能有标记备份密钥 marks_backup_key：请把它移回 prefs.json，或删除该文件后再试";
    EXPECT_EQ(export_to(home_ / "never.xevmark"), named);
    EXPECT_EQ(import_from(keyed), named);

    // Once the key is readable again, the import works. After both files are removed, the export
    // seals with the built-in key, which `wsfile::open` accepts.
    write_file(prefs, good);
    EXPECT_EQ(import_from(keyed), R"({"folders_created":0,"folders_reused":3,"items_added":5})");
    fs::remove(prefs);
    fs::remove(aside[0]);
    ASSERT_EQ(export_to(home_ / "built-in.xevmark"), "5");
    EXPECT_TRUE(corvane_desktop::wsfile::open(read_file(home_ / "built-in.xevmark")));
}

// `parent` is an index into the document's folder list. Both A entries and B under the first A
// reuse the existing folders, and C goes under the second A, which is the same folder. A different
// case, a trailing space, or a top-level use of a special folder's name all make new plain
// folders. A parent that points forward or at the folder itself leaves that folder at the top
// level.
TEST_F(MarksBackup, MergingFindsFoldersByNameUnderTheSameParent) {
    folders();
    const auto a = create("A");
    create("B", a);
    now_ = 777;
    EXPECT_EQ(import_doc(R"({"version":7,"folders":[)"
                         R"({"name":"A","parent":null,"sort_order":5},{"name":"A","parent":null,"sort_order":6},)"
                         R"({"name":"B","parent":0,"sort_order":0},{"name":"C","parent":1,"sort_order":4},)"
                         R"({"name":"a","parent":null,"sort_order":9},{"name":"A ","parent":null,"sort_order":9},)"
                         R"({"name":"历史记录","parent":null,"sort_order":1},{"name":"标记","sort_order":2},)"
                         R"({"name":"Fwd","parent":9,"sort_order":3},{"name":"Self","parent":9,"sort_order":3}],)"
                         R"("items":[],"root_items":[]})"),
              R"({"folders_created":7,"folders_reused":3,"items_added":0})");
    // Reused folders keep their `sort_order` and `created_ms`, and new ones take the document's
    // order and the time 777.
    EXPECT_EQ(rows("SELECT f.name, COALESCE(p.name, '-'), f.sort_order, f.created_ms FROM workspace_folders f "
                   "LEFT JOIN workspace_folders p ON p.id = f.parent_id WHERE f.is_special = 0 ORDER BY f.id"),
              "A|-|0|1700000000000\nB|A|0|1700000000000\nC|A|4|777\na|-|9|777\nA |-|9|777\n历史记录|-|1|777\n"
              "标记|-|2|777\nFwd|-|3|777\nSelf|-|3|777");
}

TEST_F(MarksBackup, MergingFoldersOfSpecialFolders) {
    // No Marks container yet: the merge makes it as the listing does.
    EXPECT_EQ(import_doc(R"({"version":1,"folders":[{"name":"X","parent":null,"sort_order":3,"special_parent":2},)"
                         R"({"name":"Y","parent":0,"sort_order":0,"special_parent":1},)"
                         R"({"name":"H","sort_order":0,"special_parent":1},)"
                         R"({"name":"X","parent":null,"sort_order":3,"special_parent":2}],)"
                         R"("items":[],"root_items":[]})"),
              R"({"folders_created":3,"folders_reused":1,"items_added":0})");
    // The container is made with `sort_order` -2 and `created_ms` 0.
    EXPECT_EQ(rows("SELECT name, sort_order, created_ms FROM workspace_folders WHERE is_special = 2"), "标记|-2|0");
    EXPECT_EQ(rows(FOLDERS_SQL), "H|历史记录|0\nX|标记|0\nY|X|0\n历史记录|-|1\n标记|-|2");
}

TEST_F(MarksBackup, MergingItemsAndRootItems) {
    quarn_core::AssetFile live;
    live.id = {"V", "live.wav"};
    live.file_name = "live.wav";
    live.description = "now";
    live.duration_sec = 3.0;
    ASSERT_TRUE(h_->repo()->upsert_asset(live));
    const auto f = create("F");
    add(f, R"([["V","kept.wav"]])"_json, 10);
    exec("UPDATE workspace_items SET snap_name = 'old.wav', snap_desc = 'old', snap_at = 10");
    // The Marks container is deleted, so the root items must recreate it at the merge's time.
    exec("DELETE FROM workspace_folders WHERE is_special = 2");
    now_ = 500;
    EXPECT_EQ(import_doc(R"({"version":1,"folders":[{"name":"F","parent":null,"sort_order":0}],"items":[)"
                         R"({"folder":0,"volume_uuid":"V","rel_path":"live.wav"},)"
                         R"({"folder":0,"volume_uuid":"V","rel_path":"kept.wav"},)"
                         R"({"folder":0,"volume_uuid":"V","rel_path":"doc.wav","name":"d.wav","desc_zh":"文档",)"
                         R"("dur":0.25},)"
                         R"({"folder":0,"volume_uuid":"V","rel_path":"doc.wav","ucs":"RAIN"},)"
                         R"({"folder":1,"volume_uuid":"V","rel_path":"nowhere.wav"}],)"
                         R"("root_items":[["V","r1.wav"],["V","r1.wav"],["V","r2.wav"]]})"),
              R"({"folders_created":0,"folders_reused":1,"items_added":7})");
    // `live.wav` is captured from its asset row, and `kept.wav` keeps its older capture but gets
    // the new `added_at`. The two `doc.wav` entries become one row, with its name, Chinese
    // description and duration from the first entry and its category from the second.
    EXPECT_EQ(rows("SELECT rel_path, added_at, snap_name, snap_desc, snap_desc_zh, snap_cat, snap_dur, snap_at FROM "
                   "workspace_items WHERE folder_id = " + std::to_string(f) + " ORDER BY rel_path"),
              "doc.wav|500|d.wav|-|文档|RAIN|0.25|500\n"
              "kept.wav|500|old.wav|old|-|-|-|10\n"
              "live.wav|500|live.wav|now|-|-|3.0|500");
    // Root items go to the Marks container once per path and carry no capture, so `snap_at` is 0.
    EXPECT_EQ(rows("SELECT f.name, f.sort_order, f.created_ms, wi.rel_path, wi.snap_name, wi.snap_at FROM "
                   "workspace_items wi JOIN workspace_folders f ON f.id = wi.folder_id WHERE f.is_special = 2 "
                   "ORDER BY wi.rel_path"),
              "标记|-2|500|r1.wav|-|0\n标记|-2|500|r2.wav|-|0");
}

}  // namespace
}  // namespace corvane_test
