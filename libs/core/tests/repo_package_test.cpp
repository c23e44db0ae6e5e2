// The trimmed catalogue copy of a package and its merge into another catalogue, both on
// real SQLite files.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "package_fixture.hpp"
#include "quarn_core/package.hpp"
#include "quarn_core/schema.hpp"

namespace quarn_core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::make_asset;
using testing::TempCatalog;
using testing::TempDir;
using testing::slurp;

std::vector<std::string> paths(const Result<std::vector<AssetFile>>& r) {
    std::vector<std::string> out;
    if (r)
        for (const auto& a : *r) out.push_back(a.id.volume_uuid + ":" + a.id.rel_path);
    std::sort(out.begin(), out.end());
    return out;
}

// Two volumes with assets, full-text rows, import roots, a preference and marks.
void seed_source(TempCatalog& cat) {
    ASSERT_TRUE(cat.repo().upsert_volume({"A", "Disk A", "/mnt/a", true, 11}));
    ASSERT_TRUE(cat.repo().upsert_volume({"B", "Disk B", "/mnt/b", true, 22}));
    auto door = make_asset("A", "sfx/door slam.wav");
    door.description = "heavy door";
    door.description_zh = "关门声";
    door.cat_id = "DOORWood";
    auto bird = make_asset("B", "zebrafinchsecret/bird.wav");
    bird.description = "quokkasecret chirp";  // only in the full-text rows and the asset row
    bird.description_zh = "鸟鸣秘密";
    ASSERT_TRUE(cat.repo().upsert_assets({door, make_asset("A", "sfx/knock.wav"), make_asset("A", "amb/wind.wav"), bird}));
    ASSERT_TRUE(cat.repo().upsert_import_root("A", "sfx", "Effects"));
    ASSERT_TRUE(cat.repo().upsert_import_root("B", "zebrafinchsecret", "Secret"));
    ASSERT_TRUE(cat.repo().set_pref("privatepreference", "zebrafinchsecret"));
    cat.exec("INSERT INTO workspace_folders (name) VALUES ('zebrafinchsecret folder');"
             "INSERT INTO workspace_items (folder_id, volume_uuid, rel_path) "
             "SELECT id, 'B', 'zebrafinchsecret/bird.wav' FROM workspace_folders;");
}

class PackageDb : public ::testing::Test {
protected:
    void SetUp() override { seed_source(src_); }
    // Exports volume `volume` (none: all) of the source into a fresh folder.
    fs::path exported(const std::optional<std::string>& volume, std::uint64_t* count = nullptr) {
        const fs::path p = out_ / ("copy" + std::to_string(n_++) + ".db");
        auto r = src_.repo().export_library_db(p, volume);
        EXPECT_TRUE(r) << r.error().display();
        if (count && r) *count = *r;
        return p;
    }

    TempCatalog src_;
    TempCatalog dst_;
    TempDir out_;
    int n_ = 0;
};

TEST_F(PackageDb, OneVolumeCopyHoldsNothingOfTheOthers) {
    std::uint64_t count = 0;
    const fs::path copy = exported("A", &count);
    EXPECT_EQ(count, 3u);
    // No byte of volume B's names, preferences or marks stays in the file, not even in
    // free pages or full-text segments.
    const std::string bytes = slurp(copy);
    for (const char* secret : {"zebrafinchsecret", "quokkasecret", "鸟鸣秘密", "鸟 鸣 秘 密"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_NE(bytes.find("door slam"), std::string::npos);

    auto copied = SqliteRepository::open(copy).value();
    EXPECT_EQ(paths(copied->list_assets(std::nullopt, 10, 0, std::nullopt)),
              (std::vector<std::string>{"A:amb/wind.wav", "A:sfx/door slam.wav", "A:sfx/knock.wav"}));
    EXPECT_EQ(copied->list_volumes().value().size(), 1u);
    EXPECT_EQ(copied->list_import_roots(std::nullopt).value().size(), 1u);
    EXPECT_TRUE(copied->prefs_all().value().empty());
}

TEST_F(PackageDb, WholeAndUnknownVolumeCopies) {
    std::uint64_t count = 0;
    auto whole = SqliteRepository::open(exported(std::nullopt, &count)).value();
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(whole->list_volumes().value().size(), 2u);
    EXPECT_EQ(whole->prefs_all().value().size(), 1u);

    auto none = SqliteRepository::open(exported("no such volume", &count)).value();
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(none->list_volumes().value().empty());

    // The copy's path is bound, never spliced into SQL: quotes and URI characters are plain.
    const fs::path odd = out_ / "it's a ?dir#%20" / "quarn.db";
    fs::create_directories(odd.parent_path());
    ASSERT_TRUE(src_.repo().export_library_db(odd, "A"));
    EXPECT_TRUE(fs::exists(odd));
    auto again = src_.repo().export_library_db(odd, "A");
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().display(), StartsWith("database error: 导出数据库失败: "));
}

TEST_F(PackageDb, MergeAddsVolumesOfflineAndMakesEverythingSearchable) {
    const fs::path pkg = exported("A");
    auto r = dst_.repo().import_library_db(pkg, "Lib A");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->package_name, "Lib A");
    EXPECT_EQ(r->volumes, (std::vector<std::string>{"A"}));
    EXPECT_EQ(r->assets_added, 3u);
    EXPECT_EQ(r->assets_updated, 0u);
    EXPECT_EQ(r->backup_path, "");

    // The other machine's mount says nothing about this one.
    const Volume a = dst_.repo().get_volume("A").value().value();
    EXPECT_EQ(a.label, "Disk A");
    EXPECT_FALSE(a.is_online);
    EXPECT_EQ(a.mount_point, std::nullopt);
    EXPECT_EQ(a.last_seen_ms, 11);
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM volumes WHERE package_name = 'Lib A'"), 1);

    EXPECT_EQ(paths(dst_.repo().search("door", 10, 0)), (std::vector<std::string>{"A:sfx/door slam.wav"}));
    EXPECT_EQ(paths(dst_.repo().search("关门", 10, 0)), (std::vector<std::string>{"A:sfx/door slam.wav"}));
    EXPECT_EQ(dst_.scalar("SELECT asset_count FROM import_roots WHERE volume_uuid = 'A' AND dir = 'sfx'"), 2);
}

TEST_F(PackageDb, SamePackageTwiceUpdatesAndKeepsOneIndexRowEach) {
    const fs::path pkg = exported("A");
    ASSERT_TRUE(dst_.repo().import_library_db(pkg, "first"));
    // The user's own state of this machine.
    ASSERT_TRUE(dst_.repo().set_volume_online("A", fs::path("/here/a"), true, 99));
    dst_.exec("UPDATE volumes SET label = 'Mine' WHERE uuid = 'A';"
              "UPDATE import_roots SET name = 'My effects', imported_ms = 5 WHERE dir = 'sfx';"
              "UPDATE assets SET description_zh = '我的门', desc_locked = 1, cat_id = 'MINE', ucs_locked = 1 "
              "WHERE rel_path = 'sfx/door slam.wav';");
    ASSERT_TRUE(src_.repo().upsert_asset(make_asset("A", "sfx/new.wav")));
    const fs::path newer = exported("A");

    auto r = dst_.repo().import_library_db(newer, "second");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->assets_added, 1u);
    EXPECT_EQ(r->assets_updated, 3u);
    auto again = dst_.repo().import_library_db(newer, "second");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->assets_added, 0u);
    EXPECT_EQ(again->assets_updated, 4u);

    const Volume a = dst_.repo().get_volume("A").value().value();
    EXPECT_EQ(a.label, "Mine");
    EXPECT_TRUE(a.is_online);
    EXPECT_EQ(a.mount_point, "/here/a");
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM volumes WHERE package_name = 'second'"), 1);
    // The package's values replace locked ones too; the lock flags themselves stay.
    const AssetFile door = dst_.repo().get_asset({"A", "sfx/door slam.wav"}).value().value();
    EXPECT_EQ(door.description_zh, "关门声");
    EXPECT_EQ(door.cat_id, "DOORWood");
    EXPECT_EQ(door.description, "heavy door");
    EXPECT_EQ(dst_.scalar("SELECT desc_locked + ucs_locked FROM assets WHERE rel_path = 'sfx/door slam.wav'"), 2);
    EXPECT_TRUE(paths(dst_.repo().search("我的门", 10, 0)).empty());
    EXPECT_EQ(paths(dst_.repo().search("关门声", 10, 0)), (std::vector<std::string>{"A:sfx/door slam.wav"}));
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'cat_id:DOORWood'"), 1);

    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM assets_fts"), 4);
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM assets_fts_zh"), 4);
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM import_roots WHERE name = 'My effects' AND imported_ms = 5 "
                          "AND asset_count = 3"),
              1);
}

TEST_F(PackageDb, PackagesWithMissingParts) {
    // No import_roots table, and an asset whose volume has no row: merged and searchable,
    // the catalogue's own roots untouched.
    const fs::path pkg = exported("A");
    {
        auto copy = SqliteRepository::open(pkg).value();
        auto r = copy->with_connection([](sqlite::Connection& c) {
            return c.execute_batch(
                "DROP TABLE import_roots;"
                "INSERT INTO assets (volume_uuid, rel_path, file_name, ext) VALUES ('Z', 'orphan.wav', 'orphan.wav', 'wav');");
        });
        ASSERT_TRUE(r);
    }
    ASSERT_TRUE(dst_.repo().upsert_import_root("A", "sfx", "Mine"));
    auto r = dst_.repo().import_library_db(pkg, "");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->assets_added, 4u);
    EXPECT_EQ(paths(dst_.repo().search("orphan", 10, 0)), (std::vector<std::string>{"Z:orphan.wav"}));
    EXPECT_EQ(dst_.scalar("SELECT asset_count FROM import_roots"), 0);
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM volumes WHERE package_name = ''"), 1);

    // An empty package changes nothing.
    const fs::path empty = exported("no such volume");
    auto e = dst_.repo().import_library_db(empty, "x");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->volumes.empty());
    EXPECT_EQ(e->assets_added + e->assets_updated, 0u);
}

// The import roots a package brings take this catalogue's spelling of their folders: they
// cover the rows they name and meet the roots already here; one that names no folder stays out.
TEST_F(PackageDb, PackageRootsTakeOneSpelling) {
    const fs::path pkg = exported("A");
    {
        auto copy = SqliteRepository::open(pkg).value();
        ASSERT_TRUE(copy->with_connection([](sqlite::Connection& c) {
            return c.execute_batch(
                "DELETE FROM import_roots;"
                "INSERT INTO import_roots (volume_uuid, dir, name, imported_ms) VALUES "
                "('A', 'sfx/', 'Effects', 1), ('A', '/amb//./', 'Ambience', 2), ('A', '/', 'Whole', 3);");
        }));
    }
    ASSERT_TRUE(dst_.repo().upsert_import_root("A", "sfx", "Mine"));
    ASSERT_TRUE(dst_.repo().import_library_db(pkg, "Lib A"));
    std::vector<std::string> roots;
    const auto listed = dst_.repo().list_import_roots(std::nullopt);
    for (const auto& r : listed.value())
        roots.push_back(r.dir + "|" + r.name + "|" + std::to_string(r.assets));
    EXPECT_EQ(roots, (std::vector<std::string>{"amb|Ambience|1", "sfx|Mine|2"}));
}

TEST_F(PackageDb, AnOlderSchemaFailsWithoutChangesAndLeavesNothingAttached) {
    const fs::path pkg = exported("A");
    {
        auto copy = SqliteRepository::open(pkg).value();
        ASSERT_TRUE(copy->with_connection(
            [](sqlite::Connection& c) { return c.execute_batch("ALTER TABLE assets DROP COLUMN meta_keywords;"); }));
    }
    auto r = dst_.repo().import_library_db(pkg, "old");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), StartsWith("database error: 合并素材("));
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM volumes"), 0);
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM assets"), 0);
    ASSERT_TRUE(dst_.repo().import_library_db(exported("A"), "new"));
    EXPECT_EQ(dst_.scalar("SELECT COUNT(*) FROM assets"), 3);
}

TEST_F(PackageDb, CopiesKeepTheVersionAndMergeWithOrWithoutTheQueryIndexes) {
    for (const bool peer : {false, true}) {
        SCOPED_TRACE(peer ? "a program that never made the query indexes" : "ours");
        const fs::path pkg = exported("A");
        {
            auto c = sqlite::Connection::open(pkg);
            ASSERT_TRUE(c);
            EXPECT_EQ(*schema::schema_version(*c), 14u);
            if (peer) {
                ASSERT_TRUE(c->execute_batch("DROP INDEX idx_assets_path_volume; DROP INDEX idx_assets_name_size; "
                                             "DROP INDEX idx_ws_items_key;"));
            }
        }
        ASSERT_TRUE(package::check_package_db(pkg));
        TempCatalog dst;
        auto r = dst.repo().import_library_db(pkg, "pkg");
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->assets_added, 3u);
        EXPECT_EQ(paths(dst.repo().list_assets(std::nullopt, 10, 0, std::nullopt)),
                  (std::vector<std::string>{"A:amb/wind.wav", "A:sfx/door slam.wav", "A:sfx/knock.wav"}));
    }
}

TEST_F(PackageDb, HostileDatabasesAreRefusedBeforeTheyAreAttached) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
    };
    auto with_sql = [](std::string sql) {
        return [sql](const fs::path& p) {
            auto copy = SqliteRepository::open(p).value();
            ASSERT_TRUE(copy->with_connection([&](sqlite::Connection& c) { return c.execute_batch(sql); }));
        };
    };
    const std::vector<Case> cases = {
        {"a view named assets", with_sql("ALTER TABLE assets RENAME TO real_assets;"
                                         "CREATE VIEW assets AS SELECT * FROM real_assets;")},
        {"a trigger", with_sql("CREATE TRIGGER t AFTER INSERT ON prefs BEGIN DELETE FROM prefs; END;")},
        {"a virtual table named volumes",
         with_sql("DROP TABLE volumes; CREATE VIRTUAL TABLE volumes USING fts5(uuid, label);")},
        {"a damaged page",
         [](const fs::path& p) {
             std::string bytes = slurp(p);
             ASSERT_GT(bytes.size(), 3 * 4096u);
             for (std::size_t i = 4096 + 100; i < 3 * 4096; ++i) bytes[i] = '\xAB';
             std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"a missing file", [](const fs::path& p) { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pkg = exported("A");
        c.spoil(pkg);
        auto r = package::check_package_db(pkg);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().display(), StartsWith("database error: 挂载资料包数据库失败: "));
    }
    EXPECT_TRUE(package::check_package_db(exported("A")));
}

}  // namespace
}  // namespace quarn_core
