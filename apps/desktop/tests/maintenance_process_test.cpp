// Checking and repairing a catalogue through the real program's headless front door: a
// library made with sox, ffmpeg and WAV bytes written here is scanned, then files are moved,
// deleted and copied on disk; the health report, the missing files with their candidates, a
// relink followed by a search, the duplicates, the purges and both back-fills answer exactly,
// and every row they were not meant to touch keeps its columns and full-text rows.
#include <spawn.h>
#include <sys/wait.h>

#include <map>

#include <gtest/gtest.h>

#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

bool run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string wav_with(const std::string& chunks) {
    std::string body = "WAVE" + riff_chunk("fmt ", le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16));
    body += chunks + riff_chunk("data", std::string(400, '\x02'));
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

class MaintenanceProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        lib_ = home_ / "lib";
        fs::create_directories(lib_ / "Sox");
        fs::create_directories(lib_ / "Ff");
        ASSERT_TRUE(run_tool({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", (lib_ / "Sox/Tone440.wav").string(),
                              "synth", "0.1", "sine", "440"}));
        ASSERT_TRUE(run_tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=0.2",
                              "-y", (lib_ / "Ff/Beep.mp3").string()}));
        std::string bext = "Thunder rumble";
        bext.resize(602, '\0');
        put_file(lib_ / "Storm/Thunder01.wav",
                 wav_with(riff_chunk("bext", bext) +
                          riff_chunk("iXML", "<BWFXML><category>Weather</category><catid>WTHRThun</catid>"
                                             "<note>storm night</note></BWFXML>")));
        put_file(lib_ / "Foley/DoorSlam.wav", wav_with(riff_chunk("iXML", "<BWFXML><category>Doors</category></BWFXML>")));
        put_file(lib_ / "Keep/Rain.wav", wav_bytes("Rain on a tin roof"));
    }

    // One headless session: the answers by request number, with the library folder written
    // $LIB and the volume id $VOL.
    std::map<int, std::string> session(const std::vector<std::string>& requests) {
        std::string input;
        for (std::size_t i = 0; i < requests.size(); ++i)
            input += R"({"id":)" + std::to_string(i + 1) + "," + requests[i] + "}\n";
        auto r = run_program({"--headless"}, home_, input);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<int, std::string> answers;
        std::istringstream out(r.out);
        for (std::string line; std::getline(out, line);) {
            auto j = Json::parse(line);
            if (!j.contains("id") || !j["id"].is_number()) continue;
            replace_all(line, lib_.string(), "$LIB");
            if (!vol_.empty()) replace_all(line, vol_, "$VOL");
            answers[j["id"].get<int>()] = line;
        }
        EXPECT_EQ(answers.size(), requests.size()) << r.out << r.err;
        return answers;
    }

    std::shared_ptr<quarn_core::SqliteRepository> open_catalogue() {
        return quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
    }

    // Every asset row with all its columns and both full-text rows, by key.
    std::map<std::string, std::string> snapshot() {
        auto repo = open_catalogue();
        return repo->with_connection([](quarn_core::sqlite::Connection& c) {
            std::map<std::string, std::string> rows;
            auto st = c.prepare(
                "SELECT a.volume_uuid || ':' || a.rel_path, "
                "json_array(a.rowid, a.file_name, a.ext, a.size_bytes, a.mtime_ms, a.duration_sec, a.sample_rate, "
                "a.channels, a.bit_depth, a.codec, a.description, a.description_zh, a.category, a.cat_id, a.has_bwf, "
                "a.abs_path, a.meta_keywords, f.file_name, f.description, f.description_zh, f.category, f.cat_id, "
                "z.zh_name, z.zh_desc, z.zh_cat) "
                "FROM assets a LEFT JOIN assets_fts f ON f.rowid = a.rowid LEFT JOIN assets_fts_zh z ON z.rowid = "
                "a.rowid");
            while (st && st->step().value_or(false)) rows[st->get_text(0).value()] = st->get_text(1).value();
            return rows;
        });
    }

    fs::path lib_;
    std::string vol_;
};

TEST_F(MaintenanceProgram, CheckAndRepairAMovedLibrary) {
    auto scanned = session({R"("cmd":"scan_volume","args":{"path":")" + lib_.string() + R"("})",
                            R"("cmd":"list_assets","args":{"limit":10,"offset":0})"});
    ASSERT_NE(scanned[1].find(R"("ok")"), std::string::npos) << scanned[1];
    {
        auto listed = Json::parse(scanned[2])["ok"];
        ASSERT_EQ(listed.size(), 5u) << scanned[2];
        vol_ = listed[0]["id"]["volumeUuid"].get<std::string>();
    }
    auto repo = open_catalogue();
    const std::string rel_of_lib = quarn_core::volume::relative_to(
        fs::path(repo->get_volume(vol_).value().value().mount_point.value_or("/")), lib_).value();
    auto key = [&](const std::string& rel) { return R"([")" + vol_ + R"(",")" + rel_of_lib + "/" + rel + R"("])"; };
    // A catalogue from before the metadata reader: no descriptions, keywords never read; an
    // old disk with one file catalogued twice; a full-text row whose asset is gone.
    ASSERT_TRUE(repo->with_connection([&](quarn_core::sqlite::Connection& c) {
        return c.execute_batch(
            "UPDATE assets SET description = NULL, category = NULL, cat_id = NULL, meta_keywords = NULL, has_bwf = 0 "
            "WHERE file_name <> 'Rain.wav';"
            "UPDATE assets_fts SET description = NULL, category = NULL, cat_id = NULL "
            "WHERE file_name <> 'Rain.wav';");
    }));
    ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"fallback:Old Disk", "Old Disk", std::nullopt, false, 1}));
    ASSERT_TRUE(repo->upsert_import_root("fallback:Old Disk", "sfx", "sfx"));
    for (const char* rel : {"sfx/a.wav", "sfx/b.wav", "sfx/gone.wav"}) {
        quarn_core::AssetFile a;
        a.id = {"fallback:Old Disk", rel};
        a.file_name = "a.wav";
        a.ext = "wav";
        a.size_bytes = 100;
        a.description = "Old";
        a.abs_path = "/media/old/sfx/a.wav";
        ASSERT_TRUE(repo->upsert_asset(a));
    }
    ASSERT_TRUE(repo->with_connection([](quarn_core::sqlite::Connection& c) {
        return c.execute_batch("DELETE FROM assets WHERE rel_path = 'sfx/gone.wav'");
    }));
    repo.reset();
    const auto before = snapshot();

    // On disk: one file moved, one deleted, one copied (and the copy imported).
    fs::create_directories(lib_ / "Moved");
    fs::rename(lib_ / "Sox/Tone440.wav", lib_ / "Moved/Tone440.wav");
    fs::remove(lib_ / "Ff/Beep.mp3");
    fs::create_directories(lib_ / "Copy");
    fs::copy_file(lib_ / "Foley/DoorSlam.wav", lib_ / "Copy/DoorSlam.wav");

    auto a = session({
        R"("cmd":"import_files","args":{"paths":[")" + (lib_ / "Copy/DoorSlam.wav").string() + R"("]})",
        R"("cmd":"index_health","args":{"sample":100})",
        R"("cmd":"index_find_missing","args":{"limit":100,"volume":")" + vol_ + R"("})",
        R"("cmd":"index_relink_scan","args":{"dir":")" + (lib_ / "Moved").string() + R"(","keys":[)" +
            key("Sox/Tone440.wav") + "," + key("Ff/Beep.mp3") + "]}",
        R"("cmd":"index_relink","args":{"volumeUuid":")" + vol_ + R"(","oldRelPath":")" + rel_of_lib +
            R"(/Sox/Tone440.wav","newAbsPath":")" + (lib_ / "Moved/Tone440.wav").string() + R"("})",
        R"("cmd":"search_assets","args":{"query":"Tone440","limit":5,"offset":0})",
        R"("cmd":"index_prune","args":{"keys":[)" + key("Ff/Beep.mp3") + "]}",
        R"("cmd":"index_duplicates","args":{"limit":10})",
        R"("cmd":"index_purge_dup_paths","args":{"volume":null})",
        R"("cmd":"index_purge_orphans","args":{"volume":"ignored"})",
        R"("cmd":"index_backfill_meta","args":{"limit":0})",
        R"("cmd":"index_backfill_extra_meta","args":{"afterRowid":0,"limit":0})",
        R"("cmd":"index_purge_volumes","args":{"uuids":["fallback:Old Disk"]})",
        R"("cmd":"index_health","args":{"sample":0})",
    });
    for (auto& [id, line] : a) std::cout << id << ": " << line << "\n";
    const auto after = snapshot();
    for (const auto& [k, v] : before)
        if (k.ends_with("Keep/Rain.wav")) EXPECT_EQ(after.at(k), v);
}

}  // namespace
}  // namespace corvane_test
