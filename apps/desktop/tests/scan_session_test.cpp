/*
 * Drives scan sessions end to end: start_scan is called through the harness or directly with a
 * chosen thread spawner, and its session is read back with scan_progress and the fixture's
 * catalogue helpers. The tests cover how folder lists are refused, how each folder is assigned a
 * volume (the disk's UUID, an enclosing registered volume, or a "fallback:" row for the start-up
 * disk), and that only one session runs at a time. run_scan and ShareObserver are also driven
 * directly, to set cancel in the middle of a folder and to check that counters carry from one
 * folder into the next. scan_eta_ms is checked over a table of cases.
 */
#include "corvane_desktop/scan_session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>

#include "corvane_desktop/app_state.hpp"
#include "quarn_audio/metadata.hpp"
#include "quarn_core/volume.hpp"
#include "scan_fixture.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::ScanProgressDto;
using quarn_core::scanner::ScanStats;

// An empty subclass, so these tests run under a suite name of their own.
class ScanSessions : public ScanFixture {};

TEST_F(ScanSessions, RefusesBadFolderLists) {
    EXPECT_EQ(harness_->call("start_scan", Json{{"paths", Json::array()}}).error(), "没有选择任何目录");
    sounds(disk_ / "Lib", 1);
    const std::string file = (disk_ / "Lib/s0.wav").string();
    // The file comes before "/nonexistent" in the list, and only the file is named, so the first
    // bad entry in list order decides the error and the whole list is refused.
    EXPECT_EQ(harness_->call("start_scan", Json{{"paths", {(disk_ / "Lib").string(), file, "/nonexistent"}}}).error(),
              "不是有效的目录：" + file);
    EXPECT_EQ(harness_->call("start_scan", Json{{"paths", {"/nonexistent"}}}).error(), "不是有效的目录：/nonexistent");
    // A string where an array of paths is expected also fails; only the failure is checked, not
    // its message.
    EXPECT_FALSE(harness_->call("start_scan", Json{{"paths", "x"}}));
    // Nothing was started.
    EXPECT_EQ(corvane_desktop::to_wire(call_ok("scan_progress")),
              R"({"counting":false,"running":false,"total":0,"scanned":0,"indexed":0,"skipped":0,"errors":0,)"
              R"("empty":0,"unreadable":0,"duplicates":0,"current":null,"etaMs":null,"elapsedMs":0,"done":false,)"
              R"("cancelled":false,"stats":{"scanned":0,"indexed":0,"skipped":0,"errors":0,"empty":0,"unreadable":0,)"
              R"("duplicates":0}})");
    // Cancelling with no session answers null rather than an error.
    EXPECT_EQ(call_ok("cancel_scan"), Json(nullptr));
}

TEST_F(ScanSessions, TwoFoldersOfOneDiskShareItsVolume) {
    sounds(disk_ / "Lib/A", 3, "a");
    sounds(disk_ / "Lib/B/deep", 2, "b");
    put_file(disk_ / "Lib/A/notes.txt", "x");
    // The trailing slash on "Lib/B/" must not change its import root (see "Lib/B" below), and
    // notes.txt is not counted, so 3 + 2 = 5.
    EXPECT_EQ(call_ok("start_scan", Json{{"paths", {(disk_ / "Lib/A").string(), (disk_ / "Lib/B/").string()}}}), 5);
    const Json done = wait_scan_done();
    EXPECT_EQ(done["running"], false);
    EXPECT_EQ(done["cancelled"], false);
    EXPECT_EQ(done["total"], 5);
    EXPECT_EQ(done["stats"], (Json{{"scanned", 5}, {"indexed", 5}, {"skipped", 0}, {"errors", 0}, {"empty", 0},
                                   {"unreadable", 0}, {"duplicates", 0}}));
    EXPECT_EQ(done["scanned"], 5);
    EXPECT_EQ(done["etaMs"], nullptr);
    // current holds the last file reported. Folder B is scanned after A, so it names a "b" file.
    EXPECT_TRUE(done["current"].get<std::string>().starts_with("b"));

    EXPECT_EQ(keys("UUID-ONE"), (std::vector<std::string>{"Lib/A/a0.wav", "Lib/A/a1.wav", "Lib/A/a2.wav",
                                                          "Lib/B/deep/b0.wav", "Lib/B/deep/b1.wav"}));
    EXPECT_EQ(volume_ids(), std::vector<std::string>{"UUID-ONE"});
    EXPECT_EQ(mounts_->uuid_lookups(), 1);  // the disk was identified once for both folders
    // Each folder given to start_scan becomes an import root keyed by its path on the volume,
    // counting the assets found below it.
    EXPECT_EQ(import_roots("UUID-ONE"), (std::map<std::string, std::uint64_t>{{"Lib/A", 3}, {"Lib/B", 2}}));
    const auto vol = **repo().get_volume("UUID-ONE");
    EXPECT_EQ(vol.label, "Disk One");
    EXPECT_EQ(vol.mount_point, disk_.string());
    EXPECT_TRUE(vol.is_online);

    // Nothing changed: the next run skips every file.
    EXPECT_EQ(call_ok("start_scan", Json{{"paths", {(disk_ / "Lib").string()}}}), 5);
    const Json again = wait_scan_done();
    EXPECT_EQ(again["skipped"], 5);
    EXPECT_EQ(again["indexed"], 0);
    // Rescanning the parent leaves the single root "Lib" with all 5 files, and the roots "Lib/A"
    // and "Lib/B" are gone.
    EXPECT_EQ(import_roots("UUID-ONE"), (std::map<std::string, std::uint64_t>{{"Lib", 5}}));
}

TEST_F(ScanSessions, AFolderInsideARegisteredVolumeIsScannedUnderIt) {
    const fs::path library = disk_ / "Library";
    // The volume is registered offline at a folder below the disk's mount point.
    ASSERT_TRUE(repo().upsert_volume({"LIB", "My Library", library.string(), false, 1}));
    sounds(library / "Foley", 2);
    sounds(disk_ / "Other", 1);
    // The second folder is on the same disk but outside that volume: it gets the disk's own.
    call_ok("start_scan", Json{{"paths", {(library / "Foley").string(), (disk_ / "Other").string()}}});
    wait_scan_done();
    // Keys are relative to the registered volume's mount point, not to the disk's.
    EXPECT_EQ(keys("LIB"), (std::vector<std::string>{"Foley/s0.wav", "Foley/s1.wav"}));
    const auto vol = **repo().get_volume("LIB");
    EXPECT_EQ(vol.label, "My Library");  // not renamed after the disk
    EXPECT_TRUE(vol.is_online);
    EXPECT_EQ(keys("UUID-ONE"), std::vector<std::string>{"Other/s0.wav"});
    EXPECT_EQ(volume_ids(), (std::vector<std::string>{"LIB", "UUID-ONE"}));
}

TEST_F(ScanSessions, ARealIdTakesInOnlyNameBasedRowsOfItsMountPoint) {
    // Three rows sit at the disk's mount point, each written with a trailing slash. Two have
    // name-based ids ("fallback:", "manual:") and one has a real UUID, and each row owns one
    // asset.
    for (auto [id, label] : {std::pair{"fallback:Disk One", "Disk One"}, {"manual:Old", "Old"}, {"OTHER-UUID", "Other"}}) {
        ASSERT_TRUE(repo().upsert_volume({id, label, disk_.string() + "/", false, 1}));
        quarn_core::AssetFile a;
        a.id = {id, std::string("old/") + label + ".wav"};
        a.file_name = "x.wav";
        ASSERT_TRUE(repo().upsert_assets({a}));
    }
    sounds(disk_ / "New", 1);
    // The disk's root itself: a folder below it would be scanned under the row enclosing it.
    call_ok("start_scan", Json{{"paths", {disk_.string()}}});
    wait_scan_done();
    EXPECT_EQ(volume_ids(), (std::vector<std::string>{"OTHER-UUID", "UUID-ONE"}));
    // Both name-based rows were folded into UUID-ONE, and their assets kept their relative paths.
    // OTHER-UUID keeps its row and asset.
    EXPECT_EQ(keys("UUID-ONE"), (std::vector<std::string>{"New/s0.wav", "old/Disk One.wav", "old/Old.wav"}));
    EXPECT_EQ(keys("OTHER-UUID"), std::vector<std::string>{"old/Other.wav"});
}

TEST_F(ScanSessions, StartUpDiskFoldersGetAFallbackVolumeFoundAgainByMount) {
    // HOME lies on the fake "/" mount, which was given no UUID, so the volume becomes
    // "fallback:/".
    const fs::path folder = home_ / "sounds";
    sounds(folder, 2);
    call_ok("start_scan", Json{{"paths", {folder.string()}}});
    wait_scan_done();
    EXPECT_EQ(volume_ids(), std::vector<std::string>{"fallback:/"});
    EXPECT_EQ(keys("fallback:/").size(), 2u);
    // The key is the absolute path without its leading slash, e.g.
    // /tmp/corvane-test-x/sounds/s0.wav becomes tmp/corvane-test-x/sounds/s0.wav.
    EXPECT_EQ(keys("fallback:/")[0], (folder / "s0.wav").string().substr(1));
    // The start-up disk resolves to its volume.
    EXPECT_EQ(call_ok("resolve_volume_by_path", Json{{"path", folder.string()}})["uuid"], "fallback:/");
    call_ok("start_scan", Json{{"paths", {folder.string()}}});
    // The second run finds the same fallback row by its mount and skips both files instead of
    // creating a second volume.
    EXPECT_EQ(wait_scan_done()["skipped"], 2);
    EXPECT_EQ(volume_ids(), std::vector<std::string>{"fallback:/"});
}

// Starts the scan body only when released, so a test sees the session while it runs.
struct HeldThread {
    // A count of one, so a single count_down releases the waiting thread. The thread captures
    // `this`, so the latch has to be released while the HeldThread still exists.
    std::latch release{1};
    corvane_desktop::ThreadSpawner spawner() {
        return [this](std::string name, std::move_only_function<void()> body) {
            return corvane_desktop::Thread::spawn(std::move(name), [this, body = std::move(body)]() mutable {
                release.wait();
                body();
            });
        };
    }
};

TEST_F(ScanSessions, OneScanAtATimeAndCancelWaitsForTheThread) {
    sounds(disk_ / "Lib", 3);
    auto& state = harness_->state();
    HeldThread held;
    // The total of 3 is answered while the thread body is still held, so the files are counted
    // before the thread does any work.
    ASSERT_EQ(corvane_desktop::start_scan(state, {(disk_ / "Lib").string()}, held.spawner()), 3u);
    const ScanProgressDto running = corvane_desktop::scan_progress(state, quarn_core::volume::now_ms());
    EXPECT_TRUE(running.running);
    EXPECT_FALSE(running.done);
    EXPECT_EQ(running.total, 3u);
    EXPECT_EQ(harness_->call("start_scan", Json{{"paths", {(disk_ / "Lib").string()}}}).error(), "已有扫描在进行中");
    call_ok("cancel_scan");
    // cancel_scan only raises the flag, so the session stays running, and keeps refusing a new
    // start, until its thread has ended.
    EXPECT_EQ(harness_->call("start_scan", Json{{"paths", {(disk_ / "Lib").string()}}}).error(), "已有扫描在进行中");
    held.release.count_down();
    const Json done = wait_scan_done();
    EXPECT_EQ(done["cancelled"], true);
    EXPECT_EQ(done["running"], false);
    // The body saw the flag before its first file, so nothing was scanned or written.
    EXPECT_EQ(done["scanned"], 0);
    EXPECT_TRUE(keys("UUID-ONE").empty());
    // Once the cancelled session has ended, a new start is accepted and indexes all 3 files.
    EXPECT_EQ(call_ok("start_scan", Json{{"paths", {(disk_ / "Lib").string()}}}), 3);
    EXPECT_EQ(wait_scan_done()["indexed"], 3);
}

TEST_F(ScanSessions, AThreadThatCannotStartLeavesNoRunningSession) {
    sounds(disk_ / "Lib", 1);
    auto& state = harness_->state();
    auto refuse = [](std::string, std::move_only_function<void()>) -> std::expected<corvane_desktop::Thread, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable"));
    };
    // The spawner's error comes back unchanged from start_scan.
    EXPECT_EQ(corvane_desktop::start_scan(state, {(disk_ / "Lib").string()}, refuse).error(),
              "Resource temporarily unavailable");
    // No session is left marked as running, so the next start below succeeds.
    EXPECT_FALSE(corvane_desktop::scan_progress(state, quarn_core::volume::now_ms()).running);
    EXPECT_EQ(call_ok("start_scan", Json{{"paths", {(disk_ / "Lib").string()}}}), 1);
    EXPECT_EQ(wait_scan_done()["indexed"], 1);
}

// Sets the run's cancel flag while it reads the third file it is given.
class CancellingProbe : public quarn_core::scanner::MetadataProbe {
public:
    explicit CancellingProbe(std::atomic<bool>& cancel) : cancel_(cancel) {}
    quarn_core::Result<quarn_core::scanner::AudioProps> probe(const fs::path& path) const override {
        // calls_ is mutable because probe is const. The flag is raised before the inner probe
        // runs, so the third file is still read and written.
        if (++calls_ == 3) cancel_.store(true);
        return inner_.probe(path);
    }

private:
    std::atomic<bool>& cancel_;
    mutable int calls_ = 0;
    quarn_audio::metadata::AudioFileProbe inner_;
};

TEST_F(ScanSessions, CancelInTheFirstFolderWritesItsRowsAndSkipsTheRest) {
    sounds(disk_ / "One", 10);
    sounds(disk_ / "Two", 2);
    sounds(disk_ / "Three", 2);
    auto progress = std::make_shared<corvane_desktop::Mutex<quarn_core::scanner::ScanProgress>>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    corvane_desktop::ShareObserver observer(progress, cancel);
    CancellingProbe probe(*cancel);
    // run_scan runs on the test thread and returns only when the run has stopped.
    corvane_desktop::run_scan(repo(), {disk_ / "One", disk_ / "Two", disk_ / "Three"}, probe, observer, *cancel);
    EXPECT_EQ(keys("UUID-ONE").size(), 3u);  // the file being read when the flag was set is written too
    // Fields in the order scanned, indexed, skipped, errors, empty, unreadable, duplicates: the
    // three probed files are all indexed.
    EXPECT_EQ(progress->lock()->stats, (ScanStats{3, 3, 0, 0, 0, 0, 0}));
    // Only the folder being scanned when the flag was raised gets an import root; "Two" and
    // "Three" get none.
    EXPECT_EQ(import_roots("UUID-ONE"), (std::map<std::string, std::uint64_t>{{"One", 3}}));
}

// Each folder reports stats counted from zero, and the observer adds the totals of folders already
// ended. Here {2,1,1,0} from the first folder plus {1,0,0,1} from the second gives {3,1,1,1}, and
// current is the last path reported.
TEST(ShareObserver, CountersContinueAcrossFolders) {
    auto shared = std::make_shared<corvane_desktop::Mutex<quarn_core::scanner::ScanProgress>>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    corvane_desktop::ShareObserver observer(shared, cancel);
    observer.begin_folder();
    EXPECT_TRUE(observer.on_progress({fs::path("/a/1.wav"), ScanStats{2, 1, 1, 0, 0, 0, 0}}));
    observer.end_folder();
    observer.begin_folder();
    EXPECT_TRUE(observer.on_progress({fs::path("/b/2.wav"), ScanStats{1, 0, 0, 1, 0, 0, 0}}));
    EXPECT_EQ(*shared->lock(), (quarn_core::scanner::ScanProgress{fs::path("/b/2.wav"), ScanStats{3, 1, 1, 1, 0, 0, 0}}));
    cancel->store(true);
    // After cancel is set, on_progress answers false.
    EXPECT_FALSE(observer.on_progress({fs::path("/b/3.wav"), ScanStats{2, 0, 0, 1, 0, 0, 0}}));
}

TEST(ScanEta, OnlyWithARateAndWorkLeft) {
    struct Case {
        std::uint64_t total, scanned;
        std::int64_t elapsed;
        bool done;
        std::optional<std::uint64_t> eta;
    };
    // There is no estimate at 1000 ms elapsed or less, with nothing scanned, with no work left,
    // with a total of zero, or once done. For example, 10 files in 2000 ms is 5 files/s, and 90
    // files left gives 18000 ms. The last case's estimate would overflow, and it comes back
    // clamped to UINT64_MAX.
    const std::vector<Case> cases = {
        {100, 10, 1000, false, std::nullopt},  // the first second
        {100, 0, 5000, false, std::nullopt},
        {100, 10, 2000, false, 18000},          // 5 files/s, 90 left
        {100, 100, 9000, false, std::nullopt},
        {100, 120, 9000, false, std::nullopt},
        {0, 0, 9000, false, std::nullopt},
        {100, 10, 2000, true, std::nullopt},
        {UINT64_MAX, 1, 1'000'000'000'000, false, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvane_desktop::scan_eta_ms(c.total, c.scanned, c.elapsed, c.done), c.eta)
            << c.total << " " << c.scanned << " " << c.elapsed;
}

}  // namespace
}  // namespace corvane_test
