// Deleting indexed material with and without the Trash, renaming folders and volumes, and
// the import picker, through the command surface over a real catalogue and real folders on
// a made-up disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "corvane_desktop/delete_assets.hpp"
#include "corvane_desktop/pick_panel.hpp"
#include "corvane_platform/trash.hpp"
#include "diag_log.hpp"
#include "quarn_core/scan_texts.hpp"
#include "quarn_core/utf8.hpp"
#include "scan_fixture.hpp"

namespace corvane_test {
namespace {

namespace texts = quarn_core::scan_texts;
namespace trash = corvane_platform::trash;
// The one volume id the fixture registers and most tests write under.
constexpr const char* kVol = "UUID-ONE";

// A volume on the made-up disk whose catalogue rows point at real files.
class VolumeEdits : public ScanFixture {
protected:
    void SetUp() override {
        ScanFixture::SetUp();
        fs::create_directories(disk_);
        ASSERT_TRUE(repo().upsert_volume(quarn_core::Volume{kVol, "Disk One", disk_.native(), true, 1}));
    }
    // Only the import root folders of kVol, in the map's key order; the counts are dropped.
    std::vector<std::string> root_dirs() {
        std::vector<std::string> out;
        for (const auto& [dir, count] : import_roots(kVol)) out.push_back(dir);
        return out;
    }
    // The deletion commands' [volume id, relative path] keys.
    static Json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
        Json out = Json::array();
        for (const auto& [v, r] : list) out.push_back(Json::array({v, r}));
        return out;
    }
    // Files (and their rows) at the given paths below the disk.
    void files(const std::vector<std::string>& rel_paths) {
        std::vector<quarn_core::AssetFile> rows;
        for (const auto& rel : rel_paths) {
            put_file(disk_ / rel, "RIFF");
            rows.push_back(row(rel, (disk_ / rel).native()));
        }
        ASSERT_TRUE(repo().upsert_assets(rows));
    }
    // vol defaults to kVol; abs_path is taken as given, so tests can store paths that are missing,
    // relative or outside the volume.
    static quarn_core::AssetFile row(const std::string& rel, const std::string& abs, const std::string& vol = kVol) {
        quarn_core::AssetFile a;
        a.id = quarn_core::StableId{vol, rel};
        a.file_name = fs::path(rel).filename().string();
        a.ext = "wav";
        a.abs_path = abs;
        return a;
    }
    Json del_dir(const std::string& dir, bool also_files) {
        return call_ok("delete_assets_in_dir", Json{{"volumeUuid", kVol}, {"dir", dir}, {"alsoFiles", also_files}});
    }
    static Json report(std::uint64_t deleted, std::uint64_t trashed, std::vector<std::string> failed = {}) {
        return Json{{"indexDeleted", deleted}, {"filesTrashed", trashed}, {"filesFailed", failed}};
    }

    // trash_ is declared before scoped_trash_, so it exists when scoped_trash_ is built from it;
    // the tests then check deletions through trash_->trashed().
    std::shared_ptr<trash::FakeTrash> trash_ = std::make_shared<trash::FakeTrash>();
    trash::ScopedTrash scoped_trash_{trash_};
};

TEST_F(VolumeEdits, FolderDeletionIsCaseSensitiveAndMovesFilesToTheRealTrash) {
    // A null trash scoped over the fixture's fake, so the files end up in the home Trash folder
    // checked below.
    trash::ScopedTrash real{nullptr};
    // "rain" differs only in case and "Rainy" only by a longer name, so both must survive deleting
    // "Rain".
    files({"Rain/r1.wav", "Rain/Sub/r2.wav", "rain/x.wav", "Rainy/y.wav"});
    for (const char* root : {"Rain", "Rain/Sub", "rain"}) ASSERT_TRUE(repo().upsert_import_root(kVol, root, root));
    const Json answer = del_dir("Rain", true);
    EXPECT_EQ(answer.dump(), report(2, 2).dump());  // key order is part of the record
    // Byte order puts upper case first, so "Rainy/y.wav" comes before "rain/x.wav".
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"Rainy/y.wav", "rain/x.wav"}));
    EXPECT_EQ(root_dirs(), (std::vector<std::string>{"Rain/Sub", "rain"}));
    EXPECT_TRUE(fs::exists(disk_ / "rain/x.wav"));
    // Each trashed file lands under files/ by its name, with a matching .trashinfo under info/
    // holding the original path and a deletion date of the form YYYY-MM-DDThh:mm:ss.
    const fs::path bin = home_ / ".local/share/Trash";
    for (const char* rel : {"Rain/r1.wav", "Rain/Sub/r2.wav"}) {
        const std::string name = fs::path(rel).filename();
        EXPECT_FALSE(fs::exists(disk_ / rel));
        EXPECT_EQ(read_file(bin / "files" / name), "RIFF");
        EXPECT_TRUE(std::regex_match(read_file(bin / "info" / (name + ".trashinfo")),
                                     std::regex("\\[Trash Info\\]\nPath=" + (disk_ / rel).native() +
                                                "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")));
    }
}

TEST_F(VolumeEdits, RefusedFileKeepsItsRowAndTheFoldersImportRoot) {
    files({"Rain/r1.wav", "Rain/r2.wav", "Rain/Sub/r3.wav"});
    ASSERT_TRUE(repo().upsert_import_root(kVol, "Rain", "Rain"));
    // The fake refuses this one file with the given reason; the others still go.
    trash_->refuse(disk_ / "Rain/r2.wav", "权限不够");
    // Two rows deleted and two files trashed, and the failure is listed by file name only, not by
    // path.
    EXPECT_EQ(del_dir("Rain", true), report(2, 2, {"r2.wav"}));
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"Rain/r2.wav"}));
    // The folder still holds an asset, so its import root stays.
    EXPECT_TRUE(import_roots(kVol).contains("Rain"));
    // The refusal is written to the diagnostic log as one line with the full path and the reason.
    EXPECT_EQ(diag_lines(), (std::vector<std::string>{"[delete] 废纸篓失败 " + (disk_ / "Rain/r2.wav").native() + ": 权限不够"}));
}

TEST_F(VolumeEdits, SelectedKeysWithAndWithoutFiles) {
    files({"a.wav", "b.wav", "c.wav"});
    fs::remove(disk_ / "c.wav");  // already gone on a mounted disk: handled, row deleted
    // The list holds a duplicate, a key with no row, another volume's key and a row whose file is
    // already gone.
    const Json keys_ab = pairs({{kVol, "a.wav"}, {kVol, "a.wav"}, {kVol, "nope.wav"}, {"OTHER", "a.wav"}, {kVol, "c.wav"}});
    // An empty key list answers zero counts and is not an error.
    EXPECT_EQ(call_ok("delete_assets_selected", Json{{"keys", Json::array()}, {"alsoFiles", true}}), report(0, 0));
    // Rows for a.wav and c.wav are deleted; only a.wav really reaches the Trash, once, as the next
    // line checks.
    EXPECT_EQ(call_ok("delete_assets_selected", Json{{"keys", keys_ab}, {"alsoFiles", true}}), report(2, 3));
    EXPECT_EQ(trash_->trashed(), (std::vector<fs::path>{disk_ / "a.wav"}));
    // With alsoFiles false the row is deleted but the file stays on disk.
    EXPECT_EQ(call_ok("delete_assets_selected", Json{{"keys", pairs({{kVol, "b.wav"}})}, {"alsoFiles", false}}), report(1, 0));
    EXPECT_TRUE(fs::exists(disk_ / "b.wav"));
    EXPECT_TRUE(keys(kVol).empty());
}

// The empty dir means the whole volume: every row and import root of kVol goes, but the volume
// itself stays registered.
TEST_F(VolumeEdits, WholeVolumeAndVolumeIndex) {
    files({"A/a.wav", "B/b.wav"});
    ASSERT_TRUE(repo().upsert_import_root(kVol, "A", "A"));
    ASSERT_TRUE(repo().upsert_import_root(kVol, "B", "B"));
    EXPECT_EQ(del_dir("", false), report(2, 0));
    EXPECT_TRUE(import_roots(kVol).empty());
    EXPECT_EQ(volume_ids(), (std::vector<std::string>{kVol}));
    // Any spelling of a folder is that folder, but only the empty text is the whole volume; a
    // folder without assets still loses its root.
    files({"C/c.wav", "E/e.wav"});
    for (const char* root : {"C", "D", "E"}) ASSERT_TRUE(repo().upsert_import_root(kVol, root, root));
    // "/" and "./" neither mean the whole volume nor match any folder, so nothing is deleted.
    EXPECT_EQ(del_dir("/", false), report(0, 0));
    EXPECT_EQ(del_dir("./", false), report(0, 0));
    // "C//./" names folder C and deletes its one row.
    EXPECT_EQ(del_dir("C//./", false), report(1, 0));
    // D has no assets, so nothing is deleted, yet its root is still removed, leaving only E.
    EXPECT_EQ(del_dir("D", false), report(0, 0));
    EXPECT_EQ(root_dirs(), (std::vector<std::string>{"E"}));
    // Deleting the volume's index drops the volume from the catalogue; E's import root and the
    // files on disk remain.
    EXPECT_EQ(call_ok("delete_volume_index", Json{{"uuid", kVol}}), 1);
    EXPECT_TRUE(volume_ids().empty());
    EXPECT_TRUE(import_roots(kVol).contains("E"));
    EXPECT_TRUE(fs::exists(disk_ / "C/c.wav"));
}

// Only a volume whose root cannot be reached now is refused: a disk unplugged (its empty
// mount-point folder stays) or a volume without a mount point. A disk mounted now, whatever
// its row says, and a volume registered on a folder that exists, send their files.
TEST_F(VolumeEdits, TheTrashStepRefusesOnlyAVolumeThatIsOffline) {
    // The mounted disk's id; the fake mount table below maps it to the folder two.
    const std::string uuid = "0f3c2a9e-7d41-4b8e-9a52-3c1d5e6f7a80";
    const fs::path two = home_ / "media/Two", lib = home_ / "Lib";
    mounts_->mount(two.native(), uuid, "Disk Two");
    // The row records the disk as offline (false) while the mount table says it is mounted.
    ASSERT_TRUE(repo().upsert_volume(quarn_core::Volume{uuid, "Disk Two", two.native(), false, 1}));
    ASSERT_TRUE(repo().upsert_volume(quarn_core::Volume{"LIB", "Lib", lib.native(), true, 1}));
    // A volume with no mount path at all.
    ASSERT_TRUE(repo().upsert_volume(quarn_core::Volume{"manual:Away", "Away", std::nullopt, false, 1}));
    for (const auto& [vol, base] : {std::pair{uuid, two}, std::pair{std::string("LIB"), lib}}) {
        for (const char* rel : {"a.wav", "b.wav"}) put_file(base / rel, "RIFF");
        ASSERT_TRUE(repo().upsert_assets({row("a.wav", (base / "a.wav").native(), vol),
                                          row("b.wav", (base / "b.wav").native(), vol)}));
    }
    // Its abs_path is only the relative "c.wav", and no file is written for it.
    ASSERT_TRUE(repo().upsert_assets({row("c.wav", "c.wav", "manual:Away")}));
    // Goes through harness_->call so a refusal comes back as the error text instead of failing the
    // test.
    auto del = [&](const std::string& vol, const char* rel) {
        return harness_->call("delete_assets_selected",
                              Json{{"keys", pairs({{vol.c_str(), rel}})}, {"alsoFiles", true}});
    };

    EXPECT_EQ(del(uuid, "a.wav"), report(1, 1)) << "mounted, though its row says offline";
    EXPECT_EQ(del("LIB", "a.wav"), report(1, 1)) << "a volume registered on a folder";
    // The Trash receives the files in the order the deletions were made.
    EXPECT_EQ(trash_->trashed(), (std::vector<fs::path>{two / "a.wav", lib / "a.wav"}));

    // The disk is now unplugged: its row stays, and the mount point is no longer in the mount
    // table.
    mounts_->unmount(two.native());
    // The refusal text is TRASH_VOLUME_OFFLINE filled with the volume's label and id; the row
    // stays, as checked below.
    EXPECT_EQ(del(uuid, "b.wav"),
              std::unexpected(fmt::format(fmt::runtime(texts::TRASH_VOLUME_OFFLINE), "Disk Two", uuid)));
    EXPECT_EQ(del("manual:Away", "c.wav"),
              std::unexpected(fmt::format(fmt::runtime(texts::TRASH_VOLUME_OFFLINE), "Away", "manual:Away")));
    EXPECT_EQ(keys(uuid), std::vector<std::string>{"b.wav"});
    EXPECT_EQ(trash_->trashed().size(), 2u);
    // Without the files the catalogue may still forget them.
    EXPECT_EQ(call_ok("delete_assets_selected", Json{{"keys", pairs({{uuid.c_str(), "b.wav"}})}, {"alsoFiles", false}}),
              report(1, 0));
}

// A row without an absolute path is neither moved nor deleted by key; the other keys are.
TEST_F(VolumeEdits, APathlessRowStopsNoDeletionByKey) {
    files({"a.wav", "n.wav", "b.wav"});
    // Clears abs_path for one row directly in SQL, since the row helpers always set one.
    repo().with_connection([](quarn_core::sqlite::Connection& c) {
        return c.execute("UPDATE assets SET abs_path = NULL WHERE rel_path = 'n.wav'");
    });
    const Json keys_anb = pairs({{kVol, "a.wav"}, {kVol, "n.wav"}, {kVol, "b.wav"}});
    // Without files, the pathless row is left and the other two rows are deleted.
    EXPECT_EQ(call_ok("delete_assets_selected", Json{{"keys", keys_anb}, {"alsoFiles", false}}), report(2, 0));
    EXPECT_EQ(keys(kVol), std::vector<std::string>{"n.wav"});
    // a.wav gets its file and row back, while b.wav stays deleted, so this round can trash one
    // file.
    files({"a.wav"});
    // With files, the one existing key is trashed and deleted; the pathless row and its file are
    // left alone.
    EXPECT_EQ(call_ok("delete_assets_selected", Json{{"keys", keys_anb}, {"alsoFiles", true}}), report(1, 1));
    EXPECT_EQ(trash_->trashed(), std::vector<fs::path>{disk_ / "a.wav"});
    EXPECT_EQ(keys(kVol), std::vector<std::string>{"n.wav"});
    EXPECT_TRUE(fs::exists(disk_ / "n.wav"));
}

// Files moved to a disk's own Trash do not come back with the next scan of the whole disk.
TEST_F(VolumeEdits, TrashedFilesStayOutOfTheNextDiskScan) {
    const std::string disk = disk_.native();
    // The disk is a device of its own, so its files go to its ".Trash-<uid>".
    trash::ScopedTrash disk_trash{std::make_shared<trash::FreedesktopTrash>(
        home_ / ".local/share/Trash", ::getuid(), [disk](const fs::path& p) -> std::optional<dev_t> {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
            return p.native() == disk || p.native().starts_with(disk + "/") ? dev_t(99) : st.st_dev;
        })};
    // Two sound files, s0.wav and s1.wav, as the keys checked below show.
    sounds(disk_, 2);
    EXPECT_EQ(call_ok("scan_volume", Json{{"path", disk}})["indexed"], 2);
    EXPECT_EQ(call_ok("delete_assets_selected", Json{{"keys", pairs({{kVol, "s0.wav"}})}, {"alsoFiles", true}}),
              report(1, 1));
    ASSERT_TRUE(fs::exists(disk_ / fmt::format(".Trash-{}", ::getuid()) / "files/s0.wav"));
    // The rescan indexes nothing: s0.wav inside the disk's .Trash-<uid> is not picked up again,
    // and s1.wav keeps its row.
    EXPECT_EQ(call_ok("scan_volume", Json{{"path", disk}})["indexed"], 0);
    EXPECT_EQ(keys(kVol), std::vector<std::string>{"s1.wav"});
}

TEST_F(VolumeEdits, PathsOutsideTheirVolumeAreRefusedAndKeepTheirRows) {
    // A file outside the disk, reached below by an absolute path, by a path climbing out with
    // "..", and through a symlink inside the disk.
    put_file(home_ / "elsewhere/x.wav", "RIFF");
    put_file(disk_ / "in.wav", "RIFF");
    fs::create_symlink(home_ / "elsewhere", disk_ / "link");
    ASSERT_TRUE(repo().upsert_assets({row("x.wav", (home_ / "elsewhere/x.wav").native()),
                                      row("dots.wav", (disk_ / "../../elsewhere/x.wav").native()),
                                      row("link/x.wav", (disk_ / "link/x.wav").native()),
                                      row("in.wav", (disk_ / "in.wav").native())}));
    Json answer = del_dir("", true);
    // Failures are sorted before comparing, since the test does not fix their order.
    std::sort(answer["filesFailed"].begin(), answer["filesFailed"].end());
    // Only in.wav is deleted and trashed; the symlinked row fails under its file name x.wav, hence
    // x.wav twice.
    EXPECT_EQ(answer, report(1, 1, {"dots.wav", "x.wav", "x.wav"}));
    EXPECT_TRUE(fs::exists(home_ / "elsewhere/x.wav"));
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"dots.wav", "link/x.wav", "x.wav"}));
}

// A main thread that runs each task at once on the posting thread, and can refuse or drop
// the n-th one.
class ScriptedMainThread final : public corvane_desktop::host::MainThread {
public:
    // Counts every post: at refuse_at it answers false without running the task; at drop_at it
    // accepts the task but never runs it; otherwise it runs it on the calling thread. After each
    // accepted post it records how many files the fake Trash holds.
    bool post(Task task) override {
        ++posts;
        if (posts == refuse_at) return false;
        if (posts != drop_at) task();
        after_post.push_back(trash->trashed().size());
        return true;
    }
    // Always reports that the caller is not on the main thread.
    bool is_current() const override { return false; }

    // Zero means never, since posts starts counting at 1.
    int posts = 0, refuse_at = 0, drop_at = 0;
    std::vector<std::size_t> after_post;
    std::shared_ptr<trash::FakeTrash> trash;
};

TEST_F(VolumeEdits, TrashStepRunsInChunksAndStopsWithoutDeletingRows) {
    std::vector<std::string> rels;
    // {:03} gives three-digit names, so the 250 files sort in number order.
    for (int i = 0; i < 250; ++i) rels.push_back(fmt::format("Big/{:03}.wav", i));
    files(rels);
    auto runtime = std::make_shared<corvane_desktop::Runtime>(corvane_desktop::Runtime::Options{1, 1});
    const struct {
        int refuse_at, drop_at;
        std::vector<std::size_t> trashed_after_posts;
        std::string error;
    } cases[] = {
        {2, 0, {100}, "无法切到主线程：main thread is not running"},
        {0, 2, {100, 100}, "废纸篓线程无响应：receiving on a closed channel"},
        {0, 0, {100, 200, 250}, ""},
    };
    for (const auto& c : cases) {
        auto main = std::make_shared<ScriptedMainThread>();
        main->refuse_at = c.refuse_at;
        main->drop_at = c.drop_at;
        auto fake = std::make_shared<trash::FakeTrash>();
        main->trash = fake;
        trash::ScopedTrash scoped{fake};
        corvane_desktop::host::AppHandle app(main, runtime, nullptr);
        // Deletes the folder Big on kVol with its files, through the scripted main thread.
        auto done = corvane_desktop::do_delete(app, harness_->state(), {}, std::string(kVol), std::string("Big"), true);
        EXPECT_EQ(main->after_post, c.trashed_after_posts);
        if (c.error.empty()) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(*done, (corvane_desktop::DeleteReport{250, 250, {}}));
            EXPECT_TRUE(keys(kVol).empty());
        } else {
            EXPECT_EQ(done, std::unexpected(c.error));
            // A failed Trash step keeps every row, including those of files already trashed.
            EXPECT_EQ(keys(kVol).size(), 250u) << "no row goes when the Trash step stops";
            // Files already trashed are written back so the next case starts with all 250 on disk.
            for (const auto& moved : fake->trashed()) put_file(moved, "RIFF");  // back for the next case
        }
    }
    // Shuts the runtime down once all cases have run.
    runtime->shutdown();
}

TEST_F(VolumeEdits, LibraryFolderRenameOnDiskAndInTheCatalogue) {
    // Older shares the prefix and old differs only in case; neither may be touched.
    files({"Lib/Old/a.wav", "Lib/Old/x/b.wav", "Lib/Older/c.wav", "Lib/old/d.wav"});
    ASSERT_TRUE(repo().upsert_import_root(kVol, "Lib/Old", "Old"));
    // Spaces and slashes around both the folder and the new name are trimmed; the answer is the
    // number of rows moved, here two.
    EXPECT_EQ(call_ok("rename_library_dir", Json{{"volumeUuid", kVol}, {"dir", " /Lib/Old/ "}, {"newName", " New "}}), 2);
    EXPECT_TRUE(fs::exists(disk_ / "Lib/New/x/b.wav"));
    EXPECT_FALSE(fs::exists(disk_ / "Lib/Old"));
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"Lib/New/a.wav", "Lib/New/x/b.wav", "Lib/Older/c.wav", "Lib/old/d.wav"}));
    // The row's abs_path follows the folder to its new place on disk.
    EXPECT_EQ((*repo().get_asset({kVol, "Lib/New/x/b.wav"}))->abs_path, (disk_ / "Lib/New/x/b.wav").native());
    // The import root follows to Lib/New.
    EXPECT_EQ(import_roots(kVol), (std::map<std::string, std::uint64_t>{{"Lib/New", 2}}));
    // A folder without catalogued assets is renamed on disk only.
    fs::create_directories(disk_ / "Empty");
    // With no rows below, 0 rows move but the folder is still renamed on disk.
    EXPECT_EQ(call_ok("rename_library_dir", Json{{"volumeUuid", kVol}, {"dir", "Empty"}, {"newName", "Still"}}), 0);
    EXPECT_TRUE(fs::is_directory(disk_ / "Still"));
}

// Any spelling of the folder renames it; a folder whose name is not UTF-8 is found by its
// catalogue text, and the rows below it keep their files' own bytes.
TEST_F(VolumeEdits, LibraryFolderRenameTakesEverySpellingAndNamesThatAreNotUtf8) {
    open_peaks();
    files({"Lib/Old/a.wav"});
    // "Lib//./Old/" is the same folder as Lib/Old.
    EXPECT_EQ(call_ok("rename_library_dir", Json{{"volumeUuid", kVol}, {"dir", "Lib//./Old/"}, {"newName", "New"}}), 1);
    EXPECT_EQ(keys(kVol), std::vector<std::string>{"Lib/New/a.wav"});

    const fs::path odd = disk_ / "Lib/Odd\xff";
    put_file(odd / "b\xfe.wav", wav_bytes());
    put_file(odd / "deep/c.wav", wav_bytes());
    call_ok("scan_volume", Json{{"path", odd.string()}});
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"Lib/New/a.wav", "Lib/Odd\uFFFDFF/b\uFFFDFE.wav",
                                                    "Lib/Odd\uFFFDFF/deep/c.wav"}));
    // The folder is found by that catalogue text, and its two rows move.
    EXPECT_EQ(call_ok("rename_library_dir", Json{{"volumeUuid", kVol}, {"dir", "Lib/Odd\uFFFDFF"}, {"newName", "Even"}}), 2);
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"Lib/Even/b\uFFFDFE.wav", "Lib/Even/deep/c.wav", "Lib/New/a.wav"}));
    for (const char* rel : {"Lib/Even/b\xfe.wav", "Lib/Even/deep/c.wav"}) {
        // The key is the catalogue text of the native bytes, while abs_path keeps the real bytes;
        // ensure_peaks reading 800 frames shows the file is still found through its row.
        const std::string key = quarn_core::utf8::from_native(rel);
        EXPECT_EQ(abs_path_of(kVol, key), (disk_ / rel).native()) << key;
        EXPECT_EQ(call_ok("ensure_peaks", Json{{"volumeUuid", kVol}, {"relPath", key}})["frames"], 800) << key;
    }
    // And back, to a name that imitates the old one's text: it is its own name, not "\xff".
    EXPECT_EQ(call_ok("rename_library_dir", Json{{"volumeUuid", kVol}, {"dir", "Lib/Even"}, {"newName", "Odd\uFFFDFF"}}), 2);
    EXPECT_TRUE(fs::exists(disk_ / "Lib/Odd\uFFFDFF/b\xfe.wav"));
    // The bytes of a real U+FFFD are escaped one by one (EF, BF, BD) while "FF" stays plain, so
    // the text maps back to exactly one name on disk.
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"Lib/New/a.wav", "Lib/Odd\uFFFDEF\uFFFDBF\uFFFDBDFF/b\uFFFDFE.wav",
                                                    "Lib/Odd\uFFFDEF\uFFFDBF\uFFFDBDFF/deep/c.wav"}));
    EXPECT_EQ(call_ok("ensure_peaks", Json{{"volumeUuid", kVol}, {"relPath", "Lib/Odd\uFFFDEF\uFFFDBF\uFFFDBDFF/deep/c.wav"}})["frames"],
              800);
}

// A relink takes its new path in any spelling, and a proposal's text of a name that is not
// UTF-8 leads back to the file's own bytes.
TEST_F(VolumeEdits, RelinkTakesEverySpellingAndNamesThatAreNotUtf8) {
    auto a = row("Old/a.wav", (disk_ / "Old/a.wav").native());
    // Four bytes, the length of the "RIFF" content written for the moved file.
    a.size_bytes = 4;
    ASSERT_TRUE(repo().upsert_assets({a}));
    put_file(disk_ / "Moved/a.wav", "RIFF");
    auto relink = [&](const std::string& old_rel, const std::string& new_abs) {
        return call_ok("index_relink", Json{{"volumeUuid", kVol}, {"oldRelPath", old_rel}, {"newAbsPath", new_abs}});
    };
    // An absolute path with "//" and "./" is taken as the plain path Moved/a.wav.
    EXPECT_EQ(relink("Old/a.wav", disk_.string() + "//Moved/./a.wav"), true);
    EXPECT_EQ(abs_path_of(kVol, "Moved/a.wav"), (disk_ / "Moved/a.wav").native());

    fs::rename(disk_ / "Moved", disk_ / "Odd\xff");
    // Scans the folder for files matching the given keys and proposes new absolute paths.
    const Json hits =
        call_ok("index_relink_scan", Json{{"dir", disk_.string() + "/./"}, {"keys", pairs({{kVol, "Moved/a.wav"}})}});
    ASSERT_EQ(hits.size(), 1u);
    // The proposal shows the 0xFF byte in catalogue text form.
    EXPECT_EQ(hits[0]["new_abs_path"], disk_.string() + "/Odd\uFFFDFF/a.wav");
    EXPECT_EQ(relink("Moved/a.wav", hits[0]["new_abs_path"].get<std::string>()), true);
    EXPECT_EQ(keys(kVol), std::vector<std::string>{"Odd\uFFFDFF/a.wav"});
    // Relinking with that text points the row at the real bytes on disk.
    EXPECT_EQ(abs_path_of(kVol, "Odd\uFFFDFF/a.wav"), (disk_ / "Odd\xff/a.wav").native());
}

TEST_F(VolumeEdits, LibraryFolderRenameRefusals) {
    files({"Lib/Old/a.wav", "Lib/Taken/t.wav"});
    put_file(disk_ / "Lib/file.wav", "RIFF");
    // A volume with no mount path, used for the offline case.
    ASSERT_TRUE(repo().upsert_volume(quarn_core::Volume{"manual:x", "x", std::nullopt, false, 1}));
    const struct {
        // Each case: volume, folder, new name and the exact refusal text expected.
        std::string volume, dir, name, want;
    } cases[] = {
        {kVol, "Lib/Old", "  ", "名称不能为空"},
        {kVol, "Lib/Old", "a/b", "名称里不能含 / 或 \\，也不能以点开头"},
        {kVol, "Lib/Old", ".x", "名称里不能含 / 或 \\，也不能以点开头"},
        {kVol, " // ", "New", "素材库根目录请用「重命名」（只改显示名），这里改不了磁盘上的库文件夹"},
        {kVol, "Lib/../Lib/Old", "New", "文件夹路径里不能有 . 或 .. 这样的部分：Lib/../Lib/Old"},
        {kVol, " /./ ", "New", "素材库根目录请用「重命名」（只改显示名），这里改不了磁盘上的库文件夹"},
        {kVol, "./Lib//Gone/.", "New", "磁盘上找不到这个文件夹：" + (disk_ / "Lib/Gone").native()},
        {"nope", "Lib/Old", "New", "找不到这个素材库"},
        {"manual:x", "Lib/Old", "New", "这块盘现在没接上，改不了文件夹名"},
        {kVol, "Lib/Gone", "New", "磁盘上找不到这个文件夹：" + (disk_ / "Lib/Gone").native()},
        {kVol, "Lib/file.wav", "New", "磁盘上找不到这个文件夹：" + (disk_ / "Lib/file.wav").native()},
        {kVol, "Lib/Old", "Taken", "已经有一个叫「Taken」的文件夹了，换个名字"},
        {kVol, "Lib/Old", "file.wav", "已经有一个叫「file.wav」的文件夹了，换个名字"},
    };
    // Every case must be refused with exactly its text.
    for (const auto& c : cases)
        EXPECT_EQ(harness_->call("rename_library_dir", Json{{"volumeUuid", c.volume}, {"dir", c.dir}, {"newName", c.name}}),
                  std::unexpected(c.want))
            << c.dir << " -> " << c.name;
    // No refusal may touch the existing folders or their files.
    EXPECT_EQ(read_file(disk_ / "Lib/Taken/t.wav"), "RIFF");
    EXPECT_TRUE(fs::exists(disk_ / "Lib/Old/a.wav"));
}

TEST_F(VolumeEdits, LibraryFolderGetsItsNameBackWhenTheCatalogueCannotFollow) {
    files({"Lib/Old/a.wav"});
    // A stale row where the folder is going.
    ASSERT_TRUE(repo().upsert_assets({row("Lib/New/a.wav", (disk_ / "Lib/New/a.wav").native())}));
    auto r = harness_->call("rename_library_dir", Json{{"volumeUuid", kVol}, {"dir", "Lib/Old"}, {"newName", "New"}});
    ASSERT_FALSE(r);
    // The refusal text says the folder name was restored and ends with the database error.
    EXPECT_TRUE(r.error().starts_with("索引同步失败，已把文件夹名改回原样：database error: ")) << r.error();
    EXPECT_TRUE(fs::exists(disk_ / "Lib/Old/a.wav"));
    EXPECT_FALSE(fs::exists(disk_ / "Lib/New"));
    // Both the stale row and the original row are left as they were.
    EXPECT_EQ(keys(kVol), (std::vector<std::string>{"Lib/New/a.wav", "Lib/Old/a.wav"}));
}

TEST_F(VolumeEdits, LabelRootNameAndMountedVolumeFolder) {
    ASSERT_TRUE(repo().upsert_import_root(kVol, "Lib", "Lib"));
    // The label is stored trimmed, and the command answers null.
    EXPECT_EQ(call_ok("rename_volume_label", Json{{"uuid", kVol}, {"label", " 外置盘 "}}), Json(nullptr));
    EXPECT_EQ((*repo().get_volume(kVol))->label, "外置盘");
    EXPECT_EQ(harness_->call("rename_volume_label", Json{{"uuid", "nope"}, {"label", "x"}}),
              std::unexpected(std::string("找不到素材库：nope")));
    EXPECT_EQ(call_ok("rename_import_root", Json{{"volumeUuid", kVol}, {"dir", "Lib"}, {"newName", "主库"}}), true);
    // Any spelling of the root's folder renames it.
    EXPECT_EQ(call_ok("rename_import_root", Json{{"volumeUuid", kVol}, {"dir", "/Lib//./"}, {"newName", "主库"}}), true);
    // Lib/Sub is not an import root, so the answer is false.
    EXPECT_EQ(call_ok("rename_import_root", Json{{"volumeUuid", kVol}, {"dir", "Lib/Sub"}, {"newName", "主库"}}), false);
    // The disk is mounted at its folder: Linux keeps that name.
    auto r = harness_->call("rename_volume_dir", Json{{"volumeUuid", kVol}, {"newName", "Two"}});
    // The disk is mounted at its folder, so renaming the volume's folder is refused and the folder
    // stays.
    EXPECT_EQ(r, std::unexpected(fmt::format(fmt::runtime(texts::MOUNT_POINT_RENAME), disk_.native())));
    EXPECT_TRUE(fs::is_directory(disk_));
}

// A window whose open panel answers what the test scripted and remembers what it was asked.
class PanelWindow final : public corvane_desktop::host::MainWindow {
public:
    // Showing and focusing do nothing; only the open panel is scripted.
    void show() override {}
    void set_focus() override {}
    // Records each spec and answers the scripted paths; nullopt acts as a cancel.
    std::optional<std::vector<std::string>> run_open_panel(const corvane_desktop::host::OpenPanelSpec& spec) override {
        asked.push_back(spec);
        return answer;
    }
    std::optional<std::vector<std::string>> answer;
    std::vector<corvane_desktop::host::OpenPanelSpec> asked;
};

// Chosen paths come back in the order the panel gave them, each marked as a file or a folder,
// along with the panel settings the command asked for.
TEST_F(TempHome, ImportPickerAnswersChosenPathsInOrder) {
    auto window = std::make_shared<PanelWindow>();
    Harness h(data_dir(), corvane_desktop::command_list(), window);
    put_file(home_ / "a.wav", "RIFF");
    put_file(home_ / "b.opus", "RIFF");
    fs::create_directories(home_ / "Folder");
    // A symlink to a folder is reported as a folder, as the answer below shows.
    fs::create_directory_symlink(home_ / "Folder", home_ / "FolderLink");
    window->answer = std::vector<std::string>{(home_ / "b.opus").native(), (home_ / "a.wav").native(),
                                              (home_ / "Folder").native(), (home_ / "FolderLink").native()};
    auto chosen = h.call("pick_import_targets", Json{{"startDir", home_.native()}});
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->dump(), Json::array({Json{{"path", (home_ / "b.opus").native()}, {"isDir", false}},
                                           Json{{"path", (home_ / "a.wav").native()}, {"isDir", false}},
                                           Json{{"path", (home_ / "Folder").native()}, {"isDir", true}},
                                           Json{{"path", (home_ / "FolderLink").native()}, {"isDir", true}}})
                                  .dump());
    ASSERT_EQ(window->asked.size(), 1u);
    const auto& spec = window->asked[0];
    // Files and folders can be chosen, several at once; creating folders is off and aliases are
    // resolved.
    EXPECT_TRUE(spec.choose_files && spec.choose_dirs && spec.multiple && !spec.create_dirs && spec.resolve_aliases);
    EXPECT_EQ(spec.message, "选中的音频文件会单独导入；选中的文件夹会整个导入。");
    EXPECT_EQ(spec.file_types, (std::vector<std::string>{"wav", "aif", "aiff", "flac", "mp3", "m4a", "aac", "ogg",
                                                         "caf", "mp4", "wma"}));
    EXPECT_EQ(spec.start_dir, home_);

    // A start folder that is missing, a file or empty leaves the panel's default; cancel is [].
    window->answer.reset();
    // A null, empty, missing or non-folder start path leaves start_dir unset; with the answer
    // reset, every call cancels and gives an empty array.
    for (Json start : {Json(nullptr), Json(""), Json((home_ / "gone").native()), Json((home_ / "a.wav").native())}) {
        EXPECT_EQ(h.call("pick_import_targets", Json{{"startDir", start}}), Json::array());
        EXPECT_EQ(window->asked.back().start_dir, std::nullopt) << start;
    }
}

TEST_F(TempHome, ImportPickerWithoutAWindowOrOffTheMainThread) {
    Harness h(data_dir());
    // Without a window, the command fails with the text for a panel closed unexpectedly.
    EXPECT_EQ(h.call("pick_import_targets", Json::object()), std::unexpected(std::string("选择面板异常关闭")));
    std::expected<std::vector<corvane_desktop::pick_panel::PickTarget>, std::string> off_main;
    // run_panel called from a thread other than the main one is refused with its own error text.
    std::thread([&] { off_main = corvane_desktop::pick_panel::run_panel(h.app(), std::nullopt); }).join();
    EXPECT_EQ(off_main, std::unexpected(std::string("面板必须在主线程创建")));
}

}  // namespace
}  // namespace corvane_test
