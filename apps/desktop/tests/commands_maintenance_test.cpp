// The two metadata back-fills through the dispatcher, on WAV files the test writes (bext,
// iXML), a compressed file and a file that is gone.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_permissions.hpp"
#include "sound_files.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

// A short WAV file with the given chunks before its audio.
std::string wav_with(const std::string& chunks) {
    // The `fmt ` body is PCM format 1, one channel, 8000 Hz, a byte rate of 16000, a block align
    // of 2 and 16 bits. The 200 data bytes come after whatever chunks the caller passes in.
    std::string body = "WAVE" + riff_chunk("fmt ", le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16));
    body += chunks + riff_chunk("data", std::string(200, '\x01'));
    // The RIFF size counts the body, including the "WAVE" tag, but not the 8-byte RIFF header
    // itself.
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string bext(const std::string& description) {
    std::string b = description;
    // The description is padded with NUL bytes to a 602-byte bext body, so it sits at offset 0 of
    // the chunk.
    b.resize(602, '\0');
    return riff_chunk("bext", b);
}
std::string ixml(const std::string& inner) { return riff_chunk("iXML", "<BWFXML>" + inner + "</BWFXML>"); }

// There are four real files: one with bext and iXML, one with iXML only, one with neither, and an
// MP3. A fifth row points at a file that was never written. Tests call `seed()` to reset the rows,
// then compare the command's wire answer and `rows()`.
class BackfillCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        lib_ = home_ / "lib";
        put_file(lib_ / "Storm/Thunder01.wav",
                 wav_with(bext("Thunder rumble") +
                          ixml("<category>Weather</category><catid>WTHRThun</catid><note>storm night</note>")));
        put_file(lib_ / "Foley/DoorSlam.wav", wav_with(ixml("<category>Doors</category>")));
        put_file(lib_ / "Misc/PlainTone.wav", wav_with(""));
        fs::copy_file(audio_fixture("tone.mp3"), lib_ / "Misc/tone.mp3");
        h_.emplace(data_dir());
    }
    void TearDown() override {
        h_.reset();
        TempHome::TearDown();
    }

    // The five rows, every one without a description; the gone file's row claims a
    // broadcast-wave file, as a scan of it once found.
    void seed() {
        // All three tables are emptied together so that the FTS copies match the fresh rows and
        // each loop case starts from the same state.
        exec("DELETE FROM assets; DELETE FROM assets_fts; DELETE FROM assets_fts_zh;");
        std::vector<quarn_core::AssetFile> rows;
        for (const char* rel : {"Storm/Thunder01.wav", "Foley/DoorSlam.wav", "Misc/PlainTone.wav", "Misc/tone.mp3",
                                "Gone/LostWind.wav"}) {
            quarn_core::AssetFile a;
            a.id = {"V", rel};
            a.file_name = fs::path(rel).filename().string();
            // `substr(1)` drops the dot. Every seeded path has an extension, so the extension is
            // never empty here.
            a.ext = fs::path(rel).extension().string().substr(1);
            a.size_bytes = 10;
            a.abs_path = (lib_ / rel).string();
            // Every row starts with the same CatID, so a test can tell whether a back-fill
            // replaced it.
            a.cat_id = "KEEPId";
            // Only the row whose file is gone starts flagged as broadcast-wave.
            a.has_bwf = std::string_view(rel).starts_with("Gone");
            rows.push_back(a);
        }
        ASSERT_TRUE(h_->repo()->upsert_assets(rows));
    }
    void exec(const std::string& sql) {
        auto r = h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().display();
    }
    // Every row as "rel|description|category|cat_id|keywords|has_bwf", in key order.
    std::vector<std::string> rows() {
        auto r = h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) {
            std::vector<std::string> out;
            auto st = c.prepare(
                "SELECT a.rel_path || '|' || COALESCE(a.description, '-') || '|' || COALESCE(a.category, '-') || '|' "
                "|| COALESCE(a.cat_id, '-') || '|' || COALESCE(a.meta_keywords, '-') || '|' || a.has_bwf || '|' || "
                "COALESCE(f.description, '-') || '|' || COALESCE(f.category, '-') FROM assets a JOIN assets_fts f ON "
                "f.rowid = a.rowid ORDER BY a.rel_path");
            while (st && st->step().value_or(false)) out.push_back(st->get_text(0).value_or("?"));
            return out;
        });
        return r;
    }
    // The answer is the wire JSON on success, or "ERR " followed by the error, so both can be
    // compared as one string.
    std::string text(const std::string& name, std::string_view payload) {
        auto a = h_->call_json(name, payload);
        return a ? corvane_desktop::to_wire(*a) : "ERR " + a.error();
    }

    fs::path lib_;
    std::optional<Harness> h_;
};

// Embedded mode ignores case and surrounding spaces. It fills two rows from their chunks and
// leaves four without a description. Filename mode takes the description from the file name and
// the category from the parent folder for all five. A null mode uses the chunks where they exist
// and file names for the rest; for example, the door gets its category from iXML but its
// description from its name.
TEST_F(BackfillCommands, EachModeFillsFromItsSource) {
    struct Case {
        const char* mode;
        const char* report;
        std::vector<std::string> rows;
    } cases[] = {
        {R"("mode":"  Embedded ")",
         R"({"scanned":5,"filled":2,"from_filename":0,"no_meta":3,"failed":0,"remaining":4})",
         {"Foley/DoorSlam.wav|-|Doors|KEEPId|-|1|-|Doors", "Gone/LostWind.wav|-|-|KEEPId|-|1|-|-",
          "Misc/PlainTone.wav|-|-|KEEPId|-|0|-|-", "Misc/tone.mp3|-|-|KEEPId|-|0|-|-",
          "Storm/Thunder01.wav|Thunder rumble|Weather|WTHRThun|storm night|1|Thunder rumble|Weather"}},
        {R"("mode":"filename")",
         R"({"scanned":5,"filled":0,"from_filename":5,"no_meta":0,"failed":0,"remaining":0})",
         {"Foley/DoorSlam.wav|Door Slam|Foley|KEEPId|-|0|Door Slam|Foley",
          "Gone/LostWind.wav|Lost Wind|Gone|KEEPId|-|1|Lost Wind|Gone",
          "Misc/PlainTone.wav|Plain Tone|Misc|KEEPId|-|0|Plain Tone|Misc",
          "Misc/tone.mp3|tone|Misc|KEEPId|-|0|tone|Misc",
          "Storm/Thunder01.wav|Thunder 01|Storm|KEEPId|-|0|Thunder 01|Storm"}},
        {R"("mode":null)",
         R"({"scanned":5,"filled":1,"from_filename":4,"no_meta":0,"failed":0,"remaining":0})",
         {"Foley/DoorSlam.wav|Door Slam|Doors|KEEPId|-|1|Door Slam|Doors",
          "Gone/LostWind.wav|Lost Wind|Gone|KEEPId|-|1|Lost Wind|Gone",
          "Misc/PlainTone.wav|Plain Tone|Misc|KEEPId|-|0|Plain Tone|Misc",
          "Misc/tone.mp3|tone|Misc|KEEPId|-|0|tone|Misc",
          "Storm/Thunder01.wav|Thunder rumble|Weather|WTHRThun|storm night|1|Thunder rumble|Weather"}},
    };
    for (const auto& c : cases) {
        seed();
        // A limit of 0 takes every row, which is why "scanned" is 5 in each case.
        EXPECT_EQ(text("index_backfill_meta", std::string(R"({"limit":0,)") + c.mode + "}"),
                  std::string(c.report))
            << c.mode;
        EXPECT_EQ(rows(), c.rows) << c.mode;
    }
}

TEST_F(BackfillCommands, LimitScopeAndCounters) {
    seed();
    // With an empty online list and no volume named, nothing is scanned. Naming volume "V" with a
    // limit of 2 scans two rows and leaves three.
    EXPECT_EQ(text("index_backfill_meta", R"({"limit":2,"mode":"embedded","onlineVolumes":[]})"),
              R"({"scanned":0,"filled":0,"from_filename":0,"no_meta":0,"failed":0,"remaining":0})");
    EXPECT_EQ(text("index_backfill_meta", R"({"limit":2,"mode":"filename","volume":"V","onlineVolumes":[]})"),
              R"({"scanned":2,"filled":0,"from_filename":2,"no_meta":0,"failed":0,"remaining":3})");
    // The dispatcher checks for the missing `limit` before the command runs.
    EXPECT_EQ(text("index_backfill_meta", R"({"mode":"key"})"),
              "ERR invalid args `limit` for command `index_backfill_meta`: command index_backfill_meta missing "
              "required key limit");
}

TEST_F(BackfillCommands, ExtraBackfillPagesTheWholeCatalogue) {
    seed();
    // `rowid = 1` is the thunder file, the first row that `seed()` inserts, so its FTS copy gets
    // the same user description.
    exec("UPDATE assets SET description = 'Mine' WHERE rel_path = 'Storm/Thunder01.wav';"
         "UPDATE assets_fts SET description = 'Mine' WHERE rowid = 1;"
         "UPDATE assets SET description = '  ' WHERE rel_path = 'Foley/DoorSlam.wav'");
    // Pages run by rowid. Each page reads up to `limit` rows after `afterRowid` and answers
    // `last_rowid` for the next call. The first page, rows 1 and 2, writes keywords once and a
    // category twice. The second reaches the gone file, and an empty page answers `done`.
    EXPECT_EQ(text("index_backfill_extra_meta", R"({"afterRowid":0,"limit":2})"),
              R"({"scanned":2,"wrote_keywords":1,"wrote_category":2,"unreadable":0,"last_rowid":2,"done":false})");
    EXPECT_EQ(text("index_backfill_extra_meta", R"({"afterRowid":2,"limit":3})"),
              R"({"scanned":3,"wrote_keywords":0,"wrote_category":0,"unreadable":1,"last_rowid":5,"done":false})");
    EXPECT_EQ(text("index_backfill_extra_meta", R"({"afterRowid":5,"limit":3})"),
              R"({"scanned":0,"wrote_keywords":0,"wrote_category":0,"unreadable":0,"last_rowid":5,"done":true})");
    // The gone file's row stays unread; a walk from the start finds only it.
    EXPECT_EQ(text("index_backfill_extra_meta", R"({"afterRowid":0,"limit":0})"),
              R"({"scanned":1,"wrote_keywords":0,"wrote_category":0,"unreadable":1,"last_rowid":5,"done":false})");
    // The description the user wrote stays; the blank one is filled; the CatID never changes.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "Foley/DoorSlam.wav|  |Doors|KEEPId||1|-|Doors",
                          "Gone/LostWind.wav|-|-|KEEPId|-|1|-|-",
                          "Misc/PlainTone.wav|-|-|KEEPId||0|-|-",
                          "Misc/tone.mp3|-|-|KEEPId||0|-|-",
                          "Storm/Thunder01.wav|Mine|Weather|KEEPId|storm night|1|Mine|Weather",
                      }));
}

// The thunder file is made unreadable while its row claims broadcast-wave. That row is counted as
// unreadable, keeps its flag and stays unfilled, and the door on the same page still gets its
// category.
TEST_F(BackfillCommands, AFileThatCannotBeOpenedKeepsItsFlagAndIsReadLater) {
    seed();
    exec("UPDATE assets SET has_bwf = 1 WHERE rel_path = 'Storm/Thunder01.wav'");
    const fs::path locked = lib_ / "Storm/Thunder01.wav";
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    {
        // Root opens any file unless it gives up its power to ignore permissions.
        quarn_core::testing::FilePermissionsApply apply;
        // If the permission change cannot be enforced, the test is skipped from inside the block.
        if (!apply.effective(locked)) GTEST_SKIP() << "permissions cannot be enforced here";
        EXPECT_EQ(text("index_backfill_extra_meta", R"({"afterRowid":0,"limit":2})"),
                  R"({"scanned":2,"wrote_keywords":0,"wrote_category":1,"unreadable":1,"last_rowid":2,"done":false})");
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
    EXPECT_EQ(rows().back(), "Storm/Thunder01.wav|-|-|KEEPId|-|1|-|-");
    // Readable again, a later walk from the start reads it.
    EXPECT_EQ(text("index_backfill_extra_meta", R"({"afterRowid":0,"limit":1})"),
              R"({"scanned":1,"wrote_keywords":1,"wrote_category":1,"unreadable":0,"last_rowid":1,"done":false})");
    EXPECT_EQ(rows().back(), "Storm/Thunder01.wav|Thunder rumble|Weather|KEEPId|storm night|1|Thunder rumble|Weather");
}

}  // namespace
}  // namespace corvane_test
