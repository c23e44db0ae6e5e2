/*
 * Tests how the catalogue presents volumes as a tree: top-level roots with asset counts, labels
 * and package names, an online flag read from the stored index or from a mount probe, volumes
 * nested under others by mount point, and the folders and file counts inside one volume. The Tree
 * fixture owns a temporary catalogue and swaps the repository's mount probe for one that answers
 * from an in-memory set and counts its calls. It also wraps the repository's upserts and reads in
 * small helpers. Each test seeds volumes and assets through those helpers, then compares the
 * returned records or their JSON text.
 */
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "corvane_platform/fake_mounts.hpp"
#include "quarn_core/catalog.hpp"
#include "test_support.hpp"

namespace {

using quarn_core::AssetFile;
using quarn_core::CatalogChildVolume;
using quarn_core::CatalogRoot;
using quarn_core::DirListing;
using quarn_core::DirNode;
using quarn_core::Volume;
using quarn_core::testing::make_asset;
using quarn_core::testing::TempCatalog;
using Json = nlohmann::ordered_json;

class Tree : public ::testing::Test {
protected:
    // The replacement ignores its first argument and answers only by exact match of the mount
    // point against mounted_, so tests control online state by filling that set before reading
    // roots.
    void SetUp() override {
        // Disks that "exist" for the probe; nothing on the real file system is looked at.
        cat_.repo().set_mount_probe([this](const std::string&, const std::string& mount) {
            // Counted so tests can assert how many volumes the probing read asked about, and that
            // the index read asked about none.
            ++probes_;
            return mounted_.contains(mount);
        });
    }
    // The last Volume field is always 0 here. An ASSERT inside this void helper returns only from
    // the helper, so a failed upsert is reported but the calling test keeps running.
    void volume(const std::string& id, const std::string& label, std::optional<std::string> mount,
                bool stored_online = true) {
        auto r = cat_.repo().upsert_volume(Volume{id, label, std::move(mount), stored_online, 0});
        ASSERT_TRUE(r) << r.error().display();
    }
    void assets(const std::string& volume, const std::vector<std::string>& rel_paths) {
        std::vector<AssetFile> rows;
        for (const auto& p : rel_paths) rows.push_back(make_asset(volume, p));
        auto r = cat_.repo().upsert_assets(rows);
        ASSERT_TRUE(r) << r.error().display();
    }
    // Generates distinct names f0.wav to f(n-1).wav so the volume ends up with exactly n assets;
    // for n = 3 that is f0.wav, f1.wav and f2.wav.
    void n_assets(const std::string& volume, int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) paths.push_back("f" + std::to_string(i) + ".wav");
        assets(volume, paths);
    }
    // true reads roots through the probe, false reads only the stored online flag. On error it
    // records a non-fatal failure and returns an empty list, so the test still reaches its own
    // checks.
    std::vector<CatalogRoot> roots(bool probe) {
        auto r = probe ? cat_.repo().catalog_roots() : cat_.repo().catalog_roots_from_index();
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : std::vector<CatalogRoot>{};
    }
    // Linear search by volume_uuid. The pointer aims into rs, so it is valid only while that
    // vector lives, and it is null when the id is absent.
    const CatalogRoot* root(const std::vector<CatalogRoot>& rs, const std::string& id) {
        for (const auto& r : rs)
            if (r.volume_uuid == id) return &r;
        return nullptr;
    }
    // Same error handling as roots(): a failed read yields a listing with no dirs and zero files.
    DirListing children(const std::string& volume, const std::string& dir) {
        auto r = cat_.repo().catalog_children(volume, dir);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : DirListing{};
    }

    TempCatalog cat_;
    std::set<std::string> mounted_;
    std::atomic<int> probes_{0};
};

TEST_F(Tree, NoVolumesNoRoots) { EXPECT_TRUE(roots(true).empty()); }

TEST_F(Tree, RootsCarryCountsLabelsAndPackageNames) {
    volume("big", "Big", "/Volumes/Big");
    volume("empty", "Empty", "/Volumes/Empty");
    n_assets("big", 3);
    ASSERT_TRUE(cat_.repo().set_volume_package_name("big", "Pack 1"));
    // The index read is used, so online is the stored true for both volumes.
    const auto rs = roots(false);
    ASSERT_EQ(rs.size(), 2u);
    // Largest first; a volume without assets stays (the left join keeps it).
    EXPECT_EQ(rs[0], (CatalogRoot{"big", "Big", "/Volumes/Big", true, 3, "Pack 1", {}}));
    EXPECT_EQ(rs[1], (CatalogRoot{"empty", "Empty", "/Volumes/Empty", true, 0, std::nullopt, {}}));
}

TEST_F(Tree, OnlineIsStoredFromTheIndexAndProbedOnDisk) {
    volume("stored-on-gone", "A", "/mnt/gone", true);
    volume("stored-off-here", "B", "/mnt/here", false);
    volume("no-mount", "C", std::nullopt, true);
    volume("empty-mount", "D", "", true);
    // Listing "" shows that an empty mount point is skipped rather than probed, since a probe
    // would have answered true.
    mounted_ = {"/mnt/here", ""};
    struct Case {
        const char* id;
        bool from_index, probed;
    };
    const auto index = roots(false);
    EXPECT_EQ(probes_, 0) << "the index variant touches no disk";
    const auto probed = roots(true);
    // The probe overrides the stored flag in both directions: stored true but unmounted reads
    // false, stored false but mounted reads true. Volumes with a null or empty mount point read
    // offline when probed.
    for (const Case& c : std::vector<Case>{{"stored-on-gone", true, false},
                                           {"stored-off-here", false, true},
                                           {"no-mount", false, false},
                                           {"empty-mount", false, false}}) {
        ASSERT_TRUE(root(index, c.id) && root(probed, c.id)) << c.id;
        EXPECT_EQ(root(index, c.id)->online, c.from_index) << c.id;
        EXPECT_EQ(root(probed, c.id)->online, c.probed) << c.id;
    }
    // Without a mount point: the empty text, never null, and never probed.
    EXPECT_EQ(root(probed, "no-mount")->mount_point, std::optional<std::string>(""));
    // Only the two volumes with non-empty mount points, /mnt/gone and /mnt/here, reach the probe.
    EXPECT_EQ(probes_, 2);
}

// The default probe: a disk's volume is online only while its mount point is mounted, a
// volume registered on a folder while the folder exists.
TEST_F(Tree, TheDiskProbeAsksTheMountTable) {
    // An empty function replaces the fixture's probe, so the repository's own probe answers,
    // backed by the fake mount table installed next.
    cat_.repo().set_mount_probe({});
    auto mounts = std::make_shared<corvane_platform::mounts::FakeMountSystem>();
    corvane_platform::mounts::ScopedMountSystem scoped(mounts);
    mounts->mount("/");
    quarn_core::testing::TempDir dir;
    const std::string disk = (dir / "media/Disk").native(), lib = (dir / "Lib").native();
    std::filesystem::create_directories(disk);
    std::filesystem::create_directories(lib);
    const std::string uuid = "0f3c2a9e-7d41-4b8e-9a52-3c1d5e6f7a80";
    volume(uuid, "Disk", disk);
    volume("Lib", "Lib", lib);
    mounts->mount(disk, uuid, "Disk");
    EXPECT_TRUE(root(roots(true), uuid)->online);
    // After unmounting, the disk's folder still exists, yet its volume reads offline; the plain
    // folder volume Lib stays online because its folder is there.
    mounts->unmount(disk);
    const auto unplugged = roots(true);
    EXPECT_FALSE(root(unplugged, uuid)->online);
    EXPECT_TRUE(root(unplugged, "Lib")->online);
}

TEST_F(Tree, VolumesNestByMountPoint) {
    volume("a", "A", "/Volumes/A");
    volume("lib", "Lib", "/Volumes/A/Lib");
    volume("sub", "Sub", "/Volumes/A/Lib/Sub");
    volume("ab", "AB", "/Volumes/AB");
    const auto rs = roots(false);
    // Only a and ab are top-level; lib and sub hang below a.
    ASSERT_EQ(rs.size(), 2u);
    const CatalogRoot* a = root(rs, "a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->child_volumes.size(), 1u);
    const CatalogChildVolume& lib = a->child_volumes[0];
    EXPECT_EQ(lib.volume_uuid, "lib");
    // dir_in_parent is relative to the direct parent's mount point and dir_from_root to the top
    // root's, so the two differ only from the second level down, as with sub below.
    EXPECT_EQ(lib.dir_in_parent, "Lib");
    EXPECT_EQ(lib.dir_from_root, "Lib");
    EXPECT_EQ(lib.parent_volume_uuid, "a");
    ASSERT_EQ(lib.child_volumes.size(), 1u);
    const CatalogChildVolume& sub = lib.child_volumes[0];
    EXPECT_EQ(sub.dir_in_parent, "Sub");
    EXPECT_EQ(sub.dir_from_root, "Lib/Sub");
    EXPECT_EQ(sub.parent_volume_uuid, "lib");
    EXPECT_TRUE(sub.child_volumes.empty());
    // A shared name prefix is no nesting.
    ASSERT_TRUE(root(rs, "ab"));
    EXPECT_TRUE(root(rs, "ab")->child_volumes.empty());
}

TEST_F(Tree, NestingEdgeMountPoints) {
    volume("startup", "Macintosh HD", "/");
    volume("x", "X", "/Volumes/X");
    volume("x2", "X again", "/Volumes/X/");
    volume("bare", "Bare", std::nullopt);
    const auto rs = roots(false);
    // Two roots remain: startup at "/" with the X volumes below it, and bare, which has no mount
    // point to nest by.
    ASSERT_EQ(rs.size(), 2u);
    const CatalogRoot* startup = root(rs, "startup");
    ASSERT_TRUE(startup && root(rs, "bare"));
    ASSERT_EQ(startup->child_volumes.size(), 1u);
    const CatalogChildVolume& x = startup->child_volumes[0];
    EXPECT_EQ(x.volume_uuid, "x");
    // Relative to "/" the path has no leading slash.
    EXPECT_EQ(x.dir_in_parent, "Volumes/X");
    // The same folder with a trailing slash nests below it, at an empty place.
    ASSERT_EQ(x.child_volumes.size(), 1u);
    EXPECT_EQ(x.child_volumes[0].volume_uuid, "x2");
    EXPECT_EQ(x.child_volumes[0].dir_in_parent, "");
    EXPECT_EQ(x.child_volumes[0].dir_from_root, "Volumes/X/");
}

// Children sort by asset count descending, ties by label: a and c both have 9 and a comes first,
// then b with 5.
TEST_F(Tree, ChildVolumesByCountThenLabel) {
    volume("p", "P", "/Volumes/P");
    volume("b", "b", "/Volumes/P/b");
    volume("c", "c", "/Volumes/P/c");
    volume("a", "a", "/Volumes/P/a");
    n_assets("b", 5);
    n_assets("c", 9);
    n_assets("a", 9);
    const auto rs = roots(false);
    ASSERT_EQ(rs.size(), 1u);
    std::vector<std::string> order;
    for (const auto& c : rs[0].child_volumes) order.push_back(c.label + std::to_string(c.assets));
    EXPECT_EQ(order, (std::vector<std::string>{"a9", "c9", "b5"}));
}

TEST_F(Tree, RecordsSerialiseWithEveryKeyInOrder) {
    volume("a", "A", "/Volumes/A");
    volume("lib", "Lib", "/Volumes/A/Lib", false);
    n_assets("a", 2);
    // Key order is fixed: a child record repeats the root fields, then adds dir_in_parent,
    // dir_from_root and parent_volume_uuid before its own child_volumes. A missing package name is
    // written as null and an empty child list as [].
    EXPECT_EQ(Json(roots(false)).dump(),
              R"([{"volume_uuid":"a","label":"A","mount_point":"/Volumes/A","online":true,"assets":2,)"
              R"("package_name":null,"child_volumes":[{"volume_uuid":"lib","label":"Lib",)"
              R"("mount_point":"/Volumes/A/Lib","online":false,"assets":0,"package_name":null,"dir_in_parent":"Lib",)"
              R"("dir_from_root":"Lib","parent_volume_uuid":"a","child_volumes":[]}]}])");
    // A listing serialises its dirs, each with name, full dir and count, followed by the number of
    // files directly in the folder.
    EXPECT_EQ(Json(DirListing{{DirNode{"Rain", "SFX/Rain", 4}}, 2}).dump(),
              R"({"dirs":[{"name":"Rain","dir":"SFX/Rain","count":4}],"files":2})");
    EXPECT_EQ(Json(DirListing{}).dump(), R"({"dirs":[],"files":0})");
}

TEST_F(Tree, ChildrenOfAFolder) {
    assets("V", {"top.wav", "A/a1.wav", "A/B/b1.wav", "A/B/C/c1.wav", "A/Bx/d.wav", "Z/z.wav", "a/lower.wav",
                 "A/B/b2.wav"});
    // Same folder name on another volume, which must not count toward V's A.
    assets("W", {"A/other.wav"});
    struct Case {
        const char* dir;
        DirListing want;
    };
    // Trace for "": top.wav is the one file directly at the top; A counts its five files at every
    // depth (a1, b1, b2, c1, d); a is a folder apart from A. For "A", Bx is not merged into B
    // despite sharing its prefix. Q does not exist and yields an empty listing with zero files.
    const std::vector<Case> cases{
        {"", {{{"A", "A", 5}, {"Z", "Z", 1}, {"a", "a", 1}}, 1}},
        {"A", {{{"B", "A/B", 3}, {"Bx", "A/Bx", 1}}, 1}},
        {"A/B", {{{"C", "A/B/C", 1}}, 2}},
        {"A/B/C", {{}, 1}},
        {"a", {{}, 1}},
        {"Q", {{}, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(children("V", c.dir), c.want) << c.dir;
}

TEST_F(Tree, ChildrenFolderNamesAreNotPatterns) {
    // % and _ are SQL LIKE wildcards. 50Xoff and 50%Aoff would match such a pattern but must not
    // appear, which leaves only the subfolder s and the one file a.wav.
    assets("V", {"50%_off/a.wav", "50%_off/s/b.wav", "50Xoff/c.wav", "50%Aoff/d.wav"});
    EXPECT_EQ(children("V", "50%_off"), (DirListing{{{"s", "50%_off/s", 1}}, 1}));
}

TEST_F(Tree, DatabaseFailureIsReported) {
    // With the assets table gone, both reads return errors instead of empty results.
    cat_.exec("DROP TABLE assets");
    EXPECT_FALSE(cat_.repo().catalog_roots());
    EXPECT_FALSE(cat_.repo().catalog_children("V", ""));
}

}  // namespace
