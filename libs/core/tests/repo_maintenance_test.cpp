// Index maintenance on a real catalogue and real temporary folders: the health report, the
// purges, missing files, relinking, duplicate groups and the back-fill rows and writes.
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_platform/fake_mounts.hpp"
#include "quarn_core/maintenance.hpp"
#include "test_support.hpp"

namespace quarn_core::testing {
namespace {

namespace fs = std::filesystem;
using maintenance::DupGroup;
using maintenance::IndexHealth;
using maintenance::MetaPatch;
using maintenance::MissingRow;
using maintenance::RelinkHit;
using Strs = std::vector<std::string>;

// Writes in binary mode so zero-filled content stays byte for byte, creating parent folders first.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Fixture over RepoTest; its helpers build rows, run SQL, read single values and name folders
// under the temporary dir_.
class Maintenance : public RepoTest {
protected:
    // A row whose absolute path is `root` + "/" + rel; `root` "" leaves the path empty.
    AssetFile row(const std::string& volume, const std::string& rel, const std::string& root, std::int64_t size = 10,
                  std::optional<std::string> description = std::nullopt) {
        AssetFile a = make_asset(volume, rel);
        // An empty root gives an empty path rather than "/rel".
        a.abs_path = root.empty() ? "" : root + "/" + rel;
        a.size_bytes = size;
        a.description = std::move(description);
        return a;
    }
    void add(const std::vector<AssetFile>& rows) { ASSERT_TRUE(repo_->upsert_assets(rows)); }
    // One call may carry several statements; a failure prints the error with the SQL.
    void exec(const std::string& sql) {
        auto r = repo_->with_connection([&](sqlite::Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
    }
    // A failed query is flagged and answers -1.
    std::int64_t scalar(const std::string& sql) {
        auto r = repo_->with_connection([&](sqlite::Connection& c) { return c.query_i64(sql); });
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : -1;
    }
    // Reads column 0 of the first row; no row and SQL NULL both read "<null>", and a failure reads
    // "<error ...>" with its message, so each shows in a comparison.
    std::string text(const std::string& sql) {
        auto r = repo_->with_connection([&](sqlite::Connection& c) -> Result<std::string> {
            auto st = c.prepare(sql);
            if (!st) return std::unexpected(st.error());
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more || st->is_null(0)) return std::string("<null>");
            return st->get_text(0);
        });
        return r ? *r : "<error " + r.error().display() + ">";
    }
    std::string root(const std::string& name) { return (dir_.path() / name).string(); }
};

// ---------------------------------------------------------------------------------------
// Health report

TEST_F(Maintenance, HealthOfAnEmptyCatalogue) {
    // 10 is the sample size; no volume and no online list scope the whole catalogue.
    auto h = repo_->health_check(10, std::nullopt, std::nullopt);
    ASSERT_TRUE(h) << h.error().display();
    nlohmann::ordered_json j = *h;
    // checked_ms is erased so the rest, dumped in key order, must match exactly.
    j.erase("checked_ms");
    EXPECT_EQ(j.dump(),
              R"({"total_assets":0,"offline_assets":0,"fts_orphans":0,"dup_path_groups":0,"dup_path_rows":0,)"
              R"("meta_missing":0,"dup_groups":0,"dup_rows":0,"offline_volumes":0,"sample_total":0,)"
              R"("sample_missing":0,"sample_empty_shell":0,"volumes":[]})");
}

TEST_F(Maintenance, HealthScopesAndVolumes) {
    // On and Q'uote exist on disk and Gone does not; the quote in Q'uote and in the id it's must
    // pass into paths and SQL intact.
    const std::string on = root("On"), quote = root("Q'uote"), gone = root("Gone");
    put(on + "/a.wav", "data");
    put(quote + "/q.wav", "data");
    add({row("A", "a.wav", on, 10, "Door"), row("A", "b.wav", on, 10), row("fallback:Field Recs", "g.wav", gone),
         row("fallback:Field Recs", "h.wav", gone), row("it's", "q.wav", quote, 11, "Q"),
         row("fallbackX", "x.wav", gone, 12, "X"), row("fallbackX", "y.wav", gone, 13, "Y")});

    // Without a list only volumes whose root exists are online: A and it's give 3 assets, the
    // other 4 are offline, and A's undescribed b.wav is the one meta_missing; a list replaces the
    // disk check, and a named volume counts its 2 rows with none offline.
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        OptionalList online;
        std::uint64_t total, offline, meta_missing;
    } cases[] = {
        {"roots on disk", std::nullopt, std::nullopt, 3, 4, 1},
        {"empty online list", std::nullopt, Strs{}, 0, 7, 0},
        {"online list", std::nullopt, Strs{"fallbackX", "it's"}, 3, 4, 0},
        {"volume wins", "fallback:Field Recs", Strs{}, 2, 0, 2},
        {"quoted id", "it's", std::nullopt, 1, 0, 0},
    };
    for (const auto& c : cases) {
        auto h = repo_->health_check(0, c.volume, c.online);
        ASSERT_TRUE(h) << c.name << ": " << h.error().display();
        EXPECT_EQ(h->total_assets, c.total) << c.name;
        EXPECT_EQ(h->offline_assets, c.offline) << c.name;
        EXPECT_EQ(h->meta_missing, c.meta_missing) << c.name;
        EXPECT_EQ(h->sample_total, 0u) << c.name;
        // The per-volume list always comes from the roots on disk, most assets first and
        // ties by id.
        ASSERT_EQ(h->volumes.size(), 4u) << c.name;
        // Ties at 2 assets go by id, and "fallback:Field Recs" precedes "fallbackX" because ':'
        // sorts before 'X'; that volume's label is the text after the colon.
        EXPECT_EQ(nlohmann::ordered_json(h->volumes).dump(),
                  R"([{"uuid":"A","label":"A","mount_point":")" + on +
                      R"(","online":true,"assets":2,"meta_missing":1},)"
                      R"({"uuid":"fallback:Field Recs","label":"Field Recs","mount_point":")" +
                      gone + R"(","online":false,"assets":2,"meta_missing":2},)"
                      R"({"uuid":"fallbackX","label":"fallbackX","mount_point":")" +
                      gone + R"(","online":false,"assets":2,"meta_missing":0},)"
                      R"({"uuid":"it's","label":"it's","mount_point":")" +
                      quote + R"(","online":true,"assets":1,"meta_missing":0}])")
            << c.name;
        // offline_volumes also comes from the disk check, whatever the scope.
        EXPECT_EQ(h->offline_volumes, 2u) << c.name;
    }
}

TEST_F(Maintenance, HealthCountsDuplicatesAndOrphans) {
    const std::string r = root("Lib");
    std::vector<AssetFile> rows{row("V", "a/x.wav", r), row("V", "b/x.wav", r), row("V", "c/x.wav", r),
                                row("V", "z0/e.wav", r, 0), row("V", "z1/e.wav", r, 0), row("V", "p1.wav", r),
                                row("V", "p2.wav", r), row("V", "p3.wav", r)};
    // Rows 5 to 7, p1 to p3, share one absolute path.
    for (int i = 5; i < 8; ++i) rows[i].abs_path = r + "/same.wav";
    add(rows);
    exec("DELETE FROM assets WHERE rel_path = 'p3.wav'");  // leaves its full-text rows behind
    // The root must exist for V to be online; otherwise its rows would count as offline and not in
    // total_assets.
    fs::create_directories(r);
    auto h = repo_->health_check(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(h) << h.error().display();
    // Eight rows less the deleted p3.
    EXPECT_EQ(h->total_assets, 7u);
    // p3's full-text rows are the one orphan.
    EXPECT_EQ(h->fts_orphans, 1u);
    EXPECT_EQ(h->dup_path_groups, 1u);
    // p1 and p2 form one group of two, and dup_path_rows counts the one row beyond the first.
    EXPECT_EQ(h->dup_path_rows, 1u);
    // x.wav three times; e.wav of size 0 never counts; p1/p2 differ in name.
    EXPECT_EQ(h->dup_groups, 1u);
    EXPECT_EQ(h->dup_rows, 3u);
}

TEST_F(Maintenance, HealthSamplesFilesOnDisk) {
    const std::string r = root("Lib");
    put(r + "/empty.wav", "");
    // 8192 zero bytes followed by a little data, beside an empty file and a small RIFF file.
    put(r + "/shell.wav", std::string(8192, '\0') + "data");
    put(r + "/ok.wav", "RIFF");
    add({row("V", "empty.wav", r), row("V", "shell.wav", r), row("V", "ok.wav", r), row("V", "deleted.wav", r),
         row("W", "elsewhere.wav", root("Other"))});
    // The scope is V, so W's row is never sampled; with 100 allowed, each of V's 4 rows is sampled
    // once.
    auto h = repo_->health_check(100, "V", std::nullopt);
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->sample_total, 4u);  // each row of the scope once
    // deleted.wav is the missing one; of the other three, one counts as an empty shell.
    EXPECT_EQ(h->sample_missing, 1u);
    EXPECT_EQ(h->sample_empty_shell, 1u);
    auto two = repo_->health_check(2, "V", std::nullopt);
    ASSERT_TRUE(two);
    // The sample size caps the count at 2.
    EXPECT_EQ(two->sample_total, 2u);
}

// A disk's empty mount-point folder stays after it is unplugged; the disk is then offline
// for the health report and the missing-file search alike, while a volume registered on a
// folder stays online as long as its folder exists.
TEST_F(Maintenance, AnUnpluggedDiskIsOfflineAFolderVolumeIsNot) {
    auto mounts = std::make_shared<corvane_platform::mounts::FakeMountSystem>();
    corvane_platform::mounts::ScopedMountSystem scoped(mounts);
    mounts->mount("/");
    const std::string disk = root("media/Disk"), lib = root("Lib");
    const std::string uuid = "0f3c2a9e-7d41-4b8e-9a52-3c1d5e6f7a80";
    // The disk is mounted with a uuid and label, and its rows use that uuid as volume id.
    mounts->mount(disk, uuid, "Disk");
    put(disk + "/a.wav", "1");
    put(disk + "/b.wav", "1");
    put(lib + "/c.wav", "1");
    add({row(uuid, "a.wav", disk), row(uuid, "b.wav", disk), row("Lib", "c.wav", lib), row("Lib", "gone.wav", lib)});

    auto online_of = [](const IndexHealth& h) {
        std::map<std::string, bool> out;
        for (const auto& v : h.volumes) out[v.uuid] = v.online;
        return out;
    };
    auto mounted = repo_->health_check(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(mounted) << mounted.error().display();
    EXPECT_EQ(mounted->offline_assets, 0u);
    EXPECT_EQ(online_of(*mounted), (std::map<std::string, bool>{{uuid, true}, {"Lib", true}}));

    // The mount folder stays after unmounting and is then emptied, yet the disk must still count
    // as offline.
    mounts->unmount(disk);
    fs::remove(disk + "/a.wav");
    fs::remove(disk + "/b.wav");
    auto unplugged = repo_->health_check(0, std::nullopt, std::nullopt);
    ASSERT_TRUE(unplugged) << unplugged.error().display();
    // Only Lib's two rows count in total, and the disk's two are offline.
    EXPECT_EQ(unplugged->total_assets, 2u);
    EXPECT_EQ(unplugged->offline_assets, 2u);
    EXPECT_EQ(unplugged->offline_volumes, 1u);
    EXPECT_EQ(online_of(*unplugged), (std::map<std::string, bool>{{uuid, false}, {"Lib", true}}));

    auto rows = repo_->find_missing(100, std::nullopt, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().display();
    // The disk's rows report online false while Lib's gone.wav reports true, and the present c.wav
    // is not listed.
    EXPECT_THAT(*rows, ::testing::UnorderedElementsAre(
                           MissingRow{uuid, "a.wav", disk + "/a.wav", "a.wav", 10, std::nullopt, false, false},
                           MissingRow{uuid, "b.wav", disk + "/b.wav", "b.wav", 10, std::nullopt, false, false},
                           MissingRow{"Lib", "gone.wav", lib + "/gone.wav", "gone.wav", 10, std::nullopt, true, false}));
}

TEST_F(Maintenance, VolumeRootsOnlyFromConsistentRows) {
    const std::string r = root("Lib");
    auto relinked = row("V", "a.wav", r);
    relinked.abs_path = r + "/moved/renamed.wav";  // would make this file the volume's root
    auto prefix = row("P", "a.wav", r);
    prefix.abs_path = r + "/xa.wav";  // ends with the relative path, but not after a "/"
    // S's row takes make_asset's path first, then one equal to "/" plus its rel path.
    add({relinked, prefix, row("V", "b/c.wav", r), make_asset("S", "Users/a/b.wav")});
    exec("UPDATE assets SET abs_path = '/Users/a/b.wav' WHERE volume_uuid = 'S'");
    auto roots = repo_->volume_roots();
    ASSERT_TRUE(roots) << roots.error().display();
    // S's root is "/", its path less its rel path; V's comes from b/c.wav; P, whose only row fails
    // the "/" check, has none.
    EXPECT_EQ(*roots, (std::map<std::string, std::string>{{"S", "/"}, {"V", r}}));
}

// ---------------------------------------------------------------------------------------
// Purges

TEST_F(Maintenance, PurgeOrphansAnswersTheLargerCount) {
    add({row("V", "a.wav", "/m"), row("V", "b.wav", "/m"), row("V", "c.wav", "/m")});
    auto none = repo_->purge_fts_orphans();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    exec("DELETE FROM assets WHERE rel_path IN ('a.wav', 'b.wav');"
         "DELETE FROM assets_fts_zh WHERE rowid = (SELECT MIN(rowid) FROM assets_fts_zh)");
    auto purged = repo_->purge_fts_orphans();
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 2u);  // two English rows, one Chinese row: not their sum
    // Both tables end with c's row alone; the purge answered max(2, 1) = 2.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets_fts"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets_fts_zh"), 1);
}

TEST_F(Maintenance, PurgeDuplicatePathsKeepsTheOldestRowInScope) {
    auto at = [&](std::string volume, std::string rel, std::string abs) {
        auto a = row(std::move(volume), std::move(rel), "/m");
        a.abs_path = std::move(abs);
        return a;
    };
    add({at("V", "1.wav", "/m/same.wav"), at("V", "2.wav", "/m/same.wav"), at("V", "3.wav", "/m/same.wav"),
         at("V", "once.wav", "/m/once.wav"), at("V", "e1.wav", ""), at("V", "e2.wav", ""),
         at("W", "x.wav", "/m/cross.wav"), at("V", "x.wav", "/m/cross.wav")});
    // e1 and e2 have NULL paths, which never form a group.
    exec("UPDATE assets SET abs_path = NULL WHERE rel_path IN ('e1.wav', 'e2.wav')");

    // Cases run in order on one catalogue: the empty list deletes nothing; W alone holds
    // /m/cross.wav once; V ignores the list and deletes 2.wav and 3.wav, keeping 1.wav; the whole
    // catalogue then finds only the cross-volume pair and deletes V:x.wav, written after W:x.wav.
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        OptionalList online;
        std::uint64_t deleted;
    } cases[] = {
        {"empty online list", std::nullopt, Strs{}, 0},
        {"one volume holds each path once", "W", std::nullopt, 0},
        {"volume V", "V", Strs{"W"}, 2},
        {"whole catalogue", std::nullopt, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        auto n = repo_->purge_duplicate_paths(c.volume, c.online);
        ASSERT_TRUE(n) << c.name << ": " << n.error().display();
        EXPECT_EQ(*n, c.deleted) << c.name;
    }
    // Five rows remain in rowid order, and each full-text table keeps exactly their five rows.
    EXPECT_EQ(text("SELECT group_concat(volume_uuid || ':' || rel_path, ' ') FROM (SELECT * FROM assets ORDER BY "
                   "rowid)"),
              "V:1.wav V:once.wav V:e1.wav V:e2.wav W:x.wav");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets_fts"), 5);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets_fts_zh"), 5);
}

TEST_F(Maintenance, PruneAndPurgeVolumes) {
    add({row("V", "a.wav", "/m"), row("V", "b.wav", "/m"), row("W", "c.wav", "/n")});
    ASSERT_TRUE(repo_->upsert_volume(Volume{"V", "V", std::nullopt, false, 1}));
    ASSERT_TRUE(repo_->upsert_volume(Volume{"E", "Empty", std::nullopt, false, 1}));
    // Import roots on E and V, to be removed with their volumes.
    ASSERT_TRUE(repo_->upsert_import_root("E", "x", "x"));
    ASSERT_TRUE(repo_->upsert_import_root("V", "y", "y"));

    // An empty key list deletes nothing.
    EXPECT_EQ(repo_->prune_assets({}).value(), 0u);
    // The repeated key and the unknown key add nothing, so 1 row goes.
    EXPECT_EQ(repo_->prune_assets({{"V", "a.wav"}, {"V", "gone.wav"}, {"V", "a.wav"}}).value(), 1u);
    // Full-text rows go with the asset row.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets_fts"), 2);

    EXPECT_EQ(repo_->purge_volumes({}).value(), 0u);
    // E, V and the unknown id answer 1; afterwards no volume row or import root is left, and V's
    // b.wav is gone with its full-text rows.
    EXPECT_EQ(repo_->purge_volumes({"E", "V", "nowhere"}).value(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM volumes"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM import_roots"), 0);
    EXPECT_EQ(text("SELECT group_concat(rel_path) FROM assets"), "c.wav");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets_fts_zh"), 1);
}

// ---------------------------------------------------------------------------------------
// Missing files

TEST_F(Maintenance, FindMissingProposesTwinsBelowTheRoot) {
    const std::string r = root("Lib");
    put(r + "/present.wav", "1");
    // nowfolder.wav now exists as a folder, and the search does not report it as missing.
    put(r + "/nowfolder.wav/inside", "1");
    put(r + "/moved/Rain.wav", "1234567890");
    put(r + "/moved/later/Rain.wav", "1234567890");  // visited last
    put(r + "/moved/rain-case/RAIN2.wav", "1234567890");
    put(r + "/moved/Wind.wav", "12345");  // another size
    // mk sets file_name explicitly, the name the twin search compares.
    auto mk = [&](std::string rel, std::string name) {
        auto a = row("V", std::move(rel), r);
        a.file_name = std::move(name);
        return a;
    };
    add({mk("present.wav", "present.wav"), mk("nowfolder.wav", "nowfolder.wav"), mk("old/Rain.wav", "Rain.wav"),
         mk("old2/Rain.wav", "Rain.wav"), mk("rain2.wav", "rain2.wav"), mk("Wind.wav", "Wind.wav"),
         row("Off", "here.wav", root("Unmounted"))});
    // This file lies in a sibling folder whose name merely starts with the Unmounted root's name,
    // so it is outside that root.
    put(root("Unmounted") + "-not-the-root/here.wav", "x");

    auto rows = repo_->find_missing(100, std::nullopt, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().display();
    // Both Rain.wav rows get one twin, the one visited last, of the two files with their name and
    // size.
    const std::string twin = r + "/moved/later/Rain.wav";
    auto missing = [&](std::string vol, std::string rel, std::optional<std::string> candidate, bool online) {
        const std::string base = vol == "V" ? r : root("Unmounted");
        const std::string name = rel.substr(rel.rfind('/') + 1);
        return MissingRow{vol, rel, base + "/" + rel, name, 10, std::move(candidate), online, false};
    };
    // rain2.wav differs from RAIN2.wav in case and Wind.wav from its file in size, so neither gets
    // a candidate; Off's root does not exist, so its row is offline with none.
    EXPECT_THAT(*rows, ::testing::UnorderedElementsAre(missing("V", "old/Rain.wav", twin, true),
                                                        missing("V", "old2/Rain.wav", twin, true),
                                                        missing("V", "rain2.wav", std::nullopt, true),
                                                        missing("V", "Wind.wav", std::nullopt, true),
                                                        missing("Off", "here.wav", std::nullopt, false)));

    // A limit of 0 answers nothing.
    EXPECT_TRUE(repo_->find_missing(0, std::nullopt, std::nullopt).value().empty());
    // An empty online list excludes everything, but the named volume Off overrides it.
    EXPECT_TRUE(repo_->find_missing(100, std::nullopt, Strs{}).value().empty());
    EXPECT_EQ(repo_->find_missing(100, "Off", Strs{}).value().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Relinking

TEST_F(Maintenance, RelinkScanProposesMovedFiles) {
    const std::string r = root("Lib"), scan = root("Scan");
    put(r + "/home.wav", "1234567890");
    put(scan + "/found/Rain.wav", "1234567890");
    put(scan + "/found/other/Wind.wav", "123");
    auto here = row("V", "home.wav", r);
    add({row("V", "a/Rain.wav", r), row("V", "b/Rain.wav", r), row("V", "rain.wav", r), row("V", "Wind.wav", r),
         here});
    // b/Rain.wav is pointed at the very file the scan will find.
    exec("UPDATE assets SET abs_path = '" + scan + "/found/Rain.wav' WHERE rel_path = 'b/Rain.wav'");
    put(scan + "/found/home.wav", "1234567890");
    // home-here is a folder holding x, not a file named home.wav.
    put(scan + "/home-here/x", "");

    // No keys, or an unknown key, give no hits.
    EXPECT_TRUE(repo_->relink_scan(scan, {}).value().empty());
    EXPECT_TRUE(repo_->relink_scan(scan, {{"V", "nope.wav"}}).value().empty());
    auto hits = repo_->relink_scan(scan, {{"V", "a/Rain.wav"}, {"V", "b/Rain.wav"}, {"V", "rain.wav"},
                                          {"V", "Wind.wav"}, {"V", "a/Rain.wav"}, {"V", "home.wav"}});
    ASSERT_TRUE(hits) << hits.error().display();
    // Each hit carries the key, the row's file name, its current path and the found path.
    const RelinkHit rain{"V", "a/Rain.wav", "Rain.wav", r + "/a/Rain.wav", scan + "/found/Rain.wav"};
    // b/Rain.wav already points at the found file; rain.wav differs in case, Wind.wav in
    // size; a present file still gets a proposal.
    EXPECT_EQ(*hits, (std::vector<RelinkHit>{
                         rain, rain, {"V", "home.wav", "home.wav", r + "/home.wav", scan + "/found/home.wav"}}));
    // A scan folder that does not exist answers empty, not an error.
    EXPECT_TRUE(repo_->relink_scan(root("NoSuchFolder"), {{"V", "a/Rain.wav"}}).value().empty());
}

TEST_F(Maintenance, RelinkBelowTheMountPointOnly) {
    add({row("V", "old/a.wav", "/m/Sfx", 10, "Heavy door"), row("V", "taken.wav", "/m/Sfx"),
         row("N", "n.wav", "/x")});
    // V is mounted at /m/Sfx; N has no mount point.
    ASSERT_TRUE(repo_->upsert_volume(Volume{"V", "Sfx", fs::path("/m/Sfx"), true, 1}));
    ASSERT_TRUE(repo_->upsert_volume(Volume{"N", "No mount", std::nullopt, false, 1}));
    const std::int64_t rowid = scalar("SELECT rowid FROM assets WHERE rel_path = 'old/a.wav'");

    struct Refused {
        const char* path;
    } refused[] = {{"/m/Sfx2/a.wav"}, {"/elsewhere/a.wav"}, {"/m/Sfx"}, {"/m/Sfx/../x/a.wav"}, {"/m/Sfx/./a.wav"}};
    for (const auto& c : refused) {
        auto r = repo_->relink_asset("V", "old/a.wav", c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().display(), std::string("无法重新链接：") + c.path + " 不在卷的挂载点之下");
    }
    // The row keeps its old path after every refusal.
    EXPECT_EQ(text("SELECT abs_path FROM assets WHERE rowid = " + std::to_string(rowid)), "/m/Sfx/old/a.wav");

    // An unknown key succeeds with false.
    EXPECT_FALSE(repo_->relink_asset("V", "gone.wav", "/m/Sfx/x.wav").value());
    auto clash = repo_->relink_asset("V", "old/a.wav", "/m/Sfx/taken.wav");
    ASSERT_FALSE(clash);
    // taken.wav already holds the key the new rel_path would take, so the UNIQUE constraint fails.
    EXPECT_THAT(clash.error().display(), ::testing::StartsWith("database error: UNIQUE constraint failed"));

    // The new rel_path is the path below the mount point, new/a.wav; file_name follows it, while
    // rowid and description stay.
    ASSERT_TRUE(repo_->relink_asset("V", "old/a.wav", "/m/Sfx/new/a.wav").value());
    EXPECT_EQ(text("SELECT rel_path || ' ' || abs_path || ' ' || file_name || ' ' || description FROM assets WHERE "
                   "rowid = " + std::to_string(rowid)),
              "new/a.wav /m/Sfx/new/a.wav a.wav Heavy door");
    // Search finds the row by its description under the new key, so the full-text rows follow the
    // rekey.
    auto found = repo_->search("heavy door", 10, 0);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].id.rel_path, "new/a.wav");

    // A volume without a mount point keeps its key and takes the new path as given.
    ASSERT_TRUE(repo_->relink_asset("N", "n.wav", "/anywhere/n.wav").value());
    EXPECT_EQ(text("SELECT rel_path || ' ' || abs_path FROM assets WHERE volume_uuid = 'N'"), "n.wav /anywhere/n.wav");
}

// ---------------------------------------------------------------------------------------
// Duplicate groups

TEST_F(Maintenance, DuplicateGroupsLargestSavingFirst) {
    auto dup = [&](std::string volume, std::string rel, std::string name, std::int64_t size, std::string abs) {
        auto a = row(std::move(volume), std::move(rel), "/m", size);
        a.file_name = std::move(name);
        a.abs_path = std::move(abs);
        return a;
    };
    add({dup("V", "1", "Big.wav", 1000, "/m/b1"), dup("V", "2", "Big.wav", 1000, "/m/b0"),
         dup("V", "3", "Three.wav", 400, "/m/t2"), dup("V", "4", "Three.wav", 400, "/m/t1"),
         dup("V", "5", "Three.wav", 400, "/m/t3"), dup("V", "6", "Empty.wav", 900, "/m/e1"),
         dup("V", "7", "Empty.wav", 900, "/m/e2"), dup("V", "8", "Empty.wav", 900, ""),
         dup("V", "9", "Lone.wav", 5000, "/m/l1"), dup("V", "10", "Lone.wav", 5000, ""),
         dup("V", "11", "Null.wav", 3000, "/m/n1"), dup("V", "12", "Null.wav", 3000, "/m/n2"),
         dup("V", "13", "Zero.wav", 0, "/m/z1"), dup("V", "14", "Zero.wav", 0, "/m/z2"),
         dup("V", "15", "Rain.wav", 700, "/m/r1"), dup("V", "16", "rain.wav", 700, "/m/r2"),
         dup("W", "1", "Cross.wav", 100, "/w/c"), dup("V", "17", "Cross.wav", 100, "/m/c")});
    // Null.wav's second row loses its path; Big's rel 2 gains a duration and a description.
    exec("UPDATE assets SET abs_path = NULL WHERE volume_uuid = 'V' AND rel_path = '12';"
         "UPDATE assets SET duration_sec = 1.5, description = 'Boom' WHERE volume_uuid = 'V' AND rel_path = '2'");

    auto all = repo_->duplicate_groups(10, std::nullopt, std::nullopt);
    ASSERT_TRUE(all) << all.error().display();
    // Lone and Null, each with one row that has a path, form no group, nor do Zero of size 0 or
    // Rain/rain, which differ in case; Empty keeps its pathless third member; reclaim_bytes is
    // size times members less one: 1000×1, 900×2, 400×2, 100×1; members run by absolute path, the
    // empty one first.
    EXPECT_EQ(nlohmann::ordered_json(*all).dump(),
              R"([{"file_name":"Big.wav","size_bytes":1000,"reclaim_bytes":1000,"members":[)"
              R"({"volume_uuid":"V","rel_path":"2","abs_path":"/m/b0","file_name":"Big.wav","size_bytes":1000,)"
              R"("duration_sec":1.5,"description":"Boom"},)"
              R"({"volume_uuid":"V","rel_path":"1","abs_path":"/m/b1","file_name":"Big.wav","size_bytes":1000,)"
              R"("duration_sec":null,"description":null}]},)"
              R"({"file_name":"Empty.wav","size_bytes":900,"reclaim_bytes":1800,"members":[)"
              R"({"volume_uuid":"V","rel_path":"8","abs_path":"","file_name":"Empty.wav","size_bytes":900,)"
              R"("duration_sec":null,"description":null},)"
              R"({"volume_uuid":"V","rel_path":"6","abs_path":"/m/e1","file_name":"Empty.wav","size_bytes":900,)"
              R"("duration_sec":null,"description":null},)"
              R"({"volume_uuid":"V","rel_path":"7","abs_path":"/m/e2","file_name":"Empty.wav","size_bytes":900,)"
              R"("duration_sec":null,"description":null}]},)"
              R"({"file_name":"Three.wav","size_bytes":400,"reclaim_bytes":800,"members":[)"
              R"({"volume_uuid":"V","rel_path":"4","abs_path":"/m/t1","file_name":"Three.wav","size_bytes":400,)"
              R"("duration_sec":null,"description":null},)"
              R"({"volume_uuid":"V","rel_path":"3","abs_path":"/m/t2","file_name":"Three.wav","size_bytes":400,)"
              R"("duration_sec":null,"description":null},)"
              R"({"volume_uuid":"V","rel_path":"5","abs_path":"/m/t3","file_name":"Three.wav","size_bytes":400,)"
              R"("duration_sec":null,"description":null}]},)"
              R"({"file_name":"Cross.wav","size_bytes":100,"reclaim_bytes":100,"members":[)"
              R"({"volume_uuid":"V","rel_path":"17","abs_path":"/m/c","file_name":"Cross.wav","size_bytes":100,)"
              R"("duration_sec":null,"description":null},)"
              R"({"volume_uuid":"W","rel_path":"1","abs_path":"/w/c","file_name":"Cross.wav","size_bytes":100,)"
              R"("duration_sec":null,"description":null}]}])");

    // A limit of 0 gives none; volume V overrides list W and loses Cross; W alone holds one Cross
    // row, so no group.
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::optional<std::string> volume;
        OptionalList online;
        std::vector<std::string> names;
    } cases[] = {
        {"limit 0", 0, std::nullopt, std::nullopt, {}},
        {"limit 1", 1, std::nullopt, std::nullopt, {"Big.wav"}},
        {"empty online list", 10, std::nullopt, Strs{}, {}},
        {"volume wins", 10, "V", Strs{"W"}, {"Big.wav", "Empty.wav", "Three.wav"}},
        {"online W", 10, std::nullopt, Strs{"W"}, {}},
    };
    for (const auto& c : cases) {
        auto groups = repo_->duplicate_groups(c.limit, c.volume, c.online);
        ASSERT_TRUE(groups) << c.name;
        std::vector<std::string> names;
        for (const DupGroup& g : *groups) names.push_back(g.file_name);
        EXPECT_EQ(names, c.names) << c.name;
    }
}

TEST_F(Maintenance, DuplicateMembersOfOneAbsolutePathStandInVolumeThenPathOrder) {
    // Rows relinked to one file, written in an order that is neither the volumes' nor the paths'.
    const std::string same = "/m/same/door.wav";
    AssetFile w = row("W", "a/door.wav", "/m"), vb = row("V", "b/door.wav", "/m"), va = row("V", "a/door.wav", "/m"),
              vc = row("V", "c/door.wav", "/m");
    w.abs_path = vb.abs_path = va.abs_path = same;
    vc.abs_path = "/m/a/door.wav";
    add({w, vb, va, vc});
    // V:c/door.wav comes first because /m/a/door.wav sorts before /m/same/door.wav; the three
    // sharing that path then run volume, then rel path.
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        OptionalList online;
        std::vector<std::string> members;
    } cases[] = {
        {"whole catalogue", std::nullopt, std::nullopt, {"V:c/door.wav", "V:a/door.wav", "V:b/door.wav", "W:a/door.wav"}},
        {"online list", std::nullopt, Strs{"W", "V"}, {"V:c/door.wav", "V:a/door.wav", "V:b/door.wav", "W:a/door.wav"}},
        {"one volume", "V", std::nullopt, {"V:c/door.wav", "V:a/door.wav", "V:b/door.wav"}},
    };
    for (const auto& c : cases) {
        auto groups = repo_->duplicate_groups(10, c.volume, c.online);
        ASSERT_TRUE(groups) << c.name << ": " << groups.error().display();
        ASSERT_EQ(groups->size(), 1u) << c.name;
        std::vector<std::string> members;
        for (const auto& m : groups->front().members) members.push_back(m.volume_uuid + ":" + m.rel_path);
        EXPECT_EQ(members, c.members) << c.name;
    }
}

TEST_F(Maintenance, DuplicatesOfAScopeAreTheSameHoweverLargeTheCatalogueAroundIt) {
    // Groups on two volumes, three of them with the same saving (100 bytes) so that their
    // order rests on the database alone, and a group with a row whose path is empty.
    auto dup = [&](std::string volume, std::string rel, std::string name, std::int64_t size) {
        AssetFile a = row(std::move(volume), std::move(rel), "/m", size);
        a.file_name = std::move(name);
        return a;
    };
    std::vector<AssetFile> rows{dup("V", "1", "Tie b.wav", 100),  dup("W", "2", "Tie b.wav", 100),
                                dup("W", "3", "Tie a.wav", 100),  dup("V", "4", "Tie a.wav", 100),
                                dup("V", "5", "Tie c.wav", 50),   dup("V", "6", "Tie c.wav", 50),
                                dup("W", "7", "Tie c.wav", 50),   dup("V", "8", "Big.wav", 900),
                                dup("V", "9", "Big.wav", 900),    dup("W", "10", "Big.wav", 900),
                                dup("W", "11", "Solo.wav", 70),   dup("V", "12", "Empty.wav", 30),
                                dup("V", "13", "Empty.wav", 30),  dup("V", "14", "Empty.wav", 30)};
    // Empty's last row gets an empty path.
    rows.back().abs_path = "";
    add(rows);
    struct Scope {
        const char* name;
        std::optional<std::string> volume;
        OptionalList online;
    } scopes[] = {{"volume V", "V", std::nullopt},
                  {"online V", std::nullopt, Strs{"V"}},
                  {"online W and V", std::nullopt, Strs{"W", "V", "W"}},
                  {"online W", std::nullopt, Strs{"W"}}};
    // Each scope gives its groups up to 10, its first 2 and its health counts as one string, so
    // every answer compares at once.
    auto answers = [&] {
        std::vector<std::string> out;
        for (const Scope& s : scopes) {
            auto groups = repo_->duplicate_groups(10, s.volume, s.online);
            auto first = repo_->duplicate_groups(2, s.volume, s.online);
            auto h = repo_->health_check(0, s.volume, s.online);
            EXPECT_TRUE(groups && first && h) << s.name;
            if (!groups || !first || !h) return out;
            out.push_back(fmt::format("{}: {} / {} / {} {} {} {} {}", s.name, nlohmann::ordered_json(*groups).dump(),
                                      nlohmann::ordered_json(*first).dump(), h->total_assets, h->dup_groups,
                                      h->dup_rows, h->dup_path_groups, h->meta_missing));
        }
        return out;
    };
    // Alone, each scope is a large share of the catalogue, read in one pass; then a volume
    // many times their size, of names of its own, stands beside them and they are sought.
    const std::vector<std::string> alone = answers();
    std::vector<AssetFile> large;
    // X gets 14 times kDupCountsSeekShare rows, each with its own name, so it adds no group.
    const auto n = static_cast<std::int64_t>(rows.size()) * SqliteRepository::kDupCountsSeekShare;
    for (std::int64_t i = 0; i < n; ++i) large.push_back(dup("X", std::to_string(i), "x" + std::to_string(i), 100));
    add(large);
    EXPECT_EQ(answers(), alone);
    // The same before the name and size index is made (an older catalogue's first minutes),
    // with the large volume and without it.
    exec("DROP INDEX idx_assets_name_size");
    EXPECT_EQ(answers(), alone);
    // Without the index and without X, the answers must still match.
    exec("DELETE FROM assets WHERE volume_uuid = 'X'");
    EXPECT_EQ(answers(), alone);
    ASSERT_EQ(alone.size(), 4u);
    // The W and V scope holds all three groups tied at 100 bytes.
    for (const char* tie : {"Tie a.wav", "Tie b.wav", "Tie c.wav"})
        EXPECT_NE(alone[2].find(tie), std::string::npos) << alone[2];
}

// ---------------------------------------------------------------------------------------
// Metadata back-fill rows and writes

TEST_F(Maintenance, MetaTargetsSelectBlankDescriptionsWithAPath) {
    add({row("V", "null.wav", "/m"), row("V", "spaces.wav", "/m", 10, "   "), row("V", "tab.wav", "/m", 10, "\t"),
         row("V", "done.wav", "/m", 10, "Door"), row("V", "nopath.wav", ""), row("V", "nullpath.wav", "/m"),
         row("W", "w.wav", "/w")});
    // nullpath.wav's path becomes NULL, beside nopath.wav's empty one.
    exec("UPDATE assets SET abs_path = NULL WHERE rel_path = 'nullpath.wav'");
    auto names = [&](std::uint64_t limit, std::optional<std::string> volume, OptionalList online) {
        std::vector<std::string> out;
        const auto targets = repo_->meta_targets(limit, volume, online).value();
        for (const auto& t : targets) out.push_back(t.key.rel_path);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Blank means NULL or spaces: tab.wav's "\t" is not selected, nor are rows with an empty or
    // NULL path; a limit of 0 means no limit here.
    EXPECT_EQ(names(0, std::nullopt, std::nullopt), (Strs{"null.wav", "spaces.wav", "w.wav"}));
    // The named volume overrides the empty list.
    EXPECT_EQ(names(0, "V", Strs{}), (Strs{"null.wav", "spaces.wav"}));
    EXPECT_EQ(names(1, "V", std::nullopt).size(), 1u);
    EXPECT_TRUE(names(0, std::nullopt, Strs{}).empty());
    auto t = repo_->meta_targets(0, "W", std::nullopt).value();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].abs_path, "/w/w.wav");
    // A target carries the row's absolute path and rowid.
    EXPECT_EQ(t[0].rowid, scalar("SELECT rowid FROM assets WHERE volume_uuid = 'W'"));
}

TEST_F(Maintenance, ApplyMetaPatchKeepsFullTextRowsInStep) {
    auto a = row("V", "a.wav", "/m", 10, "   ");
    a.cat_id = "DOORWood";
    a.has_bwf = true;
    auto b = row("V", "b.wav", "/m", 10, "Written by hand");
    add({a, b});
    const std::string fts = "SELECT description || '|' || category || '|' || cat_id FROM assets_fts WHERE rowid = ";
    const std::string ra = std::to_string(scalar("SELECT rowid FROM assets WHERE rel_path = 'a.wav'"));
    const std::string rb = std::to_string(scalar("SELECT rowid FROM assets WHERE rel_path = 'b.wav'"));

    // Only a category: written in the row and both full-text rows; the CatID, the empty
    // description and the flag the patch does not carry stay.
    MetaPatch cat_only;
    cat_only.category = "门 Doors";
    // A patch holding only a category answers true when the row exists.
    ASSERT_TRUE(repo_->apply_meta_patch({"V", "a.wav"}, cat_only).value());
    EXPECT_EQ(text("SELECT description || '|' || category || '|' || cat_id || '|' || has_bwf || '|' || "
                   "COALESCE(meta_keywords, 'null') FROM assets WHERE rowid = " + ra),
              "   |门 Doors|DOORWood|1|null");
    EXPECT_EQ(text(fts + ra), "   |门 Doors|DOORWood");
    EXPECT_EQ(text("SELECT zh_cat FROM assets_fts_zh WHERE rowid = " + ra), "门 Doors");
    // a's description is still blank, so it remains a target.
    EXPECT_EQ(repo_->meta_targets(0, std::nullopt, std::nullopt).value().size(), 1u);

    // The description replaces a's blank one, the unset category keeps "门 Doors", CatID and
    // keywords are written, and has_bwf becomes 0.
    MetaPatch full{"Door slam", std::nullopt, "DOORMetl", "", false, false};
    ASSERT_TRUE(repo_->apply_meta_patch({"V", "a.wav"}, full).value());
    EXPECT_EQ(text("SELECT description || '|' || cat_id || '|' || has_bwf || '|' || meta_keywords FROM assets WHERE "
                   "rowid = " + ra),
              "Door slam|DOORMetl|0|");
    EXPECT_EQ(text(fts + ra), "Door slam|门 Doors|DOORMetl");

    // A re-read of the file fills only a blank description.
    MetaPatch reread{"From the file", "Foley", std::nullopt, "kw", true, true};
    // b's hand-written description stays, while category, has_bwf and keywords take the patch's
    // values.
    ASSERT_TRUE(repo_->apply_meta_patch({"V", "b.wav"}, reread).value());
    EXPECT_EQ(text("SELECT description || '|' || category || '|' || has_bwf || '|' || meta_keywords FROM assets WHERE "
                   "rowid = " + rb),
              "Written by hand|Foley|1|kw");
    EXPECT_EQ(text("SELECT description FROM assets_fts WHERE rowid = " + rb), "Written by hand");
    // Once b's description is blank, the same patch fills it in the row and the full-text row.
    exec("UPDATE assets SET description = '  ' WHERE rowid = " + rb);
    ASSERT_TRUE(repo_->apply_meta_patch({"V", "b.wav"}, reread).value());
    EXPECT_EQ(text("SELECT description FROM assets WHERE rowid = " + rb), "From the file");
    EXPECT_EQ(text("SELECT description FROM assets_fts WHERE rowid = " + rb), "From the file");

    // A row deleted before its write.
    EXPECT_FALSE(repo_->apply_meta_patch({"V", "gone.wav"}, full).value());
}

TEST_F(Maintenance, ExtraMetaTargetsPageByRowId) {
    add({row("V", "1.wav", "/m"), row("V", "2.wav", "/m"), row("V", "3.wav", ""), row("V", "4.wav", "/m"),
         row("V", "5.wav", "/m")});
    // An empty keywords value, unlike NULL, takes 4.wav out; 3.wav has no path.
    exec("UPDATE assets SET meta_keywords = '' WHERE rel_path = '4.wav'");
    auto page = [&](std::int64_t after, std::uint64_t limit) {
        std::vector<std::int64_t> ids;
        const auto targets = repo_->extra_meta_targets(after, limit).value();
        for (const auto& t : targets) ids.push_back(t.rowid);
        return ids;
    };
    // Rows 1, 2 and 5 are the targets, and a limit of 0 means no limit.
    EXPECT_EQ(page(0, 0), (std::vector<std::int64_t>{1, 2, 5}));
    EXPECT_EQ(page(0, 2), (std::vector<std::int64_t>{1, 2}));
    // After rowid 2, only 5 is left.
    EXPECT_EQ(page(2, 2), (std::vector<std::int64_t>{5}));
    // After the last rowid, nothing.
    EXPECT_TRUE(page(5, 0).empty());
}

}  // namespace
}  // namespace quarn_core::testing
