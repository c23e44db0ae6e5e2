// Library packages through the real program's `call` front door: one volume of a catalogue
// with peaks carried into a fresh HOME (what each side then finds is asked in one headless
// run per HOME), and crafted packages refused there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "quarn_core/peaks.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture whose HOME holds a catalogue of two volumes, three assets and stored peaks, written
// before any program run; other_home_ is a second, empty HOME nested inside it, and out_ receives
// the packages.
class PackageProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        other_home_ = home_ / "other";
        fs::create_directories(other_home_);
        out_ = home_ / "out";
        fs::create_directories(out_);
        fs::create_directories(data_dir());
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        // Both mount paths point nowhere on disk, so what travels can only be catalogue rows and
        // stored peaks, not audio files.
        ASSERT_TRUE(repo->upsert_volume({"A", "Disk A", "/nonexistent-corvane/a", false, 1}));
        ASSERT_TRUE(repo->upsert_volume({"B", "Disk B", "/nonexistent-corvane/b", false, 1}));
        // Two assets on A and one on B; only the door slam gets a Chinese description, which the
        // search for "关门" later finds on both sides.
        ASSERT_TRUE(repo->upsert_assets({asset("A", "sfx/door slam.wav", "关门"), asset("A", "amb/wind.wav", ""),
                                         asset("B", "birds/finch.wav", "")}));
        auto peaks = quarn_core::PeakStore::open(data_dir() / "quarn.peaks").value();
        // Peaks exist for the door slam on A and the finch on B, not for the wind; the finch's
        // stay behind when only A is exported, so get_peaks for it answers null in the fresh HOME.
        ASSERT_TRUE(peaks->put({"A", "sfx/door slam.wav"}, {48000, 1, 3, {{-0.5f, 0.5f}, {-0.25f, 0.25f}}}));
        ASSERT_TRUE(peaks->put({"B", "birds/finch.wav"}, {48000, 1, 3, {{-0.1f, 0.1f}}}));
    }

    // The file name is what follows the last '/': for "sfx/door slam.wav", rfind gives 3, so it is
    // "door slam.wav"; without a '/', npos + 1 wraps to 0 and the whole path is kept.
    static quarn_core::AssetFile asset(std::string volume, std::string rel, std::string zh) {
        quarn_core::AssetFile a;
        a.id = {std::move(volume), std::move(rel)};
        a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
        a.ext = "wav";
        a.size_bytes = 1;
        // An empty zh leaves description_zh unset rather than setting it to an empty string.
        if (!zh.empty()) a.description_zh = zh;
        a.abs_path = "/abs/" + a.id.rel_path;
        return a;
    }

    ProcessResult call(const fs::path& home, const std::string& command, const nlohmann::json& args) {
        return run_program({"call", command, args.dump()}, home);
    }
    // The output comes back untrimmed, so expected answers end in "\n".
    std::string ok(const fs::path& home, const std::string& command, const nlohmann::json& args) {
        auto r = call(home, command, args);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        return r.out;
    }
    fs::path other_data() const { return other_home_ / ".local" / "share" / "Corvane"; }

    // Every file below a folder, relative to it.
    static std::vector<std::string> files_below(const fs::path& dir) {
        // Directories are listed too, and a read error or a missing folder ends the walk early
        // instead of failing; sorting makes the result independent of directory order.
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            out.push_back(fs::relative(it->path(), dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path other_home_, out_;
};

TEST_F(PackageProgram, OneVolumeIsFoundWithItsPeaksInAFreshHome) {
    const fs::path pkg = out_ / "disk-a.zip";
    // assetCount 2 is the two assets of volume A; B's finch is left out.
    EXPECT_EQ(ok(home_, "export_library_package", {{"dest", pkg.string()}, {"name", "Lib A"}, {"volume", "A"}}),
              R"({"packageName":"Lib A","assetCount":2,"volumeCount":2,"destPath":")" + pkg.string() + "\"}\n");

    const auto imported = nlohmann::ordered_json::parse(ok(other_home_, "import_library_package", {{"src", pkg.string()}}));
    EXPECT_EQ(imported["packageName"], "Lib A");
    EXPECT_EQ(imported["volumes"], nlohmann::json::array({"A"}));
    EXPECT_EQ(imported["assetsAdded"], 2);
    EXPECT_EQ(imported["assetsUpdated"], 0);
    // The import first backs up the receiving data folder into a path under it that starts with
    // xev_backup_.
    EXPECT_THAT(imported["backupPath"].get<std::string>(), StartsWith((other_data() / "xev_backup_").string()));

    // What each side finds, one headless run per HOME.
    const Json search{{"query", "关门"}, {"limit", 10}, {"offset", 0}};
    const Json door{{"volumeUuid", "A"}, {"relPath", "sfx/door slam.wav"}};
    const auto here = headless_answers(home_, {{{"id", 1}, {"cmd", "search_assets"}, {"args", search}},
                                               {{"id", 2}, {"cmd", "get_peaks"}, {"args", door}}});
    const auto there = headless_answers(
        other_home_, {{{"id", 1}, {"cmd", "search_assets"}, {"args", search}},
                      {{"id", 2}, {"cmd", "get_peaks"}, {"args", door}},
                      {{"id", 3}, {"cmd", "search_assets"}, {"args", {{"query", "finch"}, {"limit", 10}, {"offset", 0}}}},
                      {{"id", 4}, {"cmd", "get_peaks"}, {"args", {{"volumeUuid", "B"}, {"relPath", "birds/finch.wav"}}}}});
    // Assert that every answer arrived and succeeded before comparing, so a missing id stops the
    // test instead of reading an absent entry.
    for (int id : {1, 2, 3, 4}) ASSERT_TRUE(there.contains(id) && there.at(id).contains("ok")) << id;
    for (int id : {1, 2}) ASSERT_TRUE(here.contains(id) && here.at(id).contains("ok")) << id;
    EXPECT_EQ(there.at(1)["ok"], here.at(1)["ok"]);
    EXPECT_THAT(there.at(1)["ok"].dump(), HasSubstr("door slam.wav"));
    // Only volume A travelled, so the finch is not found in the fresh HOME.
    EXPECT_EQ(there.at(3)["ok"], Json::array());
    EXPECT_EQ(there.at(2)["ok"], here.at(2)["ok"]);
    EXPECT_NE(there.at(2)["ok"], Json(nullptr));
    EXPECT_EQ(there.at(4)["ok"], Json(nullptr));
}

TEST_F(PackageProgram, CraftedPackagesAreRefused) {
    const fs::path pkg = out_ / "disk-a.zip";
    ok(home_, "export_library_package", {{"dest", pkg.string()}, {"name", "Lib A"}, {"volume", "A"}});
    // A fresh catalogue on the other side, so that nothing merged would show.
    ok(other_home_, "list_assets", {{"limit", 10}, {"offset", 0}});
    const auto before = files_below(other_data());

    // The manifest nests 100,000 arrays deep, far past the 256 levels the expected error names.
    const std::string deep_manifest = R"({"name":"Deep","schemaVersion":14,"extra":)" + nested_arrays(100'000) + "}";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> extra;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"traversal names and a newer schema",
         {{"../../escaped.txt", "x"}, {"/tmp/corvane-escaped.txt", "x"}, {"manifest.json", R"({"schemaVersion":15})"}},
         "资料包 schema 版本(15)"},
        {"17 entries", {{"a1", ""}, {"a2", ""}, {"a3", ""}, {"a4", ""}, {"a5", ""}, {"a6", ""}, {"a7", ""},
                        {"a8", ""}, {"a9", ""}, {"a10", ""}, {"a11", ""}, {"a12", ""}, {"a13", ""}, {"a14", ""}},
         "解压失败: 资料包条目过多"},
        {"a manifest nested 100,000 levels", {{"manifest.json", deep_manifest}},
         "解析 manifest 失败: nesting deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The exported package with entries added (a new manifest replaces the old one).
        const fs::path crafted = out_ / (std::string(c.what) + ".zip");
        // Each case starts from a fresh copy of the export, so one case's entries never leak into
        // the next.
        fs::copy_file(pkg, crafted, fs::copy_options::overwrite_existing);
        int err = 0;
        zip_t* za = zip_open(crafted.c_str(), 0, &err);
        ASSERT_NE(za, nullptr);
        for (const auto& [name, data] : c.extra) {
            // The buffer is not copied or freed by libzip; it must outlive zip_close, which it
            // does because the case owns it.
            zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
            // ENC_RAW keeps names such as "../../escaped.txt" as given; OVERWRITE lets a new
            // manifest.json replace the exported one.
            ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE), 0) << zip_strerror(za);
        }
        ASSERT_EQ(zip_close(za), 0);

        auto r = call(other_home_, "import_library_package", {{"src", crafted.string()}});
        EXPECT_EQ(r.status, 1);
        // The error text is looked for on both streams, as the test does not fix which one carries
        // it.
        EXPECT_THAT(r.out + r.err, HasSubstr(c.error));
    }
    EXPECT_EQ(ok(other_home_, "list_assets", {{"limit", 10}, {"offset", 0}}), "[]\n");
    EXPECT_EQ(files_below(other_data()), before);
    // The traversal names in the first case must not have produced files outside the data folder.
    EXPECT_FALSE(fs::exists(home_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/corvane-escaped.txt"));
}

}  // namespace
}  // namespace corvane_test
