/*
 * Tests the volume-row helpers against the repository that ScanFixture provides. It covers looking
 * up a volume by mount point, claiming a disk's identity during a scan, recording import roots,
 * turning disk paths into folders relative to the disk root, and two commands called through the
 * harness. The fixture's helpers write volumes and assets straight into the repository, and the
 * functions under test then read them back. Steps inside a test depend on their order, since each
 * one sees the rows that earlier steps wrote.
 */
#include "corvane_desktop/volume_rows.hpp"

#include <gtest/gtest.h>

#include "scan_fixture.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;
using quarn_core::Volume;
using quarn_core::volume::VolumeIdentity;

class VolumeRows : public ScanFixture {
protected:
    // Every added volume is online with last_seen_ms of 1, so a refresh shows up as last_seen_ms
    // growing past 1. A failing ASSERT here returns only from this helper.
    void add(std::string id, std::string label, std::optional<std::string> mount) {
        ASSERT_TRUE(repo().upsert_volume(Volume{std::move(id), std::move(label), std::move(mount), true, 1}));
    }
    // Gives a volume one asset, which is what lets the claim test tell rows with assets from rows
    // without.
    void add_asset(const std::string& volume, const std::string& rel) {
        quarn_core::AssetFile a;
        a.id = {volume, rel};
        a.file_name = rel;
        a.ext = "wav";
        ASSERT_TRUE(repo().upsert_assets({a}));
    }
    // Keeps only the folder names from import_roots and drops their counts.
    std::vector<std::string> roots(const std::string& volume) {
        std::vector<std::string> out;
        for (const auto& [dir, count] : import_roots(volume)) out.push_back(dir);
        return out;
    }
};

TEST_F(VolumeRows, FindByMountPrefersRealIds) {
    // Labels order the listing: the fallback row comes first.
    add("fallback:Effects", "A", "/Volumes/Effects/");
    add("UUID-1", "B", "/Volumes/Effects");
    add("fallback:Other1", "C", "/Volumes/Other");
    add("fallback:Other2", "D", "/Volumes/Other/");
    add("ROOT", "Start", "/");
    // Trailing and doubled slashes are ignored when matching, so "/Volumes/Effects//" matches both
    // the "fallback:" row and UUID-1, and the UUID-1 row is expected. The mount comes back in its
    // trimmed form.
    EXPECT_EQ(find_volume_by_mount(repo(), "/Volumes/Effects//"), (VolumeLookup{"UUID-1", "/Volumes/Effects", "B"}));
    // Both candidates here are "fallback:" rows, and the test expects D, not C, with the trailing
    // slash trimmed.
    EXPECT_EQ(find_volume_by_mount(repo(), "/Volumes/Other"), (VolumeLookup{"fallback:Other2", "/Volumes/Other", "D"}));
    EXPECT_EQ(find_volume_by_mount(repo(), "/Volumes/None"), std::nullopt);
    // An empty mount matches nothing, not even the row mounted at "/".
    EXPECT_EQ(find_volume_by_mount(repo(), ""), std::nullopt);
    // The start-up disk is found like any other.
    EXPECT_EQ(find_volume_by_mount(repo(), "/"), (VolumeLookup{"ROOT", "/", "Start"}));
}

TEST_F(VolumeRows, ClaimingClearsAssetLessRowsOfTheSameName) {
    add("manual:Effects", "Effects", std::nullopt);
    add("fallback:Effects", "Effects", "/Volumes/Effects");
    add("OLD-WITH-ASSETS", "Effects", "/Volumes/Effects");
    add_asset("OLD-WITH-ASSETS", "a.wav");
    add("other-case", "effects", std::nullopt);
    add("NEW", "Renamed by user", "/elsewhere");
    // Claiming label "Effects" for id NEW removes the asset-less rows whose label is exactly
    // "Effects" (manual:Effects and fallback:Effects). OLD-WITH-ASSETS survives because it has an
    // asset, and other-case survives because the label match is case-sensitive.
    auto claimed = claim_and_upsert_volume(repo(), VolumeIdentity{"Effects", "NEW"}, "/Volumes/Effects");
    EXPECT_EQ(claimed, "NEW");
    EXPECT_EQ(volume_ids(), (std::vector<std::string>{"NEW", "OLD-WITH-ASSETS", "other-case"}));
    const Volume now = **repo().get_volume("NEW");
    EXPECT_EQ(now.label, "Renamed by user");  // a label the user set survives the scan
    EXPECT_EQ(now.mount_point, "/Volumes/Effects");
    EXPECT_TRUE(now.is_online);
    EXPECT_GT(now.last_seen_ms, 1);
}

TEST_F(VolumeRows, ImportRootsCoverAndAbsorb) {
    struct Step {
        std::string dir;
        std::optional<std::string> answer;
        std::vector<std::string> roots_after;
    };
    // Each step records a folder, then checks both the root returned and the full root list.
    // "Lib/Sub/Deeper" is covered by "Lib/Sub", which is returned with nothing added. Recording
    // "Lib" absorbs both "Lib/Sub" and "Lib/Other". "Library" is not under "Lib", because matching
    // goes by whole path segments. An empty folder returns nullopt and records nothing.
    const std::vector<Step> steps = {
        {"", std::nullopt, {}},
        {"Lib/Sub", "Lib/Sub", {"Lib/Sub"}},
        {"Lib/Other", "Lib/Other", {"Lib/Other", "Lib/Sub"}},
        {"Lib/Sub/Deeper", "Lib/Sub", {"Lib/Other", "Lib/Sub"}},
        {"Lib", "Lib", {"Lib"}},
        {"Lib/Sub", "Lib", {"Lib"}},
        {"Library", "Library", {"Lib", "Library"}},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(record_import_root(repo(), "V", s.dir), s.answer) << s.dir;
        EXPECT_EQ(roots("V"), s.roots_after) << s.dir;
    }
    // Passing nullopt lists the roots of all volumes.
    EXPECT_EQ((*repo().list_import_roots(std::nullopt))[0].name, "Lib");
}

TEST_F(VolumeRows, RelativeFolders) {
    // The trailing slash of the full path is dropped.
    EXPECT_EQ(rel_dir_from_disk_root("/Volumes/Effects", "/Volumes/Effects/Lib/Sub/"), "Lib/Sub");
    EXPECT_EQ(rel_dir_from_disk_root("/Volumes/Effects", "/Volumes/Effects"), "");
    // "/Volumes/Effect" is not a whole-segment prefix of "/Volumes/Effects/Lib", so the answer is
    // empty, the same as for the disk root itself.
    EXPECT_EQ(rel_dir_from_disk_root("/Volumes/Effect", "/Volumes/Effects/Lib"), "");
    // Under the root "/", the result has no leading slash, and a backslash stays part of the name.
    EXPECT_EQ(rel_dir_from_disk_root("/", "/home/me/Lib\\2"), "home/me/Lib\\2");
}

TEST_F(VolumeRows, ResolveAndPlaceholderCommands) {
    mounts_->mount("/media/me/Effects", "UUID-E", "Effects");
    add("UUID-E", "Effects", "/media/me/Effects");
    add("ROOT", "Start", "/");
    struct Case {
        std::string path, answer;
    };
    // Paths under the mounted disk give its uuid and label, with the rest of the path, file name
    // included, as dir. "/home/me/sounds" falls to the ROOT row. "/Volumes/Unknown/a.wav" is
    // expected to give JSON null.
    const std::vector<Case> cases = {
        {"/media/me/Effects/Lib/Sub/a.wav", R"({"uuid":"UUID-E","label":"Effects","dir":"Lib/Sub/a.wav"})"},
        {"/media/me/Effects", R"({"uuid":"UUID-E","label":"Effects","dir":""})"},
        {"/media/me/Effects/", R"({"uuid":"UUID-E","label":"Effects","dir":""})"},
        {"/home/me/sounds", R"({"uuid":"ROOT","label":"Start","dir":"home/me/sounds"})"},
        {"/Volumes/Unknown/a.wav", "null"},
    };
    for (const auto& c : cases) {
        auto r = harness_->call("resolve_volume_by_path", Json{{"path", c.path}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(to_wire(*r), c.answer) << c.path;
    }

    // The name is trimmed and prefixed with "manual:" to form the id. The row gets no mount, is
    // offline, and the command answers null.
    EXPECT_EQ(*harness_->call("create_placeholder_volume", Json{{"name", "  Field Recs "}}), Json(nullptr));
    EXPECT_EQ(**repo().get_volume("manual:Field Recs"),
              (Volume{"manual:Field Recs", "Field Recs", std::nullopt, false, (**repo().get_volume("manual:Field Recs")).last_seen_ms}));
    EXPECT_EQ(harness_->call("create_placeholder_volume", Json{{"name", " \t "}}).error(), "名字不能为空");
    // With no name argument the call fails, but with a different error from the blank-name case.
    EXPECT_FALSE(harness_->call("create_placeholder_volume", Json::object()));  // the framework's argument error

    // With the table gone, the database's own message becomes the command's error text.
    harness_->repo()->with_connection([](quarn_core::sqlite::Connection& c) { return c.execute("DROP TABLE volumes"); });
    EXPECT_EQ(harness_->call("create_placeholder_volume", Json{{"name", "X"}}).error(),
              "database error: no such table: volumes");
}

}  // namespace
}  // namespace corvane_test
