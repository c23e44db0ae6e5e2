/*
 * Drives the direct import commands (scan_volume, import_files, import_audit) and the matching
 * start_scan and resolve_volume_by_path through ScanFixture's harness, then inspects the catalogue
 * it left. Scanning the fixture disk_ keys its files under the volume "UUID-ONE". The tests check
 * how older volume records of that disk are folded into it, which records are kept, and how paths
 * are keyed relative to a volume's mount point. stats builds the expected counter object for
 * scan_volume and import_files. add_volume seeds volume rows and bare asset rows before a command
 * runs.
 */
#include "corvane_desktop/direct_import.hpp"

#include <gtest/gtest.h>

#include "scan_fixture.hpp"

namespace corvane_test {
namespace {

// Only scanned, indexed, skipped and errors vary in these tests; every other counter is expected
// to be zero.
Json stats(std::uint64_t scanned, std::uint64_t indexed, std::uint64_t skipped = 0, std::uint64_t errors = 0) {
    return Json{{"scanned", scanned}, {"indexed", indexed}, {"skipped", skipped}, {"errors", errors},
                {"empty", 0},         {"unreadable", 0},    {"duplicates", 0}};
}

class DirectImport : public ScanFixture {
protected:
    // Upserts the volume with a false flag and 1 as its last field, then one asset row per rel
    // with only id, file name and ext set. A nullopt mount makes a record with no mount point.
    void add_volume(const std::string& id, const std::string& label, std::optional<std::string> mount,
                    const std::vector<std::string>& rels = {}) {
        ASSERT_TRUE(repo().upsert_volume({id, label, std::move(mount), false, 1}));
        for (const auto& rel : rels) {
            quarn_core::AssetFile a;
            a.id = {id, rel};
            a.file_name = fs::path(rel).filename().string();
            a.ext = "wav";
            ASSERT_TRUE(repo().upsert_assets({a}));
        }
    }
};

TEST_F(DirectImport, ScanVolumeWalksTheDiskOrOneFolder) {
    sounds(disk_ / "Foley", 2, "f");
    sounds(disk_ / "Amb", 1, "a");
    // Scanning only Foley still keys its files relative to the disk root, as "Foley/...".
    EXPECT_EQ(call_ok("scan_volume", Json{{"path", (disk_ / "Foley").string()}}), stats(2, 2));
    EXPECT_EQ(keys("UUID-ONE"), (std::vector<std::string>{"Foley/f0.wav", "Foley/f1.wav"}));
    // On the second scan, of the whole disk (given with a trailing slash), 3 files are scanned:
    // Amb's one file is new and Foley's 2 are skipped as already indexed.
    EXPECT_EQ(call_ok("scan_volume", Json{{"path", disk_.string() + "/"}}), stats(3, 1, 2));
    EXPECT_EQ(keys("UUID-ONE").size(), 3u);
    EXPECT_TRUE(import_roots("UUID-ONE").empty());  // direct scans record no import root
    // The mount point is stored without the trailing slash the path was given with.
    EXPECT_EQ((**repo().get_volume("UUID-ONE")).mount_point, disk_.string());
}

TEST_F(DirectImport, ScanVolumeFoldsOlderRecordsOfTheDisk) {
    add_volume("PACKS", "Packs", (disk_ / "Packs").string(), {"a.wav"});
    mounts_->mount((disk_ / "Inner").string(), "UUID-INNER", "Inner");  // another disk mounted inside
    add_volume("UUID-INNER", "Inner", (disk_ / "Inner").string(), {"b.wav"});
    add_volume("manual:Disk One", "Disk One", std::nullopt);               // placeholder: goes
    add_volume("STALE", "Disk One", "/media/gone");                         // no assets: goes
    add_volume("KEPT", "Disk One", "/media/gone", {"c.wav"});               // has assets: stays
    add_volume("CASE", "disk one", std::nullopt);                           // other name: stays
    sounds(disk_, 1);
    // PACKS sat at a folder of this disk, so its row is folded into UUID-ONE. "manual:Disk One"
    // and STALE go, as the inline notes say. The inner disk keeps its own record and asset.
    EXPECT_EQ(call_ok("scan_volume", Json{{"path", disk_.string()}}), stats(1, 1));
    EXPECT_EQ(volume_ids(), (std::vector<std::string>{"CASE", "KEPT", "UUID-INNER", "UUID-ONE"}));
    // The folded asset is re-keyed relative to the disk root, so "a.wav" becomes "Packs/a.wav".
    EXPECT_EQ(keys("UUID-ONE"), (std::vector<std::string>{"Packs/a.wav", "s0.wav"}));
    EXPECT_EQ(keys("UUID-INNER"), std::vector<std::string>{"b.wav"});
}

// home_/lib is on the start-up disk, so the scan adds "fallback:/" and folds neither SUB (mounted
// inside lib) nor UUID-ONE.
TEST_F(DirectImport, TheStartUpDiskFoldsNothing) {
    add_volume("UUID-ONE", "Disk One", disk_.string(), {"a.wav"});
    add_volume("SUB", "Sub", (home_ / "lib/sub").string(), {"b.wav"});
    sounds(home_ / "lib", 1);
    EXPECT_EQ(call_ok("scan_volume", Json{{"path", (home_ / "lib").string()}}), stats(1, 1));
    EXPECT_EQ(volume_ids(), (std::vector<std::string>{"SUB", "UUID-ONE", "fallback:/"}));
    EXPECT_EQ(keys("UUID-ONE"), std::vector<std::string>{"a.wav"});
    EXPECT_EQ(keys("SUB"), std::vector<std::string>{"b.wav"});
}

TEST_F(DirectImport, ScanVolumeInsideARegisteredVolumeWritesNoVolume) {
    add_volume("LIB", "My Library", (disk_ / "Library").string());
    sounds(disk_ / "Library/Foley", 1);
    // The folder lies under LIB's mount, so its file is keyed relative to that mount,
    // "Foley/s0.wav". No UUID-ONE record is written, and LIB's stored fields, including is_online,
    // are left as they were.
    EXPECT_EQ(call_ok("scan_volume", Json{{"path", (disk_ / "Library/Foley").string()}}), stats(1, 1));
    EXPECT_EQ(keys("LIB"), std::vector<std::string>{"Foley/s0.wav"});
    EXPECT_EQ(volume_ids(), std::vector<std::string>{"LIB"});
    EXPECT_FALSE((**repo().get_volume("LIB")).is_online);

    // With the volumes table dropped, the scan answers the database error text instead of counts.
    repo().with_connection([](quarn_core::sqlite::Connection& c) { return c.execute("DROP TABLE volumes"); });
    EXPECT_EQ(harness_->call("scan_volume", Json{{"path", disk_.string()}}).error(),
              "database error: no such table: volumes");
}

TEST_F(DirectImport, ImportFilesRecordsEachFolderOnce) {
    // An empty list indexes nothing and creates no volume.
    EXPECT_EQ(call_ok("import_files", Json{{"paths", Json::array()}}), stats(0, 0));
    EXPECT_TRUE(volume_ids().empty());

    sounds(disk_ / "Picked", 2);
    sounds(disk_, 1, "top");
    const fs::path flac = disk_ / "Picked/tone.flac";
    fs::copy_file(audio_fixture("tone.flac"), flac);
    // Four picked files: three in Picked (including the FLAC) and one at the disk root. Only
    // Picked is recorded as an import root, with its 3 files.
    EXPECT_EQ(call_ok("import_files", Json{{"paths", {(disk_ / "Picked/s0.wav").string(), (disk_ / "Picked/s1.wav").string(),
                                                     flac.string(), (disk_ / "top0.wav").string()}}}),
              stats(4, 4));
    EXPECT_EQ(import_roots("UUID-ONE"), (std::map<std::string, std::uint64_t>{{"Picked", 3}}));
    const auto row = **repo().get_asset({"UUID-ONE", "Picked/tone.flac"});
    // The FLAC row gets its codec and a duration from probing the real file.
    EXPECT_EQ(row.codec, "CodecType(8192)");
    EXPECT_TRUE(row.duration_sec.has_value());
}

TEST_F(DirectImport, AuditComparesDiskAndCatalogue) {
    sounds(disk_ / "Done", 2);
    sounds(disk_ / "Half", 2);
    call_ok("scan_volume", Json{{"path", (disk_ / "Done").string()}});
    call_ok("import_files", Json{{"paths", {(disk_ / "Half/s0.wav").string()}}});
    // A volume registered at a folder of the disk counts from its own mount point.
    add_volume("LIB", "Library", (disk_ / "Library").string(), {"Foley/a.wav"});
    put_file(disk_ / "Library/Foley/a.wav", wav_bytes());

    // A missing folder and a repeated folder are included. One row comes back per entry, in the
    // order given, duplicates too. Half has 2 files on disk but 1 indexed, so it is not ok.
    const std::vector<std::string> dirs = {(disk_ / "Half").string(), "/nonexistent", (disk_ / "Done").string(),
                                           (disk_ / "Library/Foley").string(), (disk_ / "Half").string()};
    const Json rows = call_ok("import_audit", Json{{"dirs", dirs}});
    // Both sides are compared in wire form, so number and key encoding must match exactly.
    EXPECT_EQ(corvane_desktop::to_wire(rows),
              corvane_desktop::to_wire(Json::array({
                  {{"dir", dirs[0]}, {"diskCount", 2}, {"indexed", 1}, {"ok", false}},
                  {{"dir", dirs[1]}, {"diskCount", 0}, {"indexed", 0}, {"ok", false}},
                  {{"dir", dirs[2]}, {"diskCount", 2}, {"indexed", 2}, {"ok", true}},
                  {{"dir", dirs[3]}, {"diskCount", 1}, {"indexed", 1}, {"ok", true}},
                  {{"dir", dirs[0]}, {"diskCount", 2}, {"indexed", 1}, {"ok", false}},
              })));
}

// A folder spelt in every way a path from outside may come: each command keys its files as
// the plain spelling does, under the disk's one volume and one import root.
TEST_F(DirectImport, EverySpellingOfAFolderGivesTheSameKeys) {
    sounds(disk_ / "x/sfx", 2);
    const std::string d = disk_.string(), media = (home_ / "media").string();
    // The link points at disk_/x, so "link/.." resolves through the kernel to disk_, not to home_.
    fs::create_directory_symlink(disk_ / "x", home_ / "link");
    const std::vector<std::string> spellings = {
        d + "/x/sfx",
        media + "//One/x/sfx",      // the doubled slash in the mount point's part
        d + "/x//sfx/",
        d + "/./x/./sfx",
        d + "/x/sfx/../sfx",
        media + "/One/x/../x/sfx/",
        (home_ / "link").string() + "/../x/sfx",  // up from the link's target, as the disk goes
    };
    const std::vector<std::string> want{"x/sfx/s0.wav", "x/sfx/s1.wav"};
    const std::map<std::string, std::uint64_t> one_root{{"x/sfx", 2}};
    // Each spelling repeats every command. After start_scan has indexed both files, scan_volume
    // skips 2 and import_files skips 1, so each count stays the same in every pass.
    for (const auto& s : spellings) {
        SCOPED_TRACE(s);
        EXPECT_EQ(call_ok("start_scan", Json{{"paths", {s}}}), 2);
        EXPECT_EQ(wait_scan_done()["duplicates"], 0);
        EXPECT_EQ(call_ok("scan_volume", Json{{"path", s}}), stats(2, 0, 2));
        EXPECT_EQ(call_ok("import_files", Json{{"paths", {s + "/s1.wav"}}}), stats(1, 0, 1));
        EXPECT_EQ(keys("UUID-ONE"), want);
        EXPECT_EQ(volume_ids(), std::vector<std::string>{"UUID-ONE"});
        EXPECT_EQ(import_roots("UUID-ONE"), one_root);
        EXPECT_EQ(call_ok("import_audit", Json{{"dirs", {s}}}),
                  Json::array({{{"dir", s}, {"diskCount", 2}, {"indexed", 2}, {"ok", true}}}));
        // resolve_volume_by_path answers the folder relative to the mount, whatever spelling it
        // was given.
        EXPECT_EQ(call_ok("resolve_volume_by_path", Json{{"path", s}})["dir"], "x/sfx");
    }
}

// Names that differ only in how a name that is not UTF-8 would be written keep their own rows,
// and each row leads to its own file.
TEST_F(DirectImport, NamesImitatingEscapesKeepTheirOwnRows) {
    open_peaks();
    const fs::path dir = disk_ / "odd";
    // Each entry pairs a name as created on disk with the catalogue key it is expected to get. All
    // five keys must be distinct rows.
    const struct {
        std::string name, key;
        unsigned extra;  // frames beyond 800, to tell the files apart
    } files[] = {
        {"x\xff.wav", "odd/x\uFFFDFF.wav", 1},
        {"x\uFFFDFF.wav", "odd/x\uFFFDEF\uFFFDBF\uFFFDBDFF.wav", 2},
        {"A.wav", "odd/A.wav", 3},
        {"\uFFFD41.wav", "odd/\uFFFD41.wav", 4},
        {"\uFFFD.wav", "odd/\uFFFD.wav", 5},
    };
    // Each file gets a different frame count, so a row that opened the wrong file would show the
    // wrong number.
    for (const auto& f : files) put_file(dir / f.name, wav_bytes("", f.extra));
    EXPECT_EQ(call_ok("start_scan", Json{{"paths", {dir.string()}}}), 5);
    EXPECT_EQ(wait_scan_done()["indexed"], 5);
    std::vector<std::string> want;
    for (const auto& f : files) want.push_back(f.key);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys("UUID-ONE"), want);
    for (const auto& f : files) {
        // abs_path_of must give back the exact bytes of the on-disk name, even where the key
        // differs from it.
        EXPECT_EQ(abs_path_of("UUID-ONE", f.key), (dir / f.name).native()) << f.key;
        // Peaks are built from the file the row points to, so 800 + extra frames proves the row
        // reaches its own file.
        EXPECT_EQ(call_ok("ensure_peaks", Json{{"volumeUuid", "UUID-ONE"}, {"relPath", f.key}})["frames"], 800 + f.extra)
            << f.key;
    }
}

}  // namespace
}  // namespace corvane_test
