// Batch renames on a real catalogue and real files in a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quarn_core/sqlite_repository.hpp"
#include "quarn_core/utf8.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

namespace fs = std::filesystem;
using testing::make_asset;

// Fixture over RepoTest, which provides repo_ and the temporary dir_; root_ is the volume folder,
// and sfx is made up front so add can write files below it without creating folders.
class Renames : public testing::RepoTest {
protected:
    void SetUp() override {
        RepoTest::SetUp();
        root_ = dir_.path() / "vol";
        fs::create_directories(root_ / "sfx");
    }
    // A catalogued file at root_/rel holding `content`.
    void add(const std::string& rel, const std::string& content = "x", bool on_disk = true) {
        auto a = make_asset("V", rel);
        a.abs_path = (root_ / rel).string();
        a.description_zh = "门";
        a.category = "DOORS";
        ASSERT_TRUE(repo_->upsert_asset(a));
        // The row is stored before the file is written; on_disk false keeps the row but writes no
        // file, which is how a file gone since cataloguing is set up.
        if (on_disk) std::ofstream(root_ / rel) << content;
    }
    void exec(const std::string& sql) {
        repo_->with_connection([&](sqlite::Connection& c) { ASSERT_TRUE(c.execute_batch(sql)) << sql; });
    }
    // Reads column 0 of the first row as text; a failed prepare, a failed step or no row, and a
    // non-text value each give their own marker, so a wrong answer shows its cause in the
    // EXPECT_EQ message.
    std::string text(const std::string& sql) {
        return repo_->with_connection([&](sqlite::Connection& c) -> std::string {
            auto st = c.prepare(sql);
            if (!st) return "<error>";
            auto row = st->step();
            if (!row || !*row) return "<none>";
            return st->get_text(0).value_or("<not text>");
        });
    }
    std::string content(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Both build the same KeyedText on volume V; the two names only tell a requested new name from
    // an expected reason in a result list.
    static KeyedText item(const std::string& rel, const std::string& name) { return {StableId{"V", rel}, name}; }
    static KeyedText reason(const std::string& rel, const std::string& why) { return {StableId{"V", rel}, why}; }

    fs::path root_;
};

TEST_F(Renames, CatalogueOnlyRenameChangesTheNameAndItsFullTextRows) {
    add("sfx/a.wav");
    add("sfx/b.wav");
    // An empty batch succeeds and answers 0 rather than an error.
    EXPECT_EQ(repo_->batch_rename_index({}).value(), 0u);
    // Only the first entry counts toward 1: its name is trimmed of outer spaces, b.wav already is
    // b's name, a name of only whitespace is passed over, and gone.wav has no row.
    auto n = repo_->batch_rename_index({item("sfx/a.wav", "  Door 门.wav "), item("sfx/b.wav", "b.wav"),
                                        item("sfx/b.wav", " \t"), item("gone.wav", "x.wav")});
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 1u);
    // A catalogue-only rename changes file_name alone; the key and abs_path stay, and the file on
    // disk keeps its old name.
    EXPECT_EQ(text("SELECT file_name || '|' || rel_path || '|' || abs_path FROM assets WHERE rel_path = 'sfx/a.wav'"),
              "Door 门.wav|sfx/a.wav|" + (root_ / "sfx/a.wav").string());
    EXPECT_EQ(text("SELECT file_name FROM assets_fts WHERE assets_fts MATCH 'Door'"), "Door 门.wav");
    // The Chinese full-text row stores the name with a space before .wav, beside the description
    // and category set by add.
    EXPECT_EQ(text("SELECT zh_name || '|' || zh_desc || '|' || zh_cat FROM assets_fts_zh WHERE rowid = "
                   "(SELECT rowid FROM assets WHERE rel_path = 'sfx/a.wav')"),
              "Door 门 .wav|门|DOORS");
    EXPECT_TRUE(fs::exists(root_ / "sfx/a.wav"));

    // All or nothing.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF file_name ON assets WHEN NEW.file_name = 'boom.wav' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger aborts the second update and the whole batch fails with it, so a's rename to
    // fine.wav, made first, is rolled back as well.
    EXPECT_FALSE(repo_->batch_rename_index({item("sfx/a.wav", "fine.wav"), item("sfx/b.wav", "boom.wav")}));
    EXPECT_EQ(text("SELECT file_name FROM assets WHERE rel_path = 'sfx/a.wav'"), "Door 门.wav");
}

// A new name that reads like the text of a name that is not UTF-8 is catalogued as a scan
// would catalogue it, so its key leads back to this file and to no other.
TEST_F(Renames, ANameImitatingAnEscapeGetsItsOwnKey) {
    add("sfx/a.wav", "A");
    std::ofstream(root_ / "sfx/x\xff.wav") << "other";
    // The typed name holds U+FFFD followed by FF, while a file whose name has the raw byte 0xFF
    // sits in the same folder.
    auto r = repo_->batch_rename_files({item("sfx/a.wav", "x\uFFFDFF.wav")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->renamed, 1u);
    // In the stored key each of the three UTF-8 bytes of the typed U+FFFD is spelled as U+FFFD
    // plus its two hex digits, so the key differs from the typed text.
    const std::string key = "sfx/x\uFFFDEF\uFFFDBF\uFFFDBDFF.wav";
    EXPECT_EQ(text("SELECT rel_path || '|' || file_name FROM assets"), key + "|x\uFFFDEF\uFFFDBF\uFFFDBDFF.wav");
    // Converting the key with utf8::to_native reaches the renamed file, which still holds a's
    // content.
    EXPECT_EQ(content(root_ / utf8::to_native(key)), "A");
}

TEST_F(Renames, FilesAreCheckedPlannedAndRenamed) {
    add("sfx/a.wav", "A");
    add("sfx/b.wav", "B");
    add("sfx/c.wav", "C");
    add("sfx/d.wav", "D");
    add("sfx/e.wav", "E");
    // A row without its file, to reach the skip for a file no longer where the catalogue puts it.
    add("sfx/gone.wav", "", false);
    add("root.wav", "R");
    add("nopath.wav");
    // With abs_path emptied, this row skips with the same reason as a key that has no row at all.
    exec("UPDATE assets SET abs_path = '' WHERE rel_path = 'nopath.wav'");
    // A workspace item on root.wav in a new folder, MAX(id) picking the folder just inserted; the
    // rename must move the item to the new rel_path.
    exec("INSERT INTO workspace_folders(name) VALUES ('marks');"
         "INSERT INTO workspace_items(folder_id, volume_uuid, rel_path) SELECT MAX(id), 'V', 'root.wav' FROM "
         "workspace_folders");

    // Every request is checked against the disk and the earlier plans before any file moves, so a
    // skip never leaves a partial rename; e2 passes its checks and only fails when its move runs.
    auto r = repo_->batch_rename_files({
        item("missing.wav", "x.wav"),
        item("nopath.wav", "x.wav"),
        item("sfx/gone.wav", "x.wav"),
        item("sfx/a.wav", "a.wav"),
        item("sfx/a.wav", "b.wav"),  // a swap: both targets exist before anything moves
        item("sfx/b.wav", "a.wav"),
        item("sfx/c.wav", "a/b"),
        item("sfx/c.wav", "../x.wav"),
        item("sfx/c.wav", ""),
        item("sfx/c.wav", ".."),
        item("sfx/c.wav", std::string("n\0ul.wav", 8)),
        item("sfx/c.wav", "new.wav"),
        item("sfx/d.wav", "new.wav"),  // the same target as an earlier plan
        item("sfx/e.wav", "e1.wav"),
        item("sfx/e.wav", "e2.wav"),  // its source is gone by its turn
        item("root.wav", "Root 2.wav"),
    });
    ASSERT_TRUE(r);
    // The a/b swap is refused both ways since each target exists; c's five invalid names are
    // refused and new.wav is planned, which then refuses d; the NUL case is 26 bytes, 18 for the
    // six three-byte characters of the prefix plus the 8-byte name with its NUL.
    EXPECT_EQ(r->skipped, (std::vector<KeyedText>{
                              reason("missing.wav", "索引里没有磁盘路径"),
                              reason("nopath.wav", "索引里没有磁盘路径"),
                              reason("sfx/gone.wav", "文件已不在原处"),
                              reason("sfx/a.wav", "名称未变化"),
                              reason("sfx/a.wav", "已存在同名文件 b.wav"),
                              reason("sfx/b.wav", "已存在同名文件 a.wav"),
                              reason("sfx/c.wav", "文件名无效：a/b"),
                              reason("sfx/c.wav", "文件名无效：../x.wav"),
                              reason("sfx/c.wav", "文件名无效："),
                              reason("sfx/c.wav", "文件名无效：.."),
                              reason("sfx/c.wav", std::string("文件名无效：n\0ul.wav", 26)),
                              reason("sfx/d.wav", "已存在同名文件 new.wav"),
                          }));
    // e1 moved the file first, so e2's source was gone and the OS error text is reported as a
    // failure, not a skip.
    EXPECT_EQ(r->failed, (std::vector<KeyedText>{reason("sfx/e.wav", "No such file or directory (os error 2)")}));
    // Three renames: c to new.wav, e to e1.wav and root.wav to Root 2.wav.
    EXPECT_EQ(r->renamed, 3u);

    // Unchanged contents show that no skipped request moved a file, the refused swap included.
    EXPECT_EQ(content(root_ / "sfx/a.wav"), "A");
    EXPECT_EQ(content(root_ / "sfx/b.wav"), "B");
    EXPECT_EQ(content(root_ / "sfx/new.wav"), "C");
    EXPECT_EQ(content(root_ / "sfx/d.wav"), "D");
    EXPECT_EQ(content(root_ / "sfx/e1.wav"), "E");
    EXPECT_EQ(content(root_ / "Root 2.wav"), "R");
    EXPECT_EQ(text("SELECT rel_path || '|' || file_name || '|' || abs_path FROM assets WHERE file_name = 'new.wav'"),
              "sfx/new.wav|new.wav|" + (root_ / "sfx/new.wav").string());
    EXPECT_EQ(text("SELECT rel_path FROM assets WHERE file_name = 'Root 2.wav'"), "Root 2.wav");
    // The workspace item now carries the new path.
    EXPECT_EQ(text("SELECT rel_path FROM workspace_items"), "Root 2.wav");
    EXPECT_EQ(text("SELECT zh_name FROM assets_fts_zh WHERE rowid = (SELECT rowid FROM assets WHERE rel_path = "
                   "'sfx/e1.wav')"),
              "e1.wav");
    // Nothing is left under c's old key.
    EXPECT_EQ(text("SELECT rel_path FROM assets WHERE rel_path = 'sfx/c.wav'"), "<none>");
}

TEST_F(Renames, ATargetThatAppearsBeforeItsTurnIsNeverReplaced) {
    // Two spellings of one folder: the second plan's target only exists once the first ran.
    fs::create_directory_symlink(root_ / "sfx", root_ / "alias");
    add("sfx/a.wav", "A");
    // The row is added without a file because the file is written through sfx just below and is
    // reachable under both folder names.
    add("alias/b.wav", "", false);
    std::ofstream(root_ / "sfx/b.wav") << "B";
    auto r = repo_->batch_rename_files({item("sfx/a.wav", "t.wav"), item("alias/b.wav", "t.wav")});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->skipped.empty());
    // The first rename makes sfx/t.wav, which is also alias/t.wav; the second move is refused by
    // the file system with EEXIST rather than replacing it, and lands in failed.
    EXPECT_EQ(r->failed, (std::vector<KeyedText>{reason("alias/b.wav", "File exists (os error 17)")}));
    EXPECT_EQ(r->renamed, 1u);
    EXPECT_EQ(content(root_ / "sfx/t.wav"), "A");
    EXPECT_EQ(content(root_ / "sfx/b.wav"), "B");
}

TEST_F(Renames, ACatalogueFailurePutsTheFileBack) {
    add("sfx/a.wav", "A");
    add("sfx/b.wav", "B");
    // The trigger fails only the catalogue update, after a.wav has already been renamed on disk.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF rel_path ON assets WHEN NEW.rel_path = 'sfx/boom.wav' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = repo_->batch_rename_files({item("sfx/a.wav", "boom.wav"), item("sfx/b.wav", "fine.wav")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failed,
              (std::vector<KeyedText>{reason("sfx/a.wav", "索引同步失败，已把文件名改回原样：database error: refused")}));
    EXPECT_EQ(r->renamed, 1u);
    EXPECT_EQ(content(root_ / "sfx/a.wav"), "A");
    // The file was moved back and the row keeps its old name a.wav, so disk and catalogue still
    // agree.
    EXPECT_FALSE(fs::exists(root_ / "sfx/boom.wav"));
    EXPECT_EQ(text("SELECT file_name FROM assets WHERE rel_path = 'sfx/a.wav'"), "a.wav");
    EXPECT_EQ(content(root_ / "sfx/fine.wav"), "B");
}

}  // namespace
}  // namespace quarn_core
