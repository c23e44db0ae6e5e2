/*
 * Tests of the scanner, which walks folders of a mounted volume, probes each audio file and writes
 * asset rows to the repository in batches. Each test builds a tree under a temporary disk folder
 * registered as volume V. It then scans with scan_subdir, scan_volume or scan_files and checks the
 * returned ScanStats, the observer's reports and the stored rows. FakeProbe accepts only files
 * starting with "RIFF" and records every path it reads, which shows when the scanner skips
 * reading. The cancel flag is shared by all scans of a test, so once one scan sets it, later scans
 * stop at once.
 */
#include "quarn_core/scanner.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "corvane_platform/fake_mounts.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "scan_fixture.hpp"
#include "test_support.hpp"

namespace quarn_core::scanner {
namespace {

using namespace quarn_core::testing;

class Scanner : public RepoTest {
protected:
    // Volume V's mount point is the disk folder itself, so asset keys are paths relative to it.
    void SetUp() override {
        RepoTest::SetUp();
        root_ = dir_ / "disk";
        fs::create_directories(root_);
        volume_ = Volume{"V", "Disk", root_.string(), true, 1};
        ASSERT_TRUE(repo_->upsert_volume(volume_));
    }

    Result<ScanStats> scan(const fs::path& folder, ScanObserver& observer, const ScanOptions& options = {}) {
        return scan_subdir(*repo_, volume_, folder, &probe_, options, observer, cancel_);
    }
    // Scans with an observer that ignores reports; a failed scan records a failure and yields
    // empty stats.
    ScanStats scan_ok(const fs::path& folder, const ScanOptions& options = {}) {
        NoopObserver noop;
        auto r = scan(folder, noop, options);
        EXPECT_TRUE(r) << r.error().display();
        return r.value_or(ScanStats{});
    }
    // Lists up to 100000 assets of a volume into a map keyed by rel_path, so keys() comes out in
    // byte order.
    std::map<std::string, AssetFile> rows(const std::string& volume = "V") {
        std::map<std::string, AssetFile> out;
        auto listed = repo_->list_assets(volume, 100000, 0, std::nullopt);
        for (auto& a : *listed) out.emplace(a.id.rel_path, a);
        return out;
    }
    std::vector<std::string> keys(const std::string& volume = "V") {
        std::vector<std::string> out;
        for (const auto& [k, v] : rows(volume)) out.push_back(k);
        return out;
    }

    fs::path root_;
    Volume volume_;
    FakeProbe probe_;
    CancelFlag cancel_{false};
};

TEST_F(Scanner, NameAndExtensionRules) {
    struct Case {
        std::string name;
        std::optional<std::string> ext;  // nothing: not taken
    };
    // Extensions are lower-cased before matching, and "ÄIFF" becomes "äiff", which the default
    // list lacks. AppleDouble "._" files, .DS_Store and Thumbs.db are skipped. A name needs a
    // non-empty stem and extension, so ".wav", "a." and "noext" are not taken.
    const std::vector<Case> cases = {
        {"Take1.WAV", "wav"},  {"b.flac", "flac"},   {"c.tar.Mp3", "mp3"}, {"d.ÄIFF", std::nullopt},
        {"._take1.wav", {}},   {".DS_Store", {}},    {"Thumbs.db", {}},    {"notes.txt", {}},
        {".wav", {}},          {"a.", {}},           {"noext", {}},        {"thumbs.db.wav", "wav"},
        {"e.Opus", "opus"},    {"f.alac", "alac"},
    };
    for (const auto& c : cases) write_bytes(root_ / c.name, sound());
    const ScanStats s = scan_ok(root_);
    const auto stored = rows();
    std::uint64_t taken = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto it = stored.find(c.name);
        ASSERT_EQ(it != stored.end(), c.ext.has_value());
        if (!c.ext) continue;
        ++taken;
        EXPECT_EQ(it->second.ext, *c.ext);
        EXPECT_EQ(it->second.file_name, c.name);
    }
    // On a first scan every taken file is scanned and indexed, and every other count stays at
    // zero.
    EXPECT_EQ(s, (ScanStats{taken, taken, 0, 0, 0, 0, 0}));
    // count_audio_files applies the same name rules without writing anything.
    EXPECT_EQ(count_audio_files(root_, {}), taken);
}

TEST_F(Scanner, UnicodeExtensionsAreLowerCasedInFull) {
    ScanOptions options;
    // Listing "äiff" makes the ÄIFF file a match, showing that lower-casing covers letters beyond
    // ASCII.
    options.extensions = {"äiff"};
    write_bytes(root_ / "x.ÄIFF", sound());
    EXPECT_EQ(scan_ok(root_, options).indexed, 1u);
    EXPECT_EQ(rows().at("x.ÄIFF").ext, "äiff");
}

TEST_F(Scanner, WalkSkipsJunkFoldersAndNeverFollowsLinks) {
    write_bytes(root_ / "a.wav", sound());
    write_bytes(root_ / "__MACOSX/b.wav", sound());
    write_bytes(root_ / ".Trashes/c.wav", sound());
    write_bytes(root_ / ".Spotlight-V100/d.wav", sound());
    write_bytes(root_ / "__macosx/e.wav", sound());
    write_bytes(root_ / "sub/deeper/f.wav", sound());
    write_bytes(dir_ / "outside/g.wav", sound());
    fs::create_symlink(root_ / "a.wav", root_ / "link.wav");
    fs::create_directory_symlink(dir_ / "outside", root_ / "linkdir");
    fs::create_directory_symlink(root_, root_ / "sub/loop");  // a loop if it were followed

    const ScanStats s = scan_ok(root_);
    // __MACOSX, .Trashes and .Spotlight-V100 are skipped but "__macosx" is not, so folder matching
    // is case-sensitive. The file link, the link to the outside folder and the loop link are not
    // followed.
    EXPECT_EQ(keys(), (std::vector<std::string>{"__macosx/e.wav", "a.wav", "sub/deeper/f.wav"}));
    EXPECT_EQ(s.scanned, 3u);
    EXPECT_EQ(s.errors, 0u);
    EXPECT_EQ(count_audio_files(root_, {}), 3u);

    ScanOptions flat;
    flat.recursive = false;
    // Without recursion only the top-level a.wav is counted.
    EXPECT_EQ(count_audio_files(root_, flat), 1u);
    EXPECT_TRUE(is_junk_dir("/x/__MACOSX"));
    // is_junk_dir looks at the last component, with or without a leading path or trailing slash; a
    // name with an extra invalid byte is not junk.
    EXPECT_TRUE(is_junk_dir("/x/.fseventsd/"));
    EXPECT_TRUE(is_junk_dir(".DocumentRevisions-V100"));
    EXPECT_FALSE(is_junk_dir("/x/__macosx"));
    EXPECT_FALSE(is_junk_dir("/x/.Trashes\xff"));
}

// Files in a Trash were deleted: a disk's ".Trash" and ".Trash-<uid>" at its top and the home
// Trash stay out of walks and counts; look-alikes elsewhere are ordinary folders.
TEST_F(Scanner, TheTrashIsNeitherWalkedNorCounted) {
    // The fake mount table lasts for this test and makes root_ a disk of its own, so its top-level
    // Trash folders count as a disk's.
    auto mounts = std::make_shared<corvane_platform::mounts::FakeMountSystem>();
    corvane_platform::mounts::ScopedMountSystem scoped(mounts);
    mounts->mount("/");
    mounts->mount(root_.native(), "4A3F-11C2", "Disk");
    // Points XDG_DATA_HOME inside the disk so the home Trash is me/.local/share/Trash, and
    // restores or unsets the variable when the test ends.
    struct DataHome {
        std::optional<std::string> old;
        explicit DataHome(const fs::path& p) {
            if (const char* v = std::getenv("XDG_DATA_HOME")) old = v;
            ::setenv("XDG_DATA_HOME", p.c_str(), 1);
        }
        ~DataHome() { old ? (void)::setenv("XDG_DATA_HOME", old->c_str(), 1) : (void)::unsetenv("XDG_DATA_HOME"); }
    } data_home(root_ / "me/.local/share");
    for (const char* rel : {"a.wav", ".Trash-0/files/b.wav", ".Trash-1000/files/c.wav", ".Trash/1000/files/d.wav",
                            "me/.local/share/Trash/files/e.wav", "sub/.Trash-0/f.wav", ".Trash-x/g.wav",
                            ".Trash-/h.wav", "me/Trash/i.wav"})
        write_bytes(root_ / rel, sound());
    // Kept: a ".Trash-" suffix that is not digits, an empty suffix, a Trash not under the data
    // home, and a ".Trash-0" below the top of the disk.
    const std::vector<std::string> kept = {".Trash-/h.wav", ".Trash-x/g.wav", "a.wav", "me/Trash/i.wav",
                                           "sub/.Trash-0/f.wav"};
    EXPECT_EQ(count_audio_files(root_, {}), kept.size());
    EXPECT_EQ(scan_ok(root_).scanned, kept.size());
    EXPECT_EQ(keys(), kept);
    // The start folder of a walk is never left out.
    EXPECT_EQ(count_audio_files(root_ / ".Trash-0", {}), 1u);
}

TEST_F(Scanner, RowsCarryTheProbeAndTheClassifier) {
    write_bytes(root_ / "Foley/DOORWood_Creak Slow_ABC.wav", sound("A wooden door creaks"));
    ASSERT_EQ(scan_ok(root_).indexed, 1u);
    const AssetFile a = rows().at("Foley/DOORWood_Creak Slow_ABC.wav");
    EXPECT_EQ(a.file_name, "DOORWood_Creak Slow_ABC.wav");
    // 24 bytes: 4 for "RIFF" plus the 20-byte description.
    EXPECT_EQ(a.size_bytes, 24);
    EXPECT_EQ(a.duration_sec, 1.5);
    EXPECT_EQ(a.codec, "pcm_s16le");
    EXPECT_EQ(a.description, "A wooden door creaks");
    // The classifier takes the CatID from the file name.
    EXPECT_EQ(a.cat_id, "DOORWood");
    EXPECT_EQ(a.abs_path, (root_ / "Foley/DOORWood_Creak Slow_ABC.wav").string());
    // Found by the full-text search straight away.
    EXPECT_EQ(repo_->search("wooden", 10, 0)->size(), 1u);
}

TEST_F(Scanner, RescanSkipsUntouchedFilesAndRereadsChangedOnes) {
    for (int i = 0; i < 5; ++i) write_bytes(root_ / ("s/" + std::to_string(i) + ".wav"), sound());
    EXPECT_EQ(scan_ok(root_).indexed, 5u);
    const auto probes = probe_.probed().size();

    // 5 scanned, 0 indexed, 5 skipped.
    EXPECT_EQ(scan_ok(root_), (ScanStats{5, 0, 5, 0, 0, 0, 0}));
    EXPECT_EQ(probe_.probed().size(), probes);  // unchanged files are not read

    // One millisecond later is a change with the default tolerance, not with a tolerance of 5.
    const fs::path touched = root_ / "s/2.wav";
    // Sets only the modification time, leaving the access time with UTIME_OMIT, to a millisecond
    // value split into seconds and nanoseconds.
    auto touch = [&](std::int64_t ms) {
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), times, 0), 0);
    };
    touch(rows().at("s/2.wav").mtime_ms + 1);
    // +1 ms differs under the default tolerance, so exactly one file is read again.
    EXPECT_EQ(scan_ok(root_), (ScanStats{5, 1, 4, 0, 0, 0, 0}));
    ScanOptions tolerant;
    tolerant.mtime_tolerance_ms = 5;
    touch(rows().at("s/2.wav").mtime_ms + 5);
    // The stored time is now the touched one. 5 ms later still counts as unchanged with a
    // tolerance of 5, so the limit is inclusive.
    EXPECT_EQ(scan_ok(root_, tolerant), (ScanStats{5, 0, 5, 0, 0, 0, 0}));

    // A stored row without a duration is read again even when nothing changed.
    AssetFile no_duration = rows().at("s/3.wav");
    no_duration.duration_sec.reset();
    // Writing the row without a duration forces a reread on the next scan.
    ASSERT_TRUE(repo_->upsert_assets({no_duration}));
    EXPECT_EQ(scan_ok(root_, tolerant), (ScanStats{5, 1, 4, 0, 0, 0, 0}));
    EXPECT_EQ(rows().at("s/3.wav").duration_sec, 1.5);
}

TEST_F(Scanner, FilesTheProbeRejectsAreStillCatalogued) {
    write_bytes(root_ / "zeros.wav", std::string(9000, '\0'));
    write_bytes(root_ / "zero-length.wav", "");
    write_bytes(root_ / "zeros-then-data.wav", std::string(8192, '\0') + "x");
    write_bytes(root_ / "GUNAuto_Burst.wav", "garbage");
    const ScanStats s = scan_ok(root_);
    // All four files are scanned and catalogued. The three zero-filled or empty ones add to the
    // fifth count, and the garbage the probe rejects adds to the sixth.
    EXPECT_EQ(s, (ScanStats{4, 4, 0, 0, 3, 1, 0}));
    const auto stored = rows();
    const AssetFile& z = stored.at("zeros.wav");
    EXPECT_EQ(z.size_bytes, 9000);
    EXPECT_EQ(z.ext, "wav");
    EXPECT_FALSE(z.duration_sec);
    EXPECT_FALSE(z.codec);
    EXPECT_EQ(stored.at("GUNAuto_Burst.wav").cat_id, "GUNAuto");  // the name still classifies it
    // The result is true despite a nonzero byte after 8192 zeros, so only a leading part of the
    // file is examined; a missing file is not zero-filled.
    EXPECT_TRUE(is_zero_filled(root_ / "zeros-then-data.wav"));
    EXPECT_FALSE(is_zero_filled(root_ / "GUNAuto_Burst.wav"));
    EXPECT_FALSE(is_zero_filled(root_ / "missing.wav"));
}

TEST_F(Scanner, WritesInBatchesOfFiveHundredTwelve) {
    for (int i = 0; i < 1300; ++i) write_bytes(root_ / ("many/" + std::to_string(i) + ".wav"), sound());
    RecordingObserver observer;
    ASSERT_TRUE(scan(root_, observer));
    // `indexed` moves only when a batch is written.
    std::vector<std::uint64_t> steps{0};
    for (const auto& r : observer.reports)
        if (r.stats.indexed != steps.back()) steps.push_back(r.stats.indexed);
    // 1300 files are written as batches of 512, 512 and 276.
    EXPECT_EQ(steps, (std::vector<std::uint64_t>{0, 512, 1024, 1300}));
    EXPECT_EQ(observer.reports.back().stats, (ScanStats{1300, 1300, 0, 0, 0, 0, 0}));
    // One report per queued file, then the final one.
    EXPECT_EQ(observer.reports.size(), 1301u);
}

TEST_F(Scanner, ObserverThatSaysStopEndsTheScanAfterItsFile) {
    for (int i = 0; i < 10; ++i) write_bytes(root_ / (std::to_string(i) + ".wav"), sound());
    RecordingObserver observer;
    // The very first report already answers false.
    observer.stop_after = 1;
    auto s = scan(root_, observer);
    ASSERT_TRUE(s);
    // The file in hand when stop is answered is still written, and the scan sets the shared cancel
    // flag.
    EXPECT_EQ(*s, (ScanStats{1, 1, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(cancel_.load());
    EXPECT_EQ(rows().size(), 1u);
    ASSERT_EQ(observer.reports.size(), 2u);  // the file, then the final report
    EXPECT_TRUE(observer.reports[0].current.has_value());

    // A flag set beforehand stops everything but the final report.
    RecordingObserver later;
    // cancel_ is still set from the previous scan.
    auto none = scan(root_, later);
    EXPECT_EQ(*none, ScanStats{});
    EXPECT_EQ(later.reports.size(), 1u);
}

TEST_F(Scanner, FolderErrorsAreCountedAndTheScanGoesOn) {
    RecordingObserver missing;
    // A missing folder adds one to the fourth count without failing the scan.
    EXPECT_EQ(*scan(root_ / "missing", missing), (ScanStats{0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(missing.reports.size(), 2u);
    write_bytes(root_ / "file.wav", sound());
    NoopObserver noop;
    // A file given as the folder to walk is counted the same way.
    EXPECT_EQ(*scan(root_ / "file.wav", noop), (ScanStats{0, 0, 0, 1, 0, 0, 0}));

    // An unmounted volume fails the whole scan before any report is made.
    auto unmounted = scan_subdir(*repo_, Volume{"X", "X", std::nullopt, false, 0}, root_, &probe_, {}, missing, cancel_);
    ASSERT_FALSE(unmounted);
    EXPECT_EQ(unmounted.error().display(), "volume error: 卷 X 未挂载，无法扫描");
    EXPECT_EQ(missing.reports.size(), 2u);  // not called
}

TEST_F(Scanner, UnreadableFoldersAndFilesAreCountedNotFatal) {
    write_bytes(root_ / "ok/a.wav", sound());
    write_bytes(root_ / "locked/b.wav", sound());
    write_bytes(root_ / "ok/secret.wav", sound());
    ::chmod((root_ / "locked").c_str(), 0);
    ::chmod((root_ / "ok/secret.wav").c_str(), 0);
    {
        FilePermissionsApply apply;
        if (!FilePermissionsApply::effective(root_ / "locked")) GTEST_SKIP() << "permissions cannot be enforced here";
        const ScanStats s = scan_ok(root_);
        // Two files are scanned and catalogued. The unreadable folder adds to the fourth count,
        // and the unreadable secret.wav, still catalogued, adds to the sixth.
        EXPECT_EQ(s, (ScanStats{2, 2, 0, 1, 0, 1, 0}));
    }
    ::chmod((root_ / "locked").c_str(), 0755);
    EXPECT_EQ(keys(), (std::vector<std::string>{"ok/a.wav", "ok/secret.wav"}));
}

// Removes every other file of its folder the first time it is asked, as if they vanished
// while the folder was being walked.
class VanishingProbe : public FakeProbe {
public:
    explicit VanishingProbe(fs::path folder) : folder_(std::move(folder)) {}
    Result<AudioProps> probe(const fs::path& path) const override {
        // done_ is mutable because probe is const, and the removal runs only on the first call.
        if (!done_) {
            done_ = true;
            for (const auto& e : fs::directory_iterator(folder_))
                if (e.path() != path) fs::remove(e.path());
        }
        return FakeProbe::probe(path);
    }

private:
    fs::path folder_;
    mutable bool done_ = false;
};

TEST_F(Scanner, FilesThatVanishMidScanAreCountedAndKept) {
    for (int i = 0; i < 20; ++i) write_bytes(root_ / ("v/" + std::to_string(i) + ".wav"), sound());
    VanishingProbe probe(root_ / "v");
    NoopObserver noop;
    auto s = scan_subdir(*repo_, volume_, root_, &probe, {}, noop, cancel_);
    ASSERT_TRUE(s);
    // Listed and measured before they went: each is catalogued with what was read of it and
    // counted as unreadable; none is lost silently.
    EXPECT_EQ(*s, (ScanStats{20, 20, 0, 0, 0, 19, 0}));
    // All 20 rows stay, including the 19 whose files are gone.
    EXPECT_EQ(rows().size(), 20u);
    // Only the surviving file remains on disk, and it is skipped as unchanged.
    EXPECT_EQ(scan_ok(root_), (ScanStats{1, 0, 1, 0, 0, 0, 0}));
}

TEST_F(Scanner, KeysKeepBackslashesAndOddBytes) {
    // A backslash is an ordinary byte in a name here and stays in the key.
    write_bytes(root_ / "a\\b/c\\d.wav", sound());
    write_bytes(root_ / "x\xff.wav", sound());
    write_bytes(root_ / "x\xfe.wav", sound());
    EXPECT_EQ(scan_ok(root_).indexed, 3u);
    const auto stored = rows();
    ASSERT_TRUE(stored.contains("a\\b/c\\d.wav"));
    EXPECT_EQ(stored.at("a\\b/c\\d.wav").abs_path, (root_ / "a\\b/c\\d.wav").string());
    // Distinct valid texts in the key, the file's own bytes in the absolute path.
    ASSERT_TRUE(stored.contains("x\uFFFDFF.wav"));
    ASSERT_TRUE(stored.contains("x\uFFFDFE.wav"));
    // Byte 0xFF becomes U+FFFD followed by the hex digits "FF" in the key and file_name, so \xff
    // and \xfe give distinct keys, while abs_path keeps the raw bytes.
    EXPECT_EQ(stored.at("x\uFFFDFF.wav").abs_path, (root_ / "x\xff.wav").string());
    EXPECT_EQ(stored.at("x\uFFFDFF.wav").file_name, "x\uFFFDFF.wav");
    // Stable: a second scan finds every key again.
    EXPECT_EQ(scan_ok(root_).skipped, 3u);
}

TEST_F(Scanner, APathCataloguedUnderAnotherKeyIsADuplicate) {
    write_bytes(root_ / "d/a.wav", sound());
    AssetFile old = make_asset("OLD", "a.wav");
    old.abs_path = (root_ / "d/a.wav").string();
    ASSERT_TRUE(repo_->upsert_assets({old}));
    // The path is already catalogued as OLD's a.wav. The file is neither indexed nor skipped but
    // counted in the seventh field, and no row is made under V.
    EXPECT_EQ(scan_ok(root_), (ScanStats{1, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(rows().empty());
}

TEST_F(Scanner, ModificationTimesInMilliseconds) {
    struct Case {
        time_t sec;
        long nsec;
        std::int64_t ms;
    };
    // Nanoseconds are truncated, so 999999999 ns gives 999 ms. Before the epoch, -2 s plus 0.5 s
    // is -1.5 s, or -1500 ms.
    const std::vector<Case> cases = {{1700000000, 999'999'999, 1700000000999}, {0, 0, 0}, {-2, 500'000'000, -1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        const fs::path f = root_ / "t.wav";
        write_bytes(f, sound());
        const struct timespec times[2] = {{0, UTIME_OMIT}, {c.sec, c.nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        scan_ok(root_);
        EXPECT_EQ(rows().at("t.wav").mtime_ms, c.ms);
    }
}

TEST_F(Scanner, AFolderOfAVolumeIsKeyedFromTheMountPoint) {
    write_bytes(root_ / "Lib/Foley/a.wav", sound());
    write_bytes(root_ / "Lib/b.wav", sound());
    // A subfolder scan, even with a trailing slash, keys files from V's mount point and leaves
    // Lib/b.wav outside it untouched.
    EXPECT_EQ(scan_ok(root_ / "Lib/Foley/").indexed, 1u);
    EXPECT_EQ(keys(), std::vector<std::string>{"Lib/Foley/a.wav"});
    NoopObserver noop;
    // The whole-volume scan indexes only Lib/b.wav; Lib/Foley/a.wav is skipped as already stored.
    EXPECT_EQ(scan_volume(*repo_, volume_, &probe_, {}, noop, cancel_)->indexed, 1u);
    EXPECT_EQ(keys(), (std::vector<std::string>{"Lib/Foley/a.wav", "Lib/b.wav"}));
}

class FileList : public Scanner {
protected:
    void SetUp() override {
        Scanner::SetUp();
        disk_a_ = dir_ / "media/A";
        disk_b_ = dir_ / "media/B";
        // A has a UUID and B has none.
        mounts_->mount("/");
        mounts_->mount(disk_a_.string(), "UUID-A", "Alpha");
        mounts_->mount(disk_b_.string(), std::nullopt, "Beta");
    }
    std::shared_ptr<corvane_platform::mounts::FakeMountSystem> mounts_ =
        std::make_shared<corvane_platform::mounts::FakeMountSystem>();
    // Declared after mounts_, so it is built from the fake created just above.
    corvane_platform::mounts::ScopedMountSystem scoped_{mounts_};
    fs::path disk_a_, disk_b_;
};

TEST_F(FileList, EachFileIsKeyedUnderItsOwnDisk) {
    write_bytes(disk_a_ / "x/one.wav", sound());
    write_bytes(disk_a_ / "two.wav", sound());
    write_bytes(disk_b_ / "y/three.wav", sound());
    // A volume row for UUID-A exists in advance, with the user's label and no mount.
    ASSERT_TRUE(repo_->upsert_volume(Volume{"UUID-A", "My Alpha", std::nullopt, false, 0}));
    NoopObserver noop;
    auto s = scan_files(*repo_, {disk_a_ / "x/one.wav", disk_a_ / "two.wav", disk_b_ / "y/three.wav", "rel.wav",
                                 disk_a_ / "notes.txt"},
                        &probe_, {}, noop, cancel_);
    ASSERT_TRUE(s) << s.error().display();
    // Three files are scanned and indexed, and one of the other two entries adds to the fourth
    // count.
    EXPECT_EQ(*s, (ScanStats{3, 3, 0, 1, 0, 0, 0}));
    EXPECT_EQ(keys("UUID-A"), (std::vector<std::string>{"two.wav", "x/one.wav"}));
    // B, lacking a UUID, is keyed as "fallback:" followed by its label.
    EXPECT_EQ(keys("fallback:Beta"), std::vector<std::string>{"y/three.wav"});
    const auto a = **repo_->get_volume("UUID-A");
    EXPECT_EQ(a.label, "My Alpha");  // the user's name for it stays
    EXPECT_EQ(a.mount_point, disk_a_.string());
    // Scanning sets the mount point and online state of the existing row while keeping its label.
    EXPECT_TRUE(a.is_online);
    EXPECT_EQ((**repo_->get_volume("fallback:Beta")).mount_point, disk_b_.string());
    // The UUID of each disk was asked once, the missing one three times.
    EXPECT_EQ(mounts_->uuid_lookups(), 4);
}

}  // namespace
}  // namespace quarn_core::scanner
