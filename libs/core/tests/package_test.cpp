// Whole exports and imports of library packages between two data folders: the manifest,
// the temporary and backup folders, the peaks, and packages made to do harm.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "catalog_fixture.hpp"
#include "package_fixture.hpp"
#include "corvane_platform/fake_mounts.hpp"
#include "quarn_core/package.hpp"
#include "quarn_core/package_zip.hpp"

namespace quarn_core::package {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::make_asset;
using testing::TempDir;
using testing::slurp;
using testing::spit;

// Values the cache's 16-bit samples hold exactly.
PeakData peaks_of(int seed) {
    // Seed 1 gives 1000/32767, a whole multiple of one 16-bit step, so the value survives the
    // cache and compares equal.
    const float v = static_cast<float>(seed * 1000) / 32767.0f;
    return PeakData{48000, 1, 100, {{-v, v}}};
}

// Names directly inside dir, not recursive, sorted. The iterator throws if dir is missing.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Entry names of the archive, sorted. An archive that cannot be opened gives an empty list, and
// zip_discard closes it without writing anything.
std::vector<std::string> entries_of(const fs::path& zip) {
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
    std::vector<std::string> out;
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, 0));
    zip_discard(za);
    std::sort(out.begin(), out.end());
    return out;
}

// One machine: a data folder with its catalogue and peak cache.
struct Machine {
    // Creates the folder, then opens the catalogue and the peak cache inside it; .value() throws
    // if either open fails.
    explicit Machine(const fs::path& data) : data(data) {
        fs::create_directories(data);
        repo = SqliteRepository::open(data / "quarn.db").value();
        peaks = PeakStore::open(data / "quarn.peaks").value();
    }
    fs::path data;
    std::shared_ptr<SqliteRepository> repo;
    std::shared_ptr<PeakStore> peaks;
};

// The source machine holds volumes A and B, each with one asset and its peaks (seeds 1 and 2). The
// target machine starts empty, and packages are written to out_.
class Packages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(from_.repo->upsert_volume({"A", "Disk A", "/mnt/a", true, 1}));
        ASSERT_TRUE(from_.repo->upsert_volume({"B", "Disk B", "/mnt/b", true, 1}));
        ASSERT_TRUE(from_.repo->upsert_assets({make_asset("A", "door.wav"), make_asset("B", "bird.wav")}));
        ASSERT_TRUE(from_.peaks->put({"A", "door.wav"}, peaks_of(1)));
        ASSERT_TRUE(from_.peaks->put({"B", "bird.wav"}, peaks_of(2)));
    }

    // A volume of nullopt exports the whole catalogue; otherwise only that volume is exported.
    std::expected<ExportReport, std::string> export_to(const fs::path& dest, const std::optional<std::string>& volume,
                                                       const std::string& name = "Lib") {
        return export_package(*from_.repo, *from_.peaks, from_.data, dest.string(), name, volume);
    }
    std::expected<ImportReport, std::string> import_from(const fs::path& src) {
        return import_package(*to_.repo, *to_.peaks, to_.data, src.string());
    }
    // A package of the given entries, made beside the others.
    fs::path craft(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
        TempDir dir;
        for (const auto& [name, data] : entries) spit(dir / name, data);
        const fs::path p = out_ / file;
        EXPECT_TRUE(zip_dir(dir.path(), p));
        return p;
    }
    // Names starting with "xev_" are cut after their last underscore, so "xev_backup_17" becomes
    // "xev_backup_". Leftover working folders can then be counted without knowing their stamps,
    // and they come out sorted because names_in sorts.
    std::vector<std::string> working_folders(const Machine& m) {
        std::vector<std::string> out;
        for (auto& n : names_in(m.data))
            if (n.starts_with("xev_")) out.push_back(n.substr(0, n.find_last_of('_') + 1));
        return out;
    }

    TempDir root_;
    // Every source path contains a single quote.
    Machine from_{root_ / "it's here" / "Corvane"};
    Machine to_{root_ / "there" / "Corvane"};
    TempDir out_;
};

// manifest_text writes two-space indented JSON with keys in alphabetical order and schemaVersion
// 14, escaping the quotes in the name. read_manifest accepts only a non-negative integer version:
// 14.0, "14" and -1 all read as 0, while the u64 maximum is kept. A name that is missing or not a
// string, or a document that is not an object, gives the fixed default name and version 0; an
// empty string name is kept as it is.
TEST_F(Packages, ManifestTextAndReading) {
    EXPECT_EQ(manifest_text("Lib \"x\"", 1700000000123),
              "{\n  \"createdMs\": 1700000000123,\n  \"name\": \"Lib \\\"x\\\"\",\n  \"schemaVersion\": 14\n}");
    struct Case {
        const char* manifest;
        ManifestInfo info;
    };
    const std::vector<Case> cases = {
        {R"({"name":"L","schemaVersion":14})", {"L", 14}},
        {R"({"name":"","schemaVersion":15})", {"", 15}},
        {R"({"name":"L","schemaVersion":14.0})", {"L", 0}},
        {R"({"name":"L","schemaVersion":"14"})", {"L", 0}},
        {R"({"name":"L","schemaVersion":-1})", {"L", 0}},
        {R"({"name":"L","schemaVersion":18446744073709551615})", {"L", 18446744073709551615u}},
        {R"({"name":3})", {"未命名资料库", 0}},
        {R"({})", {"未命名资料库", 0}},
        {R"([14])", {"未命名资料库", 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_manifest(nlohmann::json::parse(c.manifest)), c.info) << c.manifest;
}

// When the folder for stamp 7 already exists, the next stamp, 8, is used instead.
TEST_F(Packages, StampedFoldersNeverCollide) {
    auto first = make_stamped_dir(root_.path(), "xev_export_", 7);
    auto second = make_stamped_dir(root_.path(), "xev_export_", 7);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "xev_export_7");
    EXPECT_EQ(second->filename(), "xev_export_8");
}

TEST_F(Packages, OneVolumeTravelsWithItsPeaks) {
    ::testing::internal::CaptureStderr();
    // The destination's missing folders are created, and an empty package name is allowed.
    auto ex = export_to(out_ / "new" / "folder" / "a.zip", "A", "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ex) << ex.error();
    EXPECT_EQ(*ex, (ExportReport{"", 1, 2, (out_ / "new" / "folder" / "a.zip").string()}));
    EXPECT_THAT(err, HasSubstr("[corvane] 按盘导出波形：1 条"));
    EXPECT_EQ(entries_of(out_ / "new" / "folder" / "a.zip"),
              (std::vector<std::string>{"manifest.json", "quarn.db", "quarn.peaks"}));
    // The export's temporary folder is gone from the source data folder afterwards.
    EXPECT_TRUE(working_folders(from_).empty());

    // The same file on this machine: known already, replaced by the package's peaks.
    ASSERT_TRUE(to_.peaks->put({"A", "door.wav"}, peaks_of(9)));
    // A mount system with no mounts, so no imported volume comes online.
    corvane_platform::mounts::ScopedMountSystem none(std::make_shared<corvane_platform::mounts::FakeMountSystem>());
    auto im = import_from(out_ / "new" / "folder" / "a.zip");
    ASSERT_TRUE(im) << im.error();
    EXPECT_EQ(im->package_name, "");
    EXPECT_EQ(im->volumes, (std::vector<std::string>{"A"}));
    EXPECT_EQ(im->assets_added, 1u);
    // Before merging, copies of the target's quarn.db and quarn.peaks are placed in a stamped
    // backup folder inside its data folder.
    EXPECT_THAT(im->backup_path, StartsWith((to_.data / "xev_backup_").string()));
    EXPECT_EQ(to_.peaks->get({"A", "door.wav"}), peaks_of(1));
    // Only volume A was exported, so B's peaks do not arrive.
    EXPECT_FALSE(to_.peaks->contains({"B", "bird.wav"}));
    EXPECT_EQ(working_folders(to_), (std::vector<std::string>{"xev_backup_"}));
    EXPECT_EQ(names_in(im->backup_path), (std::vector<std::string>{"quarn.db", "quarn.peaks"}));

    // A second import makes a second backup; both stay.
    ASSERT_TRUE(import_from(out_ / "new" / "folder" / "a.zip"));
    EXPECT_EQ(working_folders(to_), (std::vector<std::string>{"xev_backup_", "xev_backup_"}));
}

TEST_F(Packages, WholeCatalogueAndItsPeakFile) {
    auto ex = export_to(out_ / "all.zip", std::nullopt);
    ASSERT_TRUE(ex) << ex.error();
    EXPECT_EQ(ex->asset_count, 2u);
    EXPECT_EQ(entries_of(out_ / "all.zip"), (std::vector<std::string>{"manifest.json", "quarn.db", "quarn.peaks"}));
    // After the peak file is deleted, the export still succeeds and simply leaves quarn.peaks out
    // of the archive.
    fs::remove(from_.data / "quarn.peaks");
    ASSERT_TRUE(export_to(out_ / "all.zip", std::nullopt));
    EXPECT_EQ(entries_of(out_ / "all.zip"), (std::vector<std::string>{"manifest.json", "quarn.db"}));
}

// Destinations that name the data folder's own files, including the WAL file and a path spelled
// through ".", are refused before anything is written, and the database bytes stay unchanged. A
// new file name inside the same folder is allowed.
TEST_F(Packages, ExportNeverWritesOverTheDataFolder) {
    for (const fs::path& dest : {from_.data / "quarn.db", from_.data / "quarn.peaks", from_.data / "quarn.db-wal",
                                from_.data / "." / "quarn.db"}) {
        const std::string before = slurp(from_.data / "quarn.db");
        auto r = export_to(dest, "A");
        ASSERT_FALSE(r) << dest;
        EXPECT_THAT(r.error(), StartsWith("打包失败: 目标是数据目录自己的文件："));
        EXPECT_EQ(slurp(from_.data / "quarn.db"), before);
    }
    EXPECT_TRUE(export_to(from_.data / "pkg.zip", "A"));
}

// A volume comes online at the mount point this machine reports for its id. B is not mounted here,
// so it is offline with no mount point, although it was online in the source.
TEST_F(Packages, NewVolumesMountedHereGoOnline) {
    ASSERT_TRUE(export_to(out_ / "a.zip", std::nullopt));
    auto mounts = std::make_shared<corvane_platform::mounts::FakeMountSystem>();
    mounts->mount("/media/here-a", "A", "Disk A");
    corvane_platform::mounts::ScopedMountSystem scoped(mounts);
    ASSERT_TRUE(import_from(out_ / "a.zip"));
    const Volume a = to_.repo->get_volume("A").value().value();
    EXPECT_TRUE(a.is_online);
    EXPECT_EQ(a.mount_point, "/media/here-a");
    const Volume b = to_.repo->get_volume("B").value().value();
    EXPECT_FALSE(b.is_online);
    EXPECT_EQ(b.mount_point, std::nullopt);
}

TEST_F(Packages, ManifestRulesOnImport) {
    corvane_platform::mounts::ScopedMountSystem none(std::make_shared<corvane_platform::mounts::FakeMountSystem>());
    const fs::path good = from_.data / "good.db";
    // export_library_db writes a database holding only volume A, which serves as the package's
    // quarn.db.
    ASSERT_TRUE(from_.repo->export_library_db(good, "A"));
    const std::string db = slurp(good);

    // A schema version above 14 is refused, and no working folder is left behind.
    auto newer = import_from(craft("v15.zip", {{"manifest.json", R"({"name":"N","schemaVersion":15})"}, {"quarn.db", db}}));
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error(), "资料包 schema 版本(15)高于本程序支持的版本(14)，请先升级 Corvane 再导入");
    EXPECT_TRUE(working_folders(to_).empty());

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
        const char* error_start;
    };
    // Each broken package is refused with an error beginning with the given text; no working
    // folder stays and no volume is merged.
    const std::vector<Case> refused = {
        {"no manifest", {{"quarn.db", db}}, "读 manifest 失败: No such file or directory (os error 2)（不是合法的资料库包？）"},
        {"not UTF-8", {{"manifest.json", "\xff"}, {"quarn.db", db}}, "读 manifest 失败: "},
        {"not JSON", {{"manifest.json", "{"}, {"quarn.db", db}}, "解析 manifest 失败: "},
        {"no database", {{"manifest.json", "{}"}}, "database error: 挂载资料包数据库失败: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = import_from(craft(std::string(c.what) + ".zip", c.entries));
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), StartsWith(c.error_start));
        EXPECT_TRUE(working_folders(to_).empty());
    }
    EXPECT_EQ(to_.repo->list_volumes().value().size(), 0u);

    // Older versions, and versions that are no integer, are read as 0 and accepted.
    auto old = import_from(craft("v0.zip", {{"manifest.json", R"({"schemaVersion":"14","name":7})"}, {"quarn.db", db}}));
    ASSERT_TRUE(old) << old.error();
    EXPECT_EQ(old->package_name, "未命名资料库");
    EXPECT_EQ(old->volumes, (std::vector<std::string>{"A"}));
}

TEST_F(Packages, PeakFilesOfThePackage) {
    corvane_platform::mounts::ScopedMountSystem none(std::make_shared<corvane_platform::mounts::FakeMountSystem>());
    const fs::path db = from_.data / "a.db";
    ASSERT_TRUE(from_.repo->export_library_db(db, "A"));
    // The whole peak cache goes in: the records of volume B are not the package's.
    auto r = import_from(craft("p.zip", {{"manifest.json", "{}"}, {"quarn.db", slurp(db)},
                                          {"quarn.peaks", slurp(from_.data / "quarn.peaks")}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(to_.peaks->contains({"A", "door.wav"}));
    EXPECT_FALSE(to_.peaks->contains({"B", "bird.wav"}));

    // A peak file of the older format is emptied when opened: nothing merged, no error.
    std::string legacy = slurp(from_.data / "quarn.peaks");
    // The first eight bytes, the file's format tag, are swapped for the older tag. On opening, the
    // peaks are emptied, but the assets are still added and no error is returned.
    legacy.replace(0, 8, "QNPEAKS1");
    Machine third(root_ / "third");
    auto r1 = import_package(*third.repo, *third.peaks, third.data,
                             craft("p1.zip", {{"manifest.json", "{}"}, {"quarn.db", slurp(db)}, {"quarn.peaks", legacy}})
                                 .string());
    ASSERT_TRUE(r1) << r1.error();
    EXPECT_TRUE(third.peaks->entries().empty());
    EXPECT_EQ(r1->assets_added, 1u);

    // A peak file that is none is refused before the merge: nothing of the package stays.
    const std::pair<const char*, const char*> refused[] = {
        {"NOTPEAKSxxxxxxxx", "database error: 峰值文件魔数不匹配（非 quarn.peaks）"},
        {"QNP", "database error: 读峰值文件头失败: failed to fill whole buffer"},
    };
    // A wrong tag and a 3-byte header are both refused before merging. Each case gets its own
    // fresh machine, so the checks that nothing stayed are not affected by the other case.
    for (const auto& [peak_bytes, error] : refused) {
        SCOPED_TRACE(peak_bytes);
        Machine fourth(root_ / "fourth" / peak_bytes);
        auto r2 = import_package(
            *fourth.repo, *fourth.peaks, fourth.data,
            craft(std::string(peak_bytes) + ".zip", {{"manifest.json", "{}"}, {"quarn.db", slurp(db)}, {"quarn.peaks", peak_bytes}})
                .string());
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error(), error);
        EXPECT_TRUE(fourth.repo->list_volumes().value().empty());
        EXPECT_TRUE(fourth.repo->list_assets(std::nullopt, 10, 0, std::nullopt).value().empty());
        EXPECT_TRUE(working_folders(fourth).empty());
    }
}

TEST_F(Packages, CraftedPackagesMergeNothingAndWriteNothingOutside) {
    corvane_platform::mounts::ScopedMountSystem none(std::make_shared<corvane_platform::mounts::FakeMountSystem>());
    const fs::path good = from_.data / "good.db";
    ASSERT_TRUE(from_.repo->export_library_db(good, "A"));
    fs::path viewed = from_.data / "viewed.db";
    ASSERT_TRUE(from_.repo->export_library_db(viewed, "A"));
    {
        auto v = SqliteRepository::open(viewed).value();
        ASSERT_TRUE(v->with_connection([](sqlite::Connection& c) {
            return c.execute_batch("CREATE TRIGGER t AFTER INSERT ON prefs BEGIN DELETE FROM prefs; END;");
        }));
    }
    // A package database that contains a trigger is refused when it is attached, before any backup
    // is made.
    auto r = import_from(craft("trigger.zip", {{"manifest.json", "{}"}, {"quarn.db", slurp(viewed)}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "database error: 挂载资料包数据库失败: 数据库含有视图或触发器");
    // Refused before the backup: no folder of the import stays.
    EXPECT_TRUE(working_folders(to_).empty());
    EXPECT_TRUE(to_.repo->list_volumes().value().empty());
    // The target data folder holds only its catalogue, that catalogue's WAL and shared-memory
    // files, and its peak file.
    EXPECT_EQ(names_in(to_.data), (std::vector<std::string>{"quarn.db", "quarn.db-shm", "quarn.db-wal", "quarn.peaks"}));
}

}  // namespace
}  // namespace quarn_core::package
