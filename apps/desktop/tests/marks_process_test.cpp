// The marks as a user lives with them: made and played in one headless run of the real
// program, then exported, imported and refused by later runs of its `call` front door, so
// that each of those is a restart with its start-up clear of the history; the backup is
// carried to a second HOME and a damaged copy is refused there.
#include <gtest/gtest.h>

#include <chrono>

#include "headless_session.hpp"
#include "test_support.hpp"
#include "wav_bytes.hpp"

namespace corvane_test {
namespace {

// Marked items of user folders with folder, parent folder and snapshot, and the Marks
// container's own items (which travel as keys only), in a form that does not depend on ids
// or times.
const char* const MARKS_SQL =
    "SELECT f.name, COALESCE(p.name, '-'), wi.volume_uuid, wi.rel_path, wi.snap_name, wi.snap_desc, "
    "wi.snap_desc_zh, wi.snap_cat, wi.snap_dur FROM workspace_items wi JOIN workspace_folders f ON "
    "f.id = wi.folder_id LEFT JOIN workspace_folders p ON p.id = f.parent_id WHERE f.is_special = 0 "
    "UNION ALL SELECT '标记', '-', wi.volume_uuid, wi.rel_path, '', '', '', '', '' FROM workspace_items wi "
    "JOIN workspace_folders f ON f.id = wi.folder_id WHERE f.is_special = 2 ORDER BY 1, 2, 3, 4";
const char* const FOLDERS_SQL =
    "SELECT f.name, COALESCE(p.name, '-'), f.is_special FROM workspace_folders f LEFT JOIN workspace_folders p ON "
    "p.id = f.parent_id ORDER BY 1, 2";
const char* const HISTORY_SQL =
    "SELECT wi.rel_path FROM workspace_items wi JOIN workspace_folders f ON f.id = wi.folder_id "
    "WHERE f.is_special = 1 ORDER BY wi.added_at DESC";

class MarksProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        const fs::path mount = home_ / "mnt";
        fs::create_directories(data_dir());
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"V", "Lib", mount.string(), true, 1}));
        for (const char* name : {"door.wav", "rain.wav", "wind.wav"}) {
            fs::create_directories(mount / "sfx");
            write_file(mount / "sfx" / name, test_wav::pcm16_wav(8000, 1, 400));
            quarn_core::AssetFile a;
            a.id = {"V", std::string("sfx/") + name};
            a.file_name = name;
            a.ext = "wav";
            a.size_bytes = 844;
            a.duration_sec = 0.05;
            a.description = std::string("Quiet ") + name;
            a.description_zh = "安静";
            a.category = "AMB";
            a.abs_path = (mount / a.id.rel_path).string();
            ASSERT_TRUE(repo->upsert_asset(a));
        }
    }

    // The data folder a program run with HOME set to `home` uses.
    fs::path data_dir_of(const fs::path& home) {
        ::setenv("HOME", home.c_str(), 1);
        fs::path dir = data_dir();
        ::setenv("HOME", home_.c_str(), 1);
        return dir;
    }

    // The printed answer of one run; "ERR " and the error line when it failed.
    std::string call(const fs::path& home, const std::string& command, const Json& args = Json::object()) {
        auto r = run_program({"call", command, args.dump()}, home);
        if (r.status != 0) return "ERR " + r.err.substr(0, r.err.find_last_not_of('\n') + 1);
        return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    }
    static std::int64_t create(HeadlessSession& s, const std::string& name,
                               std::optional<std::int64_t> parent = std::nullopt) {
        Json args{{"name", name}};
        if (parent) args["parentId"] = *parent;
        const Json folder = s.ok("create_workspace_folder", args);
        EXPECT_TRUE(folder.is_object()) << folder.dump();
        return folder.is_object() ? folder["id"].get<std::int64_t>() : -1;
    }
    // Plays the file, then lets the clock pass the millisecond in which its history entry was
    // stamped, so that the next play's entry is newer.
    static void play(HeadlessSession& s, const std::string& rel) {
        EXPECT_EQ(s.ok("play", {{"volumeUuid", "V"}, {"relPath", rel}, {"seekSecs", 0}, {"windowSecs", 0.05}}),
                  Json(nullptr));
        const auto ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        for (const auto answered = ms(); ms() == answered;) {
        }
    }

    // Every row of `sql` in the database under `home`, columns joined by '|' (NULL shown as
    // "-"), one line per row.
    std::string rows(const fs::path& home, const char* sql) {
        auto repo = quarn_core::SqliteRepository::open(data_dir_of(home) / "quarn.db").value();
        return repo->with_connection([sql](quarn_core::sqlite::Connection& c) {
            std::string out;
            auto st = c.prepare(sql).value();
            while (*st.step()) {
                for (int i = 0; i < sqlite3_column_count(st.raw()); ++i) {
                    const unsigned char* v = sqlite3_column_text(st.raw(), i);
                    out += (i ? "|" : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("-"));
                }
                out += "\n";
            }
            return out;
        });
    }
};

TEST_F(MarksProgram, MarksAndKeptHistorySurviveRestartsAndTravelInTheBackup) {
    {
        HeadlessSession s(home_);
        EXPECT_EQ(s.ok("set_pref", {{"key", "ws.history.autoClear"}, {"value", "0"}}), Json(nullptr));
        const auto doors = create(s, "门");
        const auto sub = create(s, "Wood", doors);
        EXPECT_EQ(s.ok("add_workspace_items",
                       {{"folderId", doors}, {"items", Json::parse(R"([["V","sfx/door.wav"],["V","sfx/rain.wav"]])")}}),
                  Json(nullptr));
        EXPECT_EQ(s.ok("add_workspace_items",
                       {{"folderId", sub}, {"items", Json::parse(R"([["V","sfx/wind.wav"],["V","gone/x.wav"]])")}}),
                  Json(nullptr));
        // The Marks container's own items: its id from the listing.
        std::int64_t marks = -1;
        for (const auto& f : s.ok("list_workspace_folders"))
            if (f["isSpecial"] == 2) marks = f["id"].get<std::int64_t>();
        EXPECT_EQ(s.ok("add_workspace_items", {{"folderId", marks}, {"items", Json::parse(R"([["V","sfx/rain.wav"]])")}}),
                  Json(nullptr));

        play(s, "sfx/door.wav");
        play(s, "sfx/rain.wav");
        play(s, "sfx/wind.wav");
        EXPECT_EQ(s.finish(), 0) << s.stderr_text();
    }
    EXPECT_EQ(rows(home_, HISTORY_SQL), "sfx/wind.wav\nsfx/rain.wav\nsfx/door.wav\n");

    const fs::path backup = home_ / "carried" / "marks.xevmark";
    fs::create_directories(backup.parent_path());
    EXPECT_EQ(call(home_, "export_workspace_to", {{"path", backup}}), "5");
    // That run was a restart: the kept history is still there.
    EXPECT_EQ(rows(home_, HISTORY_SQL), "sfx/wind.wav\nsfx/rain.wav\nsfx/door.wav\n");

    // A fresh HOME on "another machine": no catalogue at all, so every snapshot comes from the file.
    const fs::path other = home_ / "other";
    fs::create_directories(other);
    EXPECT_EQ(call(other, "import_workspace_from", {{"path", backup}}),
              R"({"folders_created":2,"folders_reused":0,"items_added":5})");
    EXPECT_EQ(rows(other, MARKS_SQL), rows(home_, MARKS_SQL));
    EXPECT_EQ(rows(other, FOLDERS_SQL), rows(home_, FOLDERS_SQL));
    EXPECT_EQ(rows(other, HISTORY_SQL), "");

    // One flipped byte in the ciphertext: refused with the exact text, nothing changed.
    std::string data = read_file(backup);
    data[30] = static_cast<char>(data[30] ^ 0x01);
    const fs::path tampered = home_ / "carried" / "tampered.xevmark";
    write_file(tampered, data);
    const std::string marks_before = rows(other, MARKS_SQL), folders_before = rows(other, FOLDERS_SQL);
    EXPECT_EQ(call(other, "import_workspace_from", {{"path", tampered}}),
              "ERR 无法解密：文件损坏，或不是 Corvane 的标记备份");
    EXPECT_EQ(rows(other, MARKS_SQL), marks_before);
    EXPECT_EQ(rows(other, FOLDERS_SQL), folders_before);
}

}  // namespace
}  // namespace corvane_test
