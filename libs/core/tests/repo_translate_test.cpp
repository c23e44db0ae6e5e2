// Chinese description writes, coverage counts, clearing, the estimate and the batch
// translation of catalogue pages, on a real catalogue file.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "quarn_core/cjk.hpp"
#include "quarn_core/translate.hpp"
#include "test_support.hpp"

namespace {

namespace tr = quarn_core::translate;
using quarn_core::AssetFile;
using quarn_core::OptionalList;
using quarn_core::StableId;
using quarn_core::TranslateBatchReport;
using quarn_core::TranslationStats;
using quarn_core::testing::make_asset;
using quarn_core::testing::TempCatalog;
using Opt = std::optional<std::string>;
using Keys = std::vector<std::string>;

// One catalogue asset as the tests list it, filled positionally. Fields left out stay absent, and
// `locked` is applied after insertion rather than through the asset record.
struct Row {
    std::string volume;
    std::string rel;
    Opt description = std::nullopt;
    Opt zh = std::nullopt;
    bool locked = false;
    Opt category = std::nullopt;
};

// Each test gets its own temporary catalogue through cat_. The helpers below read columns straight
// from SQLite, so assertions see exactly what the repository wrote, including NULL versus empty
// text.
class TranslateStore : public ::testing::Test {
protected:
    // Inserts all rows in one upsert and only then locks the flagged ones, because the UPDATE in
    // lock needs the row to exist already.
    void add(const std::vector<Row>& rows) {
        std::vector<AssetFile> assets;
        for (const Row& r : rows) {
            AssetFile a = make_asset(r.volume, r.rel);
            a.description = r.description;
            a.description_zh = r.zh;
            a.category = r.category;
            assets.push_back(a);
        }
        // The upsert result is either success or an error whose display() text becomes the failure
        // message.
        auto ok = cat_->repo().upsert_assets(assets);
        ASSERT_TRUE(ok) << ok.error().display();
        for (const Row& r : rows)
            if (r.locked) lock(r.volume, r.rel);
    }
    // add copies no lock flag into AssetFile, so the flag is set here by raw SQL. A pair that
    // matches no row changes nothing.
    void lock(const std::string& volume, const std::string& rel) {
        cat_->exec("UPDATE assets SET desc_locked = 1 WHERE volume_uuid = '" + volume + "' AND rel_path = '" + rel + "'");
    }
    // One text column of the row ("NULL" for NULL), from a statement with ?1 = volume, ?2 = path.
    std::string text(const std::string& sql, const std::string& volume, const std::string& rel) {
        // Each answer is one plain string so tests can compare a single value: "ERR" for a failed
        // prepare or unreadable text, "NO ROW" when nothing matches, "NULL" for SQL NULL,
        // otherwise the stored text.
        return cat_->repo().with_connection([&](quarn_core::sqlite::Connection& c) -> std::string {
            auto st = c.prepare(sql);
            if (!st) return "ERR";
            st->bind(1, volume).bind(2, rel);
            auto row = st->step();
            // step yields either an error (first test) or a flag that is false once no row is
            // left.
            if (!row || !*row) return "NO ROW";
            // Checked before get_text so that an empty string stays "" and is not confused with
            // NULL; the first test relies on this when it stores "".
            if (st->is_null(0)) return "NULL";
            return st->get_text(0).value_or("ERR");
        });
    }
    std::string zh(const std::string& volume, const std::string& rel) {
        return text("SELECT description_zh FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2", volume, rel);
    }
    // Reads the copy of description_zh held in the assets_fts full-text table, matched by the
    // asset's rowid, to show that writes also reached the index.
    std::string fts_zh(const std::string& volume, const std::string& rel) {
        return text(
            "SELECT description_zh FROM assets_fts WHERE rowid = "
            "(SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2)",
            volume, rel);
    }
    // In SQLite a NULL operand makes the whole || expression NULL, so an answer like "1.wav||"
    // proves that all three columns hold text, even if empty.
    std::string zh_row(const std::string& volume, const std::string& rel) {
        return text(
            "SELECT zh_name || '|' || zh_desc || '|' || zh_cat FROM assets_fts_zh WHERE rowid = "
            "(SELECT rowid FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2)",
            volume, rel);
    }
    // COALESCE turns a NULL flag into 0 and the text is parsed back to an integer; a missing row
    // gives "NO ROW", on which std::stoll throws.
    std::int64_t locked(const std::string& volume, const std::string& rel) {
        return std::stoll(text("SELECT CAST(COALESCE(desc_locked, 0) AS TEXT) FROM assets WHERE volume_uuid = ?1 "
                               "AND rel_path = ?2",
                               volume, rel));
    }

    // Held by pointer so a test can swap in a fresh catalogue, as
    // ClearTranslationsAllVersusOtherScopes does for each case.
    std::unique_ptr<TempCatalog> cat_ = std::make_unique<TempCatalog>();
};

TEST_F(TranslateStore, SetDescriptionZhWritesTextLockAndFullText) {
    add({{"V", "a/门.wav", "Door", "旧", false, "DOORS"}, {"V", "b.wav", "Wind", std::nullopt, true}});
    auto& repo = cat_->repo();
    // An empty Chinese text is stored as "" rather than NULL, and the third argument sets the lock
    // flag.
    ASSERT_TRUE(repo.set_description_zh({"V", "a/门.wav"}, "", true));
    EXPECT_EQ(zh("V", "a/门.wav"), "");
    EXPECT_EQ(locked("V", "a/门.wav"), 1);
    EXPECT_EQ(fts_zh("V", "a/门.wav"), "");
    // The zh table row is name, description and category joined by '|': the file name 门.wav is
    // indexed as "门 .wav", the empty description leaves the middle empty, and the category is
    // copied as "DOORS".
    EXPECT_EQ(zh_row("V", "a/门.wav"), "门 .wav||DOORS");

    // b.wav was added locked; passing false sets its flag back to 0, as the next checks show.
    ASSERT_TRUE(repo.set_description_zh({"V", "b.wav"}, " 风声 ", false));
    EXPECT_EQ(zh("V", "b.wav"), " 风声 ");  // untrimmed
    EXPECT_EQ(locked("V", "b.wav"), 0);
    // The index copy is trimmed and split into "风 声", while the stored column keeps its spaces.
    EXPECT_EQ(zh_row("V", "b.wav"), "b.wav|风 声|");  // no category: empty

    // Writing to an asset that does not exist is an error, not a silent no-op.
    auto missing = repo.set_description_zh({"V", "none.wav"}, "x", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "database error: 素材不存在，无法写回翻译：V/none.wav");
}

// The six counts are total, translated, untranslated, locked, untranslatable and translatedReal.
// Over the whole catalogue there are six rows. Rows 1, 2 and 5 are translated, since row 4's text
// is blank. Only row 6 is untranslated, because rows 3 and 4 count as untranslatable instead. Row
// 5 is the locked one. translatedReal leaves out the untranslatable row 2, giving 2.
TEST_F(TranslateStore, TranslationStatsByScope) {
    add({
        {"A", "1.wav", "Door slam", "关门"},
        {"A", "2.wav", "Stereo SFX", "立体声"},         // untranslatable, yet translated
        {"A", "3.wav", "门 关", std::nullopt},          // Chinese only: untranslatable
        {"A", "4.wav", "   ", "  "},                     // falls back to "4": untranslatable; zh blank
        {"B", "5.wav", "Wind howl", "风", true},
        {"B", "6.wav", "Rain", std::nullopt},
    });
    struct Case {
        const char* name;
        Opt volume;
        OptionalList online;
        TranslationStats want;
    };
    // With volume "A" the counts cover rows 1 to 4. A volume overrides any online list. Without a
    // volume the list limits the scope: an empty list gives zeros and the unknown key "X" adds
    // nothing.
    const std::vector<Case> cases{
        {"whole catalogue", std::nullopt, std::nullopt, {6, 3, 1, 1, 3, 2}},
        {"one volume", "A", std::nullopt, {4, 2, 0, 0, 3, 1}},
        {"the volume wins over an empty list", "B", Keys{}, {2, 1, 1, 1, 0, 1}},
        {"empty online list", std::nullopt, Keys{}, {0, 0, 0, 0, 0, 0}},
        {"online list", std::nullopt, Keys{"B", "X"}, {2, 1, 1, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        auto s = cat_->repo().translation_stats(c.volume, c.online);
        ASSERT_TRUE(s) << s.error().display();
        // Compared as JSON so that a mismatch prints every field by name.
        EXPECT_EQ(nlohmann::ordered_json(*s).dump(), nlohmann::ordered_json(c.want).dump()) << c.name;
    }
    // Fields serialise in declaration order under camelCase keys.
    nlohmann::ordered_json j = TranslationStats{6, 3, 1, 1, 3, 2};
    EXPECT_EQ(j.dump(),
              R"({"total":6,"translated":3,"untranslated":1,"locked":1,"untranslatable":3,"translatedReal":2})");
}

// Only the exact scope "all" also clears locked rows; "ALL" leaves them. The count includes only
// rows that held non-blank text, yet blank ones are set to NULL too: with "unlocked", rows 1, 3
// and 4 become NULL but the count is 2.
TEST_F(TranslateStore, ClearTranslationsAllVersusOtherScopes) {
    const std::vector<Row> rows{
        {"A", "1.wav", "Door", "门"},
        {"A", "2.wav", "Wind", "风", true},
        {"A", "3.wav", "Rain", "  "},
        {"B", "4.wav", "Fire", "火"},
    };
    struct Case {
        const char* scope;
        Opt volume;
        OptionalList online;
        std::uint64_t count;
        Keys zh_after;  // rows 1..4
    };
    // Scoping follows the stats rules: a volume beats an empty list, the list {"B"} reaches only
    // row 4, and an empty list with no volume clears nothing.
    const std::vector<Case> cases{
        {"unlocked", std::nullopt, std::nullopt, 2, {"NULL", "风", "NULL", "NULL"}},
        {"all", std::nullopt, std::nullopt, 3, {"NULL", "NULL", "NULL", "NULL"}},
        {"ALL", "A", std::nullopt, 1, {"NULL", "风", "NULL", "火"}},
        {"all", "A", Keys{}, 2, {"NULL", "NULL", "NULL", "火"}},
        {"all", std::nullopt, Keys{"B"}, 1, {"门", "风", "  ", "NULL"}},
        {"all", std::nullopt, Keys{}, 0, {"门", "风", "  ", "火"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + (c.volume ? " " + *c.volume : ""));
        // Every case starts from the same rows, so earlier cases cannot change later ones.
        cat_ = std::make_unique<TempCatalog>();  // a fresh catalogue per case
        add(rows);
        auto n = cat_->repo().clear_translations(c.scope, c.volume, c.online);
        ASSERT_TRUE(n) << n.error().display();
        EXPECT_EQ(*n, c.count);
        const Keys after{zh("A", "1.wav"), zh("A", "2.wav"), zh("A", "3.wav"), zh("B", "4.wav")};
        EXPECT_EQ(after, c.zh_after);
        EXPECT_EQ(locked("A", "2.wav"), 1);  // lock flags are kept
        // A cleared row leaves empty text, not NULL, in both full-text tables.
        if (after[0] == "NULL") {
            EXPECT_EQ(fts_zh("A", "1.wav"), "");
            EXPECT_EQ(zh_row("A", "1.wav"), "1.wav||");
        }
    }
}

// With "blank" the estimate counts unlocked rows whose Chinese text is absent or whitespace. The
// whole catalogue gives 7: the row holding 门 and the locked row drop out. "all" gives 8, the
// locked row still excluded. The mode match is exact, so "All" behaves like "blank".
TEST_F(TranslateStore, EstimateCountsWhatAWalkVisits) {
    // Descriptions the dictionary leaves as they are: the walks below write nothing.
    add({
        {"A", "Foley/Doors/1.wav", "Zzqx"},
        {"A", "Foley/Doors/sub/2.wav", "Zzqx", "门"},
        {"A", "Foley/Doors/3.wav", "Zzqx", std::nullopt, true},
        {"A", "Foley/Doors", "Zzqx"},  // the folder itself is not below it
        {"A", "foley/doors/4.wav", "Zzqx"},
        {"A", "Foley/Doors2/5.wav", "Zzqx"},
        {"A", "100%_x/6.wav", "Zzqx"},
        {"A", "100a_x/7.wav", "Zzqx"},
        {"B", "Foley/Doors/8.wav", "Zzqx", " "},
    });
    struct Case {
        const char* mode;
        Opt volume;
        Opt dir;
        OptionalList online;
        std::uint64_t count;
    };
    // Folder matching is literal and case-sensitive. "Foley/Doors" takes A's 1.wav and B's 8.wav,
    // but not the folder row itself, "foley/doors", "Doors2" or the filled sub/2.wav. "100%_x"
    // does not match "100a_x". A trailing slash matches nothing. A whitespace-only folder counts
    // as no folder, giving A's six blank rows.
    const std::vector<Case> cases{
        {"blank", std::nullopt, std::nullopt, std::nullopt, 7},
        {"all", std::nullopt, std::nullopt, std::nullopt, 8},
        {"All", std::nullopt, std::nullopt, std::nullopt, 7},
        {"blank", std::nullopt, "Foley/Doors", std::nullopt, 2},
        {"all", "A", "Foley/Doors", std::nullopt, 2},
        {"blank", "A", " \t", std::nullopt, 6},
        {"blank", "A", "100%_x", std::nullopt, 1},
        {"blank", "A", "Foley/Doors/", std::nullopt, 0},
        {"blank", std::nullopt, "Foley/Doors", Keys{"B"}, 1},
        {"blank", std::nullopt, std::nullopt, Keys{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.volume.value_or("-") + " " + c.dir.value_or("-"));
        auto n = cat_->repo().translate_estimate(c.mode, c.volume, c.dir, c.online);
        ASSERT_TRUE(n) << n.error().display();
        EXPECT_EQ(*n, c.count);
        // A dictionary walk in pages of two visits exactly those rows.
        std::uint64_t visited = 0;
        std::int64_t after = 0;
        // Each page resumes after the previous page's last_rowid; the cap of twenty pages only
        // stops a walk that never reports done.
        for (int page = 0; page < 20; ++page) {
            // The dictionary leaves "Zzqx" unchanged, so the blank set does not shrink between
            // pages and the summed scanned counts must equal the estimate.
            auto r = cat_->repo().translate_batch(after, 2, c.mode, "dict", c.volume, c.dir, std::nullopt, c.online);
            ASSERT_TRUE(r) << r.error().display();
            visited += r->scanned;
            after = r->last_rowid;
            if (r->done) break;
        }
        EXPECT_EQ(visited, c.count);
    }
}

// Rowids follow insertion order, 1 to 7. The report fields are scanned, translated,
// skipped_locked, no_source, no_dict, last_rowid and done.
TEST_F(TranslateStore, BatchPagesAndCounters) {
    add({
        {"A", "1.wav", "Explosion"},
        {"A", "2.wav", "Zzqx"},                           // the dictionary leaves it as it is
        {"A", "3.wav", "   "},                            // "3": no letters, yet a source
        {"A", "____.wav", std::nullopt},                  // no source at all
        {"A", "5.wav", "Dog", "狗", true},                // locked: never read
        {"A", "6.wav", "Gun shot", "旧"},                 // filled: only "all" takes it
        {"A", "7.wav", "Wind", std::nullopt, true},       // locked and blank
    });
    auto& repo = cat_->repo();

    auto first = repo.translate_batch(0, 3, "blank", "dict", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    // The first page takes rows 1 to 3. Row 1 is translated, while rows 2 ("Zzqx") and 3 (fallback
    // "3") have a source but no dictionary answer. skipped_locked is 1 for the locked blank row 7,
    // though it lies beyond this page. done is false because the page came back full.
    EXPECT_EQ(*first, (TranslateBatchReport{3, 1, 1, 0, 2, 3, false}));
    nlohmann::ordered_json j = *first;
    EXPECT_EQ(j.dump(),
              R"({"scanned":3,"translated":1,"skipped_locked":1,"no_source":0,"no_dict":2,"last_rowid":3,"done":false})");
    EXPECT_EQ(zh("A", "1.wav"), tr::en_to_zh_dict("Explosion"));
    EXPECT_EQ(fts_zh("A", "1.wav"), *tr::en_to_zh_dict("Explosion"));
    // The zh table's description is the dictionary text with its CJK characters split; the name
    // stays "1.wav" and the absent category gives an empty last field.
    EXPECT_EQ(zh_row("A", "1.wav"), "1.wav|" + quarn_core::cjk::split_cjk_chars(*tr::en_to_zh_dict("Explosion")) + "|");
    EXPECT_EQ(zh("A", "2.wav"), "NULL");

    // From rowid 3 only row 4 qualifies. So scanned is 1, the row counts under no_source,
    // last_rowid moves to 4, and done is true because fewer than three rows came back.
    auto second = repo.translate_batch(3, 3, "blank", "dict", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(second);
    // Row 4 has no source; 5 and 7 are locked; 6 is filled.
    EXPECT_EQ(*second, (TranslateBatchReport{1, 0, 1, 1, 0, 4, true}));

    // Past the last row nothing is scanned, last_rowid echoes the cursor 99 and skipped_locked is
    // still 1, so that counter does not depend on the page.
    auto empty = repo.translate_batch(99, 3, "blank", "dict", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(*empty, (TranslateBatchReport{0, 0, 1, 0, 0, 99, true}));

    // "all": every unlocked row in one call, filled ones overwritten; locked ones untouched.
    auto all = repo.translate_batch(0, 0, "all", "dict", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    // A limit of 0 takes every row. Rows 1, 2, 3, 4 and 6 are scanned. Rows 1 and 6 are
    // translated, rows 2 and 3 fall under no_dict and row 4 under no_source. Both locked rows, 5
    // and 7, now count as skipped.
    EXPECT_EQ(*all, (TranslateBatchReport{5, 2, 2, 1, 2, 6, true}));
    EXPECT_EQ(zh("A", "6.wav"), "枪声");
    EXPECT_EQ(zh("A", "5.wav"), "狗");
    EXPECT_EQ(zh("A", "7.wav"), "NULL");

    // Exactly `limit` rows left: not done until the next, empty page.
    auto exact = repo.translate_batch(0, 5, "all", "dict", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // done turns true only on a page shorter than the limit, so a caller whose page exactly fills
    // it must ask once more.
    EXPECT_FALSE(exact->done);
    EXPECT_EQ(exact->scanned, 5u);
    auto after = repo.translate_batch(exact->last_rowid, 5, "all", "dict", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
    EXPECT_TRUE(after->done);
    EXPECT_EQ(after->scanned, 0u);
}

// Engine "Model" differs in case from "model", so every case runs the dictionary and the "ja"
// target has no effect on what is stored.
TEST_F(TranslateStore, BatchScopes) {
    add({{"A", "x/1.wav", "Explosion"}, {"B", "x/2.wav", "Explosion"}, {"B", "y/3.wav", "Explosion"}});
    struct Case {
        const char* name;
        Opt volume;
        Opt dir;
        OptionalList online;
        std::uint64_t scanned;
    };
    const std::vector<Case> cases{
        {"volume beats the list", "A", std::nullopt, Keys{"B"}, 1},
        {"empty list", std::nullopt, std::nullopt, Keys{}, 0},
        {"folder in listed volumes", std::nullopt, "x", Keys{"A", "B"}, 2},
        {"trailing slash matches nothing", "B", "x/", std::nullopt, 0},
        {"engine is not exactly model", "B", "y", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        auto r = cat_->repo().translate_batch(0, 10, "all", "Model", c.volume, c.dir, "ja", c.online);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->scanned, c.scanned) << c.name;
        // Each scope has at most two rows, well under the limit of ten, so one call finishes it.
        EXPECT_TRUE(r->done);
    }
    // The dictionary was used whatever the target.
    EXPECT_EQ(zh("B", "y/3.wav"), tr::en_to_zh_dict("Explosion"));
}

// The trigger refuses the third row's write. Rows 1 and 2 then stay NULL, so a page's writes are
// kept together or not at all. The error text is the one given to RAISE.
TEST_F(TranslateStore, BatchFailures) {
    add({{"A", "1.wav", "Explosion"}, {"A", "2.wav", "Dog"}, {"A", "3.wav", "Gun shot"}});
    // A write that fails leaves the whole page unwritten.
    cat_->exec(
        "CREATE TRIGGER fail_third BEFORE UPDATE OF description_zh ON assets WHEN NEW.rel_path = '3.wav' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto failed = cat_->repo().translate_batch(0, 0, "all", "dict", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "database error: refused");
    EXPECT_EQ(zh("A", "1.wav"), "NULL");
    EXPECT_EQ(zh("A", "2.wav"), "NULL");

    // A row whose file name is not text fails the read.
    cat_->exec("DROP TRIGGER fail_third; UPDATE assets SET file_name = X'00' WHERE rel_path = '2.wav'");
    // The one-byte blob in file_name makes reading the page fail with a Database error, and no row
    // is written, not even row 1 before it.
    auto bad = cat_->repo().translate_batch(0, 0, "all", "dict", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), quarn_core::Error::Kind::Database);
    EXPECT_EQ(zh("A", "1.wav"), "NULL");
}

// ---------------------------------------------------------------------------------------
// The model engine: the installed translator is process-wide, so these run in a child.

// `cleanup` runs in the child too, which ends without unwinding.
void in_child(const std::function<std::string()>& body, const std::function<void()>& cleanup) {
    // The threadsafe style re-runs the test binary for the child, which rebuilds the fixture and
    // replays the test up to this point before running body.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the verdict. Any stderr passes the empty regex, and the
    // failure text printed there shows up in the parent's report when the code is not 0.
    EXPECT_EXIT(
        {
            std::string failure = body();
            cleanup();
            std::fputs(failure.c_str(), stderr);
            std::exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Answers "译" + text for every text, records each batch call, and runs a hook first.
class RecordingTranslator : public tr::Translator {
public:
    // Single-text answers follow the same rule as the batch ones but are not recorded.
    std::optional<std::string> en_to_zh(std::string_view t) override { return "译" + std::string(t); }
    std::optional<std::string> zh_to_en(std::string_view) override { return std::nullopt; }
    std::vector<std::optional<std::string>> en_to_target_batch(std::span<const std::string> texts,
                                                               std::string_view target) override {
        // The hook runs before the mutex is taken, so it can write to the catalogue in the middle
        // of a translation.
        if (hook) hook();
        std::lock_guard lock(mu);
        // Each call keeps its texts and target in order, so tests can check chunk sizes, row order
        // and the target passed.
        calls.emplace_back(std::vector<std::string>(texts.begin(), texts.end()), std::string(target));
        std::vector<std::optional<std::string>> out;
        for (const auto& t : texts) out.push_back("译" + t);
        // Drops the last answer of each call: a chunk of eight gets seven back and a chunk of one
        // gets none.
        if (short_answers && !out.empty()) out.pop_back();
        return out;
    }
    std::mutex mu;
    std::vector<std::pair<std::vector<std::string>, std::string>> calls;
    std::function<void()> hook;
    bool short_answers = false;
};

// The model engine sends descriptions in chunks of at most eight, so nine rows make calls of 8 and
// then 1 in rowid order, and an absent target is sent as "zh-CN".
TEST_F(TranslateStore, ModelEngineSendsChunksOfEight) {
    std::vector<Row> rows;
    // 'a' + i gives "Text b" for row 1 up to "Text j" for row 9.
    for (int i = 1; i <= 9; ++i) rows.push_back({"A", std::to_string(i) + ".wav", "Text " + std::string(1, 'a' + i)});
    add(rows);
    in_child([&]() -> std::string {
        auto owned = std::make_unique<RecordingTranslator>();
        RecordingTranslator* t = owned.get();
        tr::set_default_translator(std::move(owned));
        auto r = cat_->repo().translate_batch(0, 0, "blank", "model", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt);
        if (!r || r->translated != 9) return "not all written";
        if (t->calls.size() != 2 || t->calls[0].first.size() != 8 || t->calls[1].first.size() != 1)
            return "chunks were not 8 + 1";
        if (t->calls[0].first[0] != "Text b" || t->calls[1].first[0] != "Text j") return "not in row order";
        if (t->calls[0].second != "zh-CN") return "absent target is not zh-CN";
        if (zh("A", "9.wav") != "译Text j") return "model answer not stored";

        // A given target goes through unchanged; its answer lands in description_zh.
        t->calls.clear();
        auto ja = cat_->repo().translate_batch(0, 0, "all", "model", "A", std::nullopt, "ja", std::nullopt);
        if (!ja || t->calls.empty() || t->calls[0].second != "ja") return "target not passed through";
        // Other spellings use the dictionary.
        t->calls.clear();
        // An empty engine name selects the dictionary, so the recorder must see no call.
        cat_->repo().translate_batch(0, 0, "all", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        if (!t->calls.empty()) return "an empty engine reached the model";

        // A short answer list counts the missing answers as absent.
        t->calls.clear();
        t->short_answers = true;
        // Resets every row so that "blank" takes all nine again after the earlier writes.
        cat_->exec("UPDATE assets SET description_zh = NULL");
        auto s = cat_->repo().translate_batch(0, 0, "blank", "model", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt);
        // The chunks of 8 and 1 each lose one answer, leaving 7 translated and 2 under no_dict.
        if (!s || s->translated != 7 || s->no_dict != 2) return "short answers miscounted";
        return "";
    }, [&] { std::filesystem::remove_all(cat_->dir()); });
}

// The hook fires inside the model call, after the page was read. The batch still writes only row
// 3, and the two rows changed meanwhile count under no_dict rather than as translated.
TEST_F(TranslateStore, RowsLockedOrFilledDuringTranslationAreNotWritten) {
    add({{"A", "1.wav", "One"}, {"A", "2.wav", "Two"}, {"A", "3.wav", "Three"}});
    in_child([&]() -> std::string {
        auto owned = std::make_unique<RecordingTranslator>();
        RecordingTranslator* t = owned.get();
        tr::set_default_translator(std::move(owned));
        // While the page is being translated (without the catalogue lock), the user locks one
        // row and types a Chinese description into another.
        t->hook = [&] {
            cat_->exec("UPDATE assets SET desc_locked = 1 WHERE rel_path = '1.wav'");
            cat_->exec("UPDATE assets SET description_zh = '手写' WHERE rel_path = '2.wav'");
        };
        auto r = cat_->repo().translate_batch(0, 0, "blank", "model", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt);
        if (!r) return r.error().display();
        if (r->translated != 1 || r->no_dict != 2 || r->scanned != 3) return "counters wrong";
        if (zh("A", "1.wav") != "NULL") return "locked row written";
        if (zh("A", "2.wav") != "手写") return "filled row overwritten";
        if (zh("A", "3.wav") != "译Three") return "free row not written";
        return "";
    }, [&] { std::filesystem::remove_all(cat_->dir()); });
}

}  // namespace
