/*
 * Tests of the repository's volume records and what hangs off them: upsert and lookup of volumes,
 * mount-point text, finding the volume that encloses a path, absorbing one volume into another,
 * import roots, preferences, and turning an asset key into a playable path. The Volumes fixture
 * adds volumes whose last field is always 7, and reads asset paths and package names with raw SQL
 * through with_connection.
 */
#include <gtest/gtest.h>

#include "quarn_core/playback.hpp"
#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;

class Volumes : public testing::RepoTest {
protected:
    void add_volume(std::string uuid, std::string label, std::optional<std::string> mount, bool online = true) {
        ASSERT_TRUE(repo_->upsert_volume(Volume{std::move(uuid), std::move(label), std::move(mount), online, 7}));
    }
    std::vector<std::string> rel_paths(const std::string& volume) {
        return repo_->with_connection([&](sqlite::Connection& c) {
            std::vector<std::string> out;
            // Rows come sorted by rel_path so that tests can compare whole vectors.
            auto st = c.prepare("SELECT rel_path FROM assets WHERE volume_uuid = ?1 ORDER BY rel_path");
            st->bind(1, volume);
            while (*st->step()) out.push_back(*st->get_text(0));
            return out;
        });
    }
    std::optional<std::string> package_name(const std::string& uuid) {
        return repo_->with_connection([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT package_name FROM volumes WHERE uuid = ?1");
            st->bind(1, uuid);
            EXPECT_TRUE(*st->step());
            // package_name has no field on Volume, so it is read straight from the volumes table;
            // a missing row fails the EXPECT above.
            return *st->get_opt<std::string>(0);
        });
    }
};

TEST_F(Volumes, UpsertReplacesFieldsAndKeepsPackageName) {
    add_volume("U1", "Old", "/Volumes/Old");
    ASSERT_TRUE(repo_->set_volume_package_name("U1", std::string("Pack")));
    // A later upsert replaces label, mount, online state and the last field, but the package_name
    // set in between must survive it.
    ASSERT_TRUE(repo_->upsert_volume(Volume{"U1", "New", std::nullopt, false, 99}));
    auto v = *repo_->get_volume("U1");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (Volume{"U1", "New", std::nullopt, false, 99}));
    EXPECT_EQ(package_name("U1"), "Pack");
    // Setting a package name for an unknown volume succeeds and creates no row.
    EXPECT_TRUE(repo_->set_volume_package_name("nobody", std::string("x")));
    EXPECT_EQ(*repo_->get_volume("nobody"), std::nullopt);
}

TEST_F(Volumes, ListIsByteOrderedAndOnlineUpdateNeedsARow) {
    add_volume("a", "alpha", std::nullopt);
    add_volume("z", "Zeta", std::nullopt);
    auto list = *repo_->list_volumes();
    ASSERT_EQ(list.size(), 2u);
    // The list is ordered by label bytes: "Zeta" comes first because 'Z' (0x5A) sorts below 'a'
    // (0x61).
    EXPECT_EQ(list[0].label, "Zeta");

    // Unlike set_volume_package_name, changing the online state of an unknown volume fails with a
    // not-found error.
    auto r = repo_->set_volume_online("missing", std::nullopt, true, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "not found: volume missing");
}

TEST_F(Volumes, BothWritersStoreTheMountPointAsValidText) {
    // Bytes that are not valid UTF-8 are each replaced by U+FFFD, giving two replacements for
    // \xff\xfe.
    add_volume("a", "alpha", "/media/a\xff\xfe");
    EXPECT_EQ((*repo_->get_volume("a"))->mount_point, "/media/a\uFFFD\uFFFD");
    // The same replacement applies when the mount point arrives as a filesystem path through
    // set_volume_online.
    ASSERT_TRUE(repo_->set_volume_online("a", std::filesystem::path("/media/x\xff"), true, 5));
    EXPECT_EQ((*repo_->get_volume("a"))->mount_point, "/media/x\uFFFD");
    add_volume("a", "alpha", "/media/日本");
    // Valid multibyte text passes through unchanged.
    EXPECT_EQ((*repo_->get_volume("a"))->mount_point, "/media/日本");
}

TEST_F(Volumes, FindEnclosingVolume) {
    // A's mount has a trailing slash, which is dropped in the answer; N has no mount and never
    // matches.
    add_volume("A", "A", "/Volumes/A/");
    add_volume("L", "Lib", "/Volumes/A/Lib");
    add_volume("R", "root", "/");
    add_volume("N", "nomount", std::nullopt);
    struct Case {
        std::string path;
        std::optional<std::pair<std::string, std::string>> want;
    };
    // The deepest mount strictly above the path wins. A path equal to a mount point therefore
    // belongs to the mount above it ("/Volumes/A/Lib" gives A) or to none. Matching stops at a
    // separator, so "/Volumes/AB" is not inside "/Volumes/A", and the root mount R encloses none
    // of these paths.
    const Case cases[] = {
        {"/Volumes/A/x/", std::pair{std::string("A"), std::string("/Volumes/A")}},
        {"/Volumes/A", std::nullopt},
        {"/Volumes/A/Lib/x", std::pair{std::string("L"), std::string("/Volumes/A/Lib")}},
        {"/Volumes/A/Lib", std::pair{std::string("A"), std::string("/Volumes/A")}},
        {"/Volumes/AB/x", std::nullopt},
        {"/home/user/x", std::nullopt},
        {"///", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(*repo_->find_enclosing_volume(c.path), c.want) << c.path;
}

TEST_F(Volumes, AbsorbMovesAssetsRootsAndMarkedItems) {
    // from is mounted inside into at its Lib subfolder, which is why "Lib" is the prefix passed
    // below.
    add_volume("into", "Disk", "/Volumes/Disk");
    add_volume("from", "Lib", "/Volumes/Disk/Lib");
    ASSERT_TRUE(repo_->upsert_asset(make_asset("from", "a/b.wav")));
    ASSERT_TRUE(repo_->upsert_import_root("from", "a", "a"));
    repo_->with_connection([](sqlite::Connection& c) {
        ASSERT_TRUE(c.execute_batch("INSERT INTO workspace_items (folder_id, volume_uuid, rel_path) VALUES "
                                    "(1, 'from', 'a/b.wav')"));
    });
    // Absorbing prefixes "Lib/" to asset keys, import-root folders and workspace items, moves them
    // under into, and removes the from volume.
    ASSERT_TRUE(repo_->absorb_volume("from", "into", "Lib"));
    EXPECT_EQ(rel_paths("into"), (std::vector<std::string>{"Lib/a/b.wav"}));
    EXPECT_EQ(*repo_->get_volume("from"), std::nullopt);
    auto roots = *repo_->list_import_roots(std::nullopt);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].volume_uuid, "into");
    EXPECT_EQ(roots[0].dir, "Lib/a");
    auto items = repo_->with_connection([](sqlite::Connection& c) {
        auto st = c.prepare("SELECT volume_uuid || ':' || rel_path FROM workspace_items");
        std::vector<std::string> out;
        while (*st->step()) out.push_back(*st->get_text(0));
        return out;
    });
    EXPECT_EQ(items, (std::vector<std::string>{"into:Lib/a/b.wav"}));
    // The moved asset is still searchable through its unchanged row id.
    EXPECT_EQ(repo_->with_connection([](sqlite::Connection& c) {
        return *c.query_i64("SELECT COUNT(*) FROM assets_fts f JOIN assets a ON a.rowid = f.rowid "
                            "WHERE assets_fts MATCH 'b' AND a.volume_uuid = 'into'");
    }),
              1);
}

TEST_F(Volumes, AbsorbWithoutPrefixClashAndSelf) {
    add_volume("into", "Disk", "/d");
    add_volume("from", "Old", "/d");
    ASSERT_TRUE(repo_->upsert_asset(make_asset("from", "x.wav")));
    // An empty prefix moves keys unchanged.
    ASSERT_TRUE(repo_->absorb_volume("from", "into", ""));
    EXPECT_EQ(rel_paths("into"), (std::vector<std::string>{"x.wav"}));

    add_volume("dup", "Dup", "/e");
    ASSERT_TRUE(repo_->upsert_asset(make_asset("dup", "x.wav")));
    // dup's x.wav would collide with the x.wav now under into. The move fails as a database error
    // and nothing of dup changes, so the whole move is undone.
    auto clash = repo_->absorb_volume("dup", "into", "");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind(), Error::Kind::Database);
    EXPECT_EQ(rel_paths("dup"), (std::vector<std::string>{"x.wav"}));
    EXPECT_TRUE(*repo_->get_volume("dup"));

    // A volume cannot absorb itself; this fails as a volume error and moves nothing.
    auto self = repo_->absorb_volume("into", "into", "Lib");
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().kind(), Error::Kind::Volume);
    EXPECT_EQ(rel_paths("into"), (std::vector<std::string>{"x.wav"}));
    EXPECT_TRUE(*repo_->get_volume("into"));
}

TEST_F(Volumes, ImportRoots) {
    // An empty folder or an empty name is accepted yet stores no root.
    EXPECT_TRUE(repo_->upsert_import_root("V", "", "name"));
    EXPECT_TRUE(repo_->upsert_import_root("V", "dir", ""));
    EXPECT_TRUE(repo_->list_import_roots(std::nullopt)->empty());

    add_volume("V", "Vol", "/v", true);
    ASSERT_TRUE(repo_->upsert_import_root("V", "Rain", "Rain"));
    ASSERT_TRUE(repo_->upsert_import_root("W", "Wind", "Wind"));  // no volume row: offline
    for (const char* p : {"Rain", "Rain/a.wav", "Rain/sub/b.wav", "RainX/c.wav", "rain/d.wav"})
        ASSERT_TRUE(repo_->upsert_asset(make_asset("V", p)));
    // Counting follows paths under the folder. "Rain", "Rain/a.wav" and "Rain/sub/b.wav" count,
    // while "RainX/c.wav" lies outside the folder and "rain/d.wav" differs in case, giving 3.
    EXPECT_EQ(*repo_->refresh_import_root_count("V", "Rain"), 3);
    EXPECT_EQ(*repo_->refresh_import_root_count("V", "nothing"), 0);
    ASSERT_TRUE(repo_->upsert_import_root("V", "Rain", "Renamed"));  // keeps the count

    auto all = *repo_->list_import_roots(std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    // Online state comes from the volume row; W has none, so it is offline with a count of 0.
    EXPECT_EQ(all[0], (ImportRoot{"V", "Rain", "Renamed", 3, true}));
    EXPECT_EQ(all[1], (ImportRoot{"W", "Wind", "Wind", 0, false}));
    // An empty filter list gives no roots, unlike std::nullopt, which gives all of them.
    EXPECT_TRUE(repo_->list_import_roots(std::vector<std::string>{})->empty());
    EXPECT_EQ(repo_->list_import_roots(std::vector<std::string>{"W"})->size(), 1u);

    repo_->with_connection([](sqlite::Connection& c) {
        ASSERT_TRUE(c.execute_batch("UPDATE import_roots SET asset_count = -5 WHERE volume_uuid = 'W'"));
    });
    // A negative stored count reads as 0.
    EXPECT_EQ(repo_->list_import_roots(std::vector<std::string>{"W"})->at(0).assets, 0u);

    nlohmann::ordered_json j = all[0];
    // ordered_json keeps the field order of the conversion, so the dumped text can be compared
    // whole.
    EXPECT_EQ(j.dump(), R"({"volume_uuid":"V","dir":"Rain","name":"Renamed","assets":3,"online":true})");

    ASSERT_TRUE(repo_->delete_import_root("V", "Rain"));
    // Deleting the same root a second time still succeeds.
    ASSERT_TRUE(repo_->delete_import_root("V", "Rain"));
    ASSERT_TRUE(repo_->delete_import_roots("W"));
    EXPECT_TRUE(repo_->list_import_roots(std::nullopt)->empty());
    // The asset count covers all five assets of V, regardless of import roots.
    EXPECT_EQ(*repo_->volume_asset_count("V"), 5);
    EXPECT_EQ(*repo_->volume_asset_count("nobody"), 0);
}

TEST_F(Volumes, Prefs) {
    ASSERT_TRUE(repo_->set_pref("theme", "dark"));
    // An empty value overwrites the old one rather than removing the key.
    ASSERT_TRUE(repo_->set_pref("theme", ""));
    ASSERT_TRUE(repo_->set_pref("uiStyle", "玻璃"));
    auto all = *repo_->prefs_all();
    // Sorted before comparing because prefs_all promises no order.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"theme", ""}, {"uiStyle", "玻璃"}}));
}

TEST_F(Volumes, ResolvePlaybackPath) {
    add_volume("on", "Disk", "/Volumes/Disk");
    add_volume("off", "Gone", "/Volumes/Gone", false);
    add_volume("nomount", "Bare", std::nullopt, true);
    // A root mount "/" must be joined without a doubled slash.
    add_volume("root", "Mac", "/", true);
    struct Case {
        StableId id;
        std::string want;  // the path, or the error display text
    };
    // An unknown volume is not found, while offline and unmounted volumes are volume errors. A
    // path that climbs out with "..", even after a descent, or that is absolute, is refused, while
    // "..b.wav" is an ordinary name.
    const Case cases[] = {
        {{"on", "a/b.wav"}, "/Volumes/Disk/a/b.wav"},
        {{"root", "Users/x.wav"}, "/Users/x.wav"},
        {{"ghost", "a.wav"}, "not found: 卷未注册：ghost"},
        {{"off", "a.wav"}, "volume error: 卷离线，无法播放：Gone（off）"},
        {{"nomount", "a.wav"}, "volume error: 卷未挂载：nomount"},
        {{"on", "../secret.wav"}, "volume error: 路径越出卷：../secret.wav"},
        {{"on", "a/../../b.wav"}, "volume error: 路径越出卷：a/../../b.wav"},
        {{"on", "/etc/passwd"}, "volume error: 路径越出卷：/etc/passwd"},
        {{"on", "a/..b.wav"}, "/Volumes/Disk/a/..b.wav"},
        // A key made from a name that is not valid UTF-8 leads back to the file's own bytes.
        {{"on", "a/x\uFFFDFF.wav"}, "/Volumes/Disk/a/x\xff.wav"},
        {{"on", "a/x\uFFFDEF\uFFFDBF\uFFFDBDFF.wav"}, "/Volumes/Disk/a/x\uFFFDFF.wav"},
        // U+FFFD before digits below "80" is the character itself: never "A", never "..".
        {{"on", "\uFFFD41.wav"}, "/Volumes/Disk/\uFFFD41.wav"},
        {{"on", "a/\uFFFD2E\uFFFD2E/\uFFFD2E\uFFFD2E/x.wav"}, "/Volumes/Disk/a/\uFFFD2E\uFFFD2E/\uFFFD2E\uFFFD2E/x.wav"},
    };
    for (const auto& c : cases) {
        auto r = playback::resolve_playback_path(*repo_, c.id);
        EXPECT_EQ(r ? r->string() : r.error().display(), c.want) << c.id.rel_path;
    }
}

}  // namespace
}  // namespace quarn_core
