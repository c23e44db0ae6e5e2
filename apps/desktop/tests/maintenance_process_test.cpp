// Checking and repairing a catalogue through the real program's headless front door: a
// library made with sox, ffmpeg and WAV bytes written here is scanned, then files are moved,
// deleted and copied on disk; the health report, the missing files with their candidates, a
// relink followed by a search, the duplicates, the purges and both back-fills answer exactly,
// and every row they were not meant to touch keeps its columns and full-text rows. The
// library lies on a disk of its own (a mount table the test gives the program), so the search
// for moved files walks only what the test made, whatever the rest of the machine holds.
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "quarn_core/volume.hpp"
#include "sound_files.hpp"
#include "test_support.hpp"
#include "tool_run.hpp"

namespace corvane_test {
namespace {

// Builds a mono 16-bit PCM WAV at 8000 Hz. The fmt chunk holds format 1, one channel, byte rate
// 16000 and block align 2, and it is followed by the extra chunks and then 400 data bytes. At
// 16000 bytes per second those last 0.025 s, the duration the duplicates answer expects for
// DoorSlam.
std::string wav_with(const std::string& chunks) {
    std::string body = "WAVE" + riff_chunk("fmt ", le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16));
    body += chunks + riff_chunk("data", std::string(400, '\x02'));
    // The RIFF size counts everything after the size field, from "WAVE" on, which is exactly what
    // body holds.
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is never
// scanned again.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// The kernel's escapes for a path in mountinfo: blank, tab, line feed and backslash.
std::string mountinfo_escaped(const std::string& path) {
    std::string out;
    for (const char c : path) {
        // Each escape is three octal digits: a blank (32) becomes \040 and a backslash (92)
        // becomes \134, as the mountinfo format writes them.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') out += fmt::format("\\{:03o}", static_cast<int>(c));
        else out.push_back(c);
    }
    return out;
}

class MaintenanceProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // This machine's mounts and one more: a disk without UUID or label at home/disk.
        disk_ = home_ / "disk";
        const fs::path table = home_ / "mountinfo";
        // The added line follows the mountinfo layout: mount id, parent id, major:minor, root,
        // escaped mount point, options, the "-" separator, file system type, source and super
        // options.
        write_file(table, read_file("/proc/self/mountinfo") + "999999 1 0:999999 / " +
                              mountinfo_escaped(disk_.string()) + " rw,relatime - ext4 /dev/corvane-test-disk rw\n");
        // env_ is passed only to the headless program; the test's own process opens the catalogue
        // without the fake table.
        env_ = preload_env(FAKE_MOUNTINFO_LIB);
        env_.push_back("CORVANE_TEST_MOUNTINFO=" + table.string());
        lib_ = disk_ / "Sounds";
        fs::create_directories(lib_ / "Sox");
        fs::create_directories(lib_ / "Ff");
        // A 0.1 s tone at 8000 Hz, mono and 16-bit, is 800 samples of 2 bytes, so the 1644 bytes
        // the answers expect include 1600 bytes of samples.
        ASSERT_TRUE(tool({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", (lib_ / "Sox/Tone440.wav").string(),
                              "synth", "0.1", "sine", "440"}));
        ASSERT_TRUE(tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=0.2",
                              "-y", (lib_ / "Ff/Beep.mp3").string()}));
        std::string bext = "Thunder rumble";
        // The bext chunk has a fixed 602-byte part with the description in its first field, so the
        // text is padded with NULs to that length.
        bext.resize(602, '\0');
        // Thunder01 carries both bext and iXML; its category, catid and note show up as Category,
        // CatId and Keywords in the final row check.
        put_file(lib_ / "Storm/Thunder01.wav",
                 wav_with(riff_chunk("bext", bext) +
                          riff_chunk("iXML", "<BWFXML><category>Weather</category><catid>WTHRThun</catid>"
                                             "<note>storm night</note></BWFXML>")));
        put_file(lib_ / "Foley/DoorSlam.wav", wav_with(riff_chunk("iXML", "<BWFXML><category>Doors</category></BWFXML>")));
        // Rain is the only file whose metadata survives when the test later rewinds the catalogue.
        put_file(lib_ / "Keep/Rain.wav", wav_bytes("Rain on a tin roof"));
    }

    // One headless session: the answers by request number, with the library folder written
    // $LIB and the volume id $VOL.
    std::map<int, std::string> session(const std::vector<std::string>& requests) {
        auto run = run_headless_lines(home_, numbered_requests(requests), env_);
        for (auto& [id, line] : run.lines) {
            // lib_ is replaced before disk_ because it lies under disk_; the other order would
            // leave "$DISK/Sounds" where "$LIB" is expected.
            replace_all(line, lib_.string(), "$LIB");
            replace_all(line, disk_.string(), "$DISK");
            // rel_ and vol_ are still empty during the first session, so they are only substituted
            // once known.
            if (!rel_.empty()) replace_all(line, rel_, "$REL");
            if (!vol_.empty()) replace_all(line, vol_, "$VOL");
            // checked_ms differs from run to run, so its digits become _ before the comparison.
            line = std::regex_replace(line, std::regex(R"("checked_ms":\d+)"), R"("checked_ms":_)");
        }
        // Every request must be answered; on a shortfall the program's stdout and stderr are shown
        // with the failure.
        EXPECT_EQ(run.lines.size(), requests.size()) << run.process.out << run.process.err;
        return run.lines;
    }

    std::shared_ptr<quarn_core::SqliteRepository> open_catalogue() {
        // Opens the catalogue that the program writes; value() throws and fails the test if it
        // cannot be opened.
        return quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
    }

    // Every asset row with all its columns and both full-text rows, by key.
    std::map<std::string, Json> snapshot() {
        auto repo = open_catalogue();
        return repo->with_connection([](quarn_core::sqlite::Connection& c) {
            std::map<std::string, Json> rows;
            // Each array holds 25 values: the 17 asset columns from rowid to meta_keywords, then 5
            // from assets_fts and 3 from assets_fts_zh. The LEFT JOINs keep an asset whose
            // full-text rows are missing, with nulls in their places, and the rowid shows whether
            // a row was updated in place.
            auto st = c.prepare(
                "SELECT a.volume_uuid || ':' || a.rel_path, "
                "json_array(a.rowid, a.file_name, a.ext, a.size_bytes, a.mtime_ms, a.duration_sec, a.sample_rate, "
                "a.channels, a.bit_depth, a.codec, a.description, a.description_zh, a.category, a.cat_id, a.has_bwf, "
                "a.abs_path, a.meta_keywords, f.file_name, f.description, f.description_zh, f.category, f.cat_id, "
                "z.zh_name, z.zh_desc, z.zh_cat) "
                "FROM assets a LEFT JOIN assets_fts f ON f.rowid = a.rowid LEFT JOIN assets_fts_zh z ON z.rowid = "
                "a.rowid");
            while (st && st->step().value_or(false)) rows[st->get_text(0).value()] = Json::parse(st->get_text(1).value());
            return rows;
        });
    }

    fs::path disk_, lib_;
    std::vector<std::string> env_;  // the program's: the mount table above
    std::string rel_;               // the library folder relative to its disk root
    // The volume id of the scanned library, substituted as $VOL in answers.
    std::string vol_;
};

TEST_F(MaintenanceProgram, CheckAndRepairAMovedLibrary) {
    auto scanned = session({R"("cmd":"scan_volume","args":{"path":")" + lib_.string() + R"("})",
                            R"("cmd":"list_assets","args":{"limit":10,"offset":0})"});
    ASSERT_NE(scanned[1].find(R"("ok")"), std::string::npos) << scanned[1];
    {
        // All five files from SetUp lie on the one test disk, so the first item's volumeUuid
        // serves for every row.
        auto listed = Json::parse(scanned[2])["ok"];
        ASSERT_EQ(listed.size(), 5u) << scanned[2];
        vol_ = listed[0]["id"]["volumeUuid"].get<std::string>();
    }
    auto repo = open_catalogue();
    // rel_ is the library folder relative to the volume's mount point, for example "Sounds" when
    // that mount point is disk_; a volume without a mount point counts from "/".
    rel_ = quarn_core::volume::relative_to(
        fs::path(repo->get_volume(vol_).value().value().mount_point.value_or("/")), lib_).value();
    // key builds a [volume, relative path] pair in the form that the relink scan and prune
    // requests take.
    auto key = [&](const std::string& rel) { return R"([")" + vol_ + R"(",")" + rel_ + "/" + rel + R"("])"; };
    // A catalogue from before the metadata reader: no descriptions, keywords never read; an
    // old disk with one file catalogued twice; a full-text row whose asset is gone.
    ASSERT_TRUE(repo->with_connection([&](quarn_core::sqlite::Connection& c) {
        // Both the asset rows and their full-text rows are blanked, so the back-fills below have
        // work to do and the snapshot records the blanked state.
        return c.execute_batch(
            "UPDATE assets SET description = NULL, category = NULL, cat_id = NULL, meta_keywords = NULL, has_bwf = 0 "
            "WHERE file_name <> 'Rain.wav';"
            "UPDATE assets_fts SET description = NULL, category = NULL, cat_id = NULL "
            "WHERE file_name <> 'Rain.wav';");
    }));
    ASSERT_TRUE(repo->upsert_volume(quarn_core::Volume{"fallback:Old Disk", "Old Disk", std::nullopt, false, 1}));
    ASSERT_TRUE(repo->upsert_import_root("fallback:Old Disk", "sfx", "sfx"));
    // gone.wav is not the last row, so no later insert takes over its row id.
    for (const char* rel : {"sfx/a.wav", "sfx/b.wav", "sfx/gone.wav", "sfx/c.wav"}) {
        quarn_core::AssetFile a;
        a.id = {"fallback:Old Disk", rel};
        // sfx/a.wav and sfx/b.wav both get file name a.wav, size 100 and abs path
        // /media/old/sfx/a.wav, which makes them the second duplicate group in request 8; c.wav
        // differs in name and path.
        a.file_name = std::string_view(rel) == "sfx/c.wav" ? "c.wav" : "a.wav";
        a.ext = "wav";
        a.size_bytes = 100;
        a.description = "Old";
        a.abs_path = std::string("/media/old/") + (a.file_name == "c.wav" ? "sfx/c.wav" : "sfx/a.wav");
        ASSERT_TRUE(repo->upsert_asset(a));
    }
    // Deleting gone.wav from assets alone leaves its full-text row behind, the one counted in
    // fts_orphans and removed by index_purge_orphans.
    ASSERT_TRUE(repo->with_connection([](quarn_core::sqlite::Connection& c) {
        return c.execute_batch("DELETE FROM assets WHERE rel_path = 'sfx/gone.wav'");
    }));
    // This handle is released before the snapshot and the program's session open the catalogue.
    repo.reset();
    // before holds the rewound state, and expect_row compares every later row against it.
    const auto before = snapshot();

    // On disk: one file moved, one deleted, one copied (and the copy imported).
    fs::create_directories(lib_ / "Moved");
    // Same name and size in a new folder on the same disk: the missing-file search offers it as
    // the candidate.
    fs::rename(lib_ / "Sox/Tone440.wav", lib_ / "Moved/Tone440.wav");
    fs::remove(lib_ / "Ff/Beep.mp3");
    fs::create_directories(lib_ / "Copy");
    // Request 1 imports the copy, which makes DoorSlam a two-member duplicate group.
    fs::copy_file(lib_ / "Foley/DoorSlam.wav", lib_ / "Copy/DoorSlam.wav");

    // The order matters. The relink comes before the search, so the search finds the new path. The
    // prune, the purges and the volume purge all run before the last health report, which then
    // counts 5 assets and no offline ones.
    auto a = session({
        R"("cmd":"import_files","args":{"paths":[")" + (lib_ / "Copy/DoorSlam.wav").string() + R"("]})",
        R"("cmd":"index_health","args":{"sample":100})",
        R"("cmd":"index_find_missing","args":{"limit":100,"volume":")" + vol_ + R"("})",
        R"("cmd":"index_relink_scan","args":{"dir":")" + (lib_ / "Moved").string() + R"(","keys":[)" +
            key("Sox/Tone440.wav") + "," + key("Ff/Beep.mp3") + "]}",
        R"("cmd":"index_relink","args":{"volumeUuid":")" + vol_ + R"(","oldRelPath":")" + rel_ +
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
    // Request 3 lists only the two files missing on the live volume, and Beep has no candidate
    // because it was deleted, not moved. Request 4 matches only Tone440 among the two keys. In
    // request 8 each two-member group reclaims one member's size, 496 and 100 bytes.
    const std::map<int, std::string> expected{
        {1, R"({"id":1,"ok":{"scanned":1,"indexed":1,"skipped":0,"errors":0,"empty":0,"unreadable":0,"duplicates":0}})"},
        {2, R"({"id":2,"ok":{"total_assets":6,"offline_assets":3,"fts_orphans":1,"dup_path_groups":0,"dup_path_rows":0,)"
            R"("meta_missing":5,"dup_groups":1,"dup_rows":2,"offline_volumes":1,"sample_total":6,"sample_missing":2,)"
            R"("sample_empty_shell":0,"volumes":[{"uuid":"$VOL","label":"disk","mount_point":"$DISK","online":true,)"
            R"("assets":6,"meta_missing":5},{"uuid":"fallback:Old Disk","label":"Old Disk","mount_point":"/media/old",)"
            R"("online":false,"assets":3,"meta_missing":0}],"checked_ms":_}})"},
        {3, R"({"id":3,"ok":[{"volume_uuid":"$VOL","rel_path":"$REL/Ff/Beep.mp3","abs_path":"$LIB/Ff/Beep.mp3",)"
            R"("file_name":"Beep.mp3","size_bytes":2107,"candidate":null,"volume_online":true,"is_empty_shell":false},)"
            R"({"volume_uuid":"$VOL","rel_path":"$REL/Sox/Tone440.wav","abs_path":"$LIB/Sox/Tone440.wav",)"
            R"("file_name":"Tone440.wav","size_bytes":1644,"candidate":"$LIB/Moved/Tone440.wav","volume_online":true,)"
            R"("is_empty_shell":false}]})"},
        {4, R"({"id":4,"ok":[{"volume_uuid":"$VOL","rel_path":"$REL/Sox/Tone440.wav","file_name":"Tone440.wav",)"
            R"("old_abs_path":"$LIB/Sox/Tone440.wav","new_abs_path":"$LIB/Moved/Tone440.wav"}]})"},
        {5, R"({"id":5,"ok":true})"},
        {6, R"({"id":6,"ok":[{"id":{"volumeUuid":"$VOL","relPath":"$REL/Moved/Tone440.wav"},"fileName":"Tone440.wav",)"
            R"("ext":"wav","sizeBytes":1644,"durationSec":0.1,"sampleRate":8000,"channels":1,"bitDepth":16,)"
            R"x("codec":"CodecType(264)","description":null,"descriptionZh":null,"category":null,"catId":null,)x"
            R"("hasBwf":false,"absPath":"$LIB/Moved/Tone440.wav"}]})"},
        {7, R"({"id":7,"ok":1})"},
        {8, R"({"id":8,"ok":[{"file_name":"DoorSlam.wav","size_bytes":496,"reclaim_bytes":496,"members":[)"
            R"({"volume_uuid":"$VOL","rel_path":"$REL/Copy/DoorSlam.wav","abs_path":"$LIB/Copy/DoorSlam.wav",)"
            R"("file_name":"DoorSlam.wav","size_bytes":496,"duration_sec":0.025,"description":null},)"
            R"({"volume_uuid":"$VOL","rel_path":"$REL/Foley/DoorSlam.wav","abs_path":"$LIB/Foley/DoorSlam.wav",)"
            R"("file_name":"DoorSlam.wav","size_bytes":496,"duration_sec":0.025,"description":null}]},)"
            R"({"file_name":"a.wav","size_bytes":100,"reclaim_bytes":100,"members":[)"
            R"({"volume_uuid":"fallback:Old Disk","rel_path":"sfx/a.wav","abs_path":"/media/old/sfx/a.wav",)"
            R"("file_name":"a.wav","size_bytes":100,"duration_sec":null,"description":"Old"},)"
            R"({"volume_uuid":"fallback:Old Disk","rel_path":"sfx/b.wav","abs_path":"/media/old/sfx/a.wav",)"
            R"("file_name":"a.wav","size_bytes":100,"duration_sec":null,"description":"Old"}]}]})"},
        {9, R"({"id":9,"ok":1})"},
        {10, R"({"id":10,"ok":1})"},
        {11, R"({"id":11,"ok":{"scanned":4,"filled":1,"from_filename":3,"no_meta":0,"failed":0,"remaining":0}})"},
        {12, R"({"id":12,"ok":{"scanned":6,"wrote_keywords":0,"wrote_category":2,"unreadable":2,"last_rowid":10,)"
             R"("done":false}})"},
        {13, R"({"id":13,"ok":2})"},
        {14, R"({"id":14,"ok":{"total_assets":5,"offline_assets":0,"fts_orphans":0,"dup_path_groups":0,)"
             R"("dup_path_rows":0,"meta_missing":0,"dup_groups":1,"dup_rows":2,"offline_volumes":0,"sample_total":0,)"
             R"("sample_missing":0,"sample_empty_shell":0,"volumes":[{"uuid":"$VOL","label":"disk","mount_point":"$DISK",)"
             R"("online":true,"assets":5,"meta_missing":0}],"checked_ms":_}})"},
    };
    // Answers are compared as whole strings after substitution, so key order and number formatting
    // are part of the check.
    for (const auto& [id, line] : expected) EXPECT_EQ(a[id], line) << "request " << id;

    // Rows as they were, with exactly the changes the commands were asked for.
    enum Col { Description = 10, Category = 12, CatId = 13, HasBwf = 14, AbsPath = 15, Keywords = 16,
               // Indices into the snapshot arrays: 10 and 12 to 16 are assets columns, 18, 20 and
               // 21 are assets_fts columns, and 24 is zh_cat from assets_fts_zh.
               FtsDescription = 18, FtsCategory = 20, FtsCatId = 21, ZhCat = 24 };
    const auto after = snapshot();
    // vol is the key prefix volume:rel_/, built the same way the snapshot builds its keys.
    const std::string lib = lib_.string(), vol = vol_ + ":" + rel_ + "/";
    // expect_row starts from the before row under old_key, overwrites only the listed columns, and
    // requires the after row under key to match it in full, rowid included. ASSERT_TRUE returns
    // only from the lambda, so the rows after a missing one are still checked.
    auto expect_row = [&](const std::string& key, const std::string& old_key,
                          std::vector<std::pair<Col, Json>> changes) {
        Json want = before.at(old_key);
        for (auto& [col, value] : changes) want[col] = value;
        ASSERT_TRUE(after.contains(key)) << key;
        EXPECT_EQ(after.at(key).dump(), want.dump()) << key;
    };
    // Five rows remain: the four checked below and the imported copy, which has no before row to
    // compare with. Every row of the old disk is gone.
    EXPECT_EQ(after.size(), 5u);
    // Rain kept its metadata; only its keywords become an empty string.
    expect_row(vol + "Keep/Rain.wav", vol + "Keep/Rain.wav", {{Keywords, ""}});
    // The relinked row is compared with the old Sox row. It keeps the same rowid and columns apart
    // from the new path and the back-filled values "Tone 440" and "Moved", which match the file
    // and folder names, so the relink updated the row in place.
    expect_row(vol + "Moved/Tone440.wav", vol + "Sox/Tone440.wav",
               {{AbsPath, lib + "/Moved/Tone440.wav"}, {Description, "Tone 440"}, {Category, "Moved"},
                {Keywords, ""}, {FtsDescription, "Tone 440"}, {FtsCategory, "Moved"}, {ZhCat, "Moved"}});
    // has_bwf becomes 1, and the bext text and the iXML category, catid and note fill the
    // description, category, cat_id and keywords, with the full-text columns following.
    expect_row(vol + "Storm/Thunder01.wav", vol + "Storm/Thunder01.wav",
               {{Description, "Thunder rumble"}, {Category, "Weather"}, {CatId, "WTHRThun"}, {HasBwf, 1},
                {Keywords, "storm night"}, {FtsDescription, "Thunder rumble"}, {FtsCategory, "Weather"},
                {FtsCatId, "WTHRThun"}, {ZhCat, "Weather"}});
    // With only an iXML chunk, DoorSlam still ends with has_bwf 1, the category Doors from iXML
    // and the description "Door Slam", which matches its file name.
    expect_row(vol + "Foley/DoorSlam.wav", vol + "Foley/DoorSlam.wav",
               {{Description, "Door Slam"}, {Category, "Doors"}, {HasBwf, 1}, {Keywords, ""},
                {FtsDescription, "Door Slam"}, {FtsCategory, "Doors"}, {ZhCat, "Doors"}});
}

}  // namespace
}  // namespace corvane_test
