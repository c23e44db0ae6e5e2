/*
 * Tests of the SQLite repository's asset storage: single and batch upserts, reads, lookups by
 * absolute path and deletions, each checked against the assets table and its two full-text tables,
 * plus the text forms of StableId and Error. The AssetRows fixture runs raw SQL through the
 * repository's with_connection. Tests use it to read or rewrite rows behind the repository's back,
 * for instance to set lock flags or plant a failing trigger, and then check what the repository
 * does next.
 */
#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;

class AssetRows : public testing::RepoTest {
protected:
    // Runs a query that yields one integer. On failure it records a non-fatal failure naming the
    // SQL and the error, and returns -1, which no expected count equals, so the calling EXPECT
    // fails too.
    std::int64_t count(const std::string& sql) {
        return repo_->with_connection([&](sqlite::Connection& c) {
            auto v = c.query_i64(sql);
            EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().display());
            return v.value_or(-1);
        });
    }
    // The match text is spliced inside a single-quoted SQL literal, so callers pass text without
    // single quotes; zh_hits below does the same on the Chinese table.
    std::int64_t en_hits(const std::string& match) {
        return count("SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH '" + match + "'");
    }
    std::int64_t zh_hits(const std::string& match) {
        return count("SELECT COUNT(*) FROM assets_fts_zh WHERE assets_fts_zh MATCH '" + match + "'");
    }
    // ASSERT_TRUE inside the lambda returns only from the lambda, so a failing statement fails the
    // test while the test body keeps running.
    void exec(const std::string& sql) {
        repo_->with_connection([&](sqlite::Connection& c) { ASSERT_TRUE(c.execute_batch(sql)) << sql; });
    }
};

// Both tables must follow each upsert: old words disappear, new ones appear, and each table still
// holds a single row under the asset's rowid.
TEST_F(AssetRows, UpsertKeepsBothFullTextTablesInStep) {
    auto a = make_asset("V", "Rain/heavy_rain.wav");
    a.description = "heavy rain on roof";
    a.description_zh = "屋顶大雨";
    a.category = "RAIN";
    a.cat_id = "RAINHvy";
    ASSERT_TRUE(repo_->upsert_asset(a));
    EXPECT_EQ(en_hits("roof"), 1);
    EXPECT_EQ(en_hits("cat_id:RAINHvy"), 1);
    // The Chinese table is searched with a phrase of space-separated characters because its stored
    // text has a space after each Chinese character, as the '雷 声 .wav' check below shows.
    EXPECT_EQ(zh_hits("\"大 雨\""), 1);

    a.description = "light drizzle";
    a.description_zh = "小雨";
    ASSERT_TRUE(repo_->upsert_asset(a));
    EXPECT_EQ(en_hits("roof"), 0);
    EXPECT_EQ(en_hits("drizzle"), 1);
    EXPECT_EQ(zh_hits("\"大 雨\""), 0);
    EXPECT_EQ(zh_hits("\"小 雨\""), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts_zh"), 1);
    // With one row in each table, comparing the two single-row queries checks that the full-text
    // row shares the asset's rowid.
    EXPECT_EQ(count("SELECT rowid FROM assets_fts"), count("SELECT rowid FROM assets"));
}

// An absent optional text is NULL in the English table but an empty string in the Chinese one,
// where the name '雷声.wav' is stored as '雷 声 .wav'.
TEST_F(AssetRows, AbsentTextsBecomeNullOrEmptyText) {
    ASSERT_TRUE(repo_->upsert_asset(make_asset("V", "雷声.wav")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts WHERE description IS NULL AND description_zh IS NULL AND "
                    "category IS NULL AND cat_id IS NULL AND file_name = '雷声.wav'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts_zh WHERE zh_name = '雷 声 .wav' AND zh_desc = '' AND zh_cat = ''"),
              1);
}

TEST_F(AssetRows, RescanKeepsLockedChineseDescriptionAndCatId) {
    auto a = make_asset("V", "door.wav");
    a.description_zh = "机器翻译";
    a.cat_id = "DOORWood";
    a.category = "DOORS";
    ASSERT_TRUE(repo_->upsert_asset(a));
    const auto rowid = count("SELECT rowid FROM assets");
    // Sets hand-written values together with both lock flags directly in the table, bypassing the
    // repository.
    exec("UPDATE assets SET description_zh = '手写描述', desc_locked = 1, cat_id = 'DOORMetl', ucs_locked = 1");
    // The full-text row is changed to match, so the hit counts below show what the rescan keeps
    // rather than stale index text.
    exec("UPDATE assets_fts SET description_zh = '手写描述', cat_id = 'DOORMetl'");

    // The scanner's fresh row carries no Chinese description and a classifier CatID.
    auto rescan = make_asset("V", "door.wav");
    rescan.size_bytes = 2000;
    rescan.category = "DOORS";
    rescan.cat_id = "DOORWood";
    rescan.description = "creak";
    ASSERT_TRUE(repo_->upsert_asset(rescan));

    auto got = repo_->get_asset(a.id);
    ASSERT_TRUE(got && *got);
    // desc_locked protects description_zh and ucs_locked protects cat_id, while unlocked fields
    // such as description and size_bytes still take the rescan's values.
    EXPECT_EQ((*got)->description_zh, "手写描述");
    EXPECT_EQ((*got)->cat_id, "DOORMetl");
    EXPECT_EQ((*got)->description, "creak");
    EXPECT_EQ((*got)->size_bytes, 2000);
    EXPECT_EQ(count("SELECT desc_locked + ucs_locked FROM assets"), 2);
    // An unchanged rowid shows the upsert updated the row in place, which keeps the full-text rows
    // keyed by that rowid valid.
    EXPECT_EQ(count("SELECT rowid FROM assets"), rowid);
    EXPECT_EQ(en_hits("cat_id:DOORMetl"), 1);
    EXPECT_EQ(en_hits("cat_id:DOORWood"), 0);
    EXPECT_EQ(zh_hits("\"手 写\""), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts"), 1);

    // Unlocked rows take the new values.
    exec("UPDATE assets SET desc_locked = 0, ucs_locked = 0");
    ASSERT_TRUE(repo_->upsert_asset(rescan));
    got = repo_->get_asset(a.id);
    // Once unlocked, the rescan's missing Chinese description replaces the old one with nothing.
    EXPECT_EQ((*got)->description_zh, std::nullopt);
    EXPECT_EQ((*got)->cat_id, "DOORWood");
}

TEST_F(AssetRows, EveryRowOfABatchEndsWithOneFullTextRowOfItsOwnTexts) {
    // Full-text rows left behind by an asset deleted without them hold the row id that the
    // next new asset gets; a key given twice in one batch is stored once, with its last texts.
    ASSERT_TRUE(repo_->upsert_assets({make_asset("V", "keep.wav"), make_asset("V", "gone.wav")}));
    ASSERT_TRUE(repo_->upsert_asset(make_asset("V", "keep.wav")));  // rewrites the older row's texts
    // Raw SQL removes only the asset row, leaving gone.wav's full-text rows behind.
    exec("DELETE FROM assets WHERE rel_path = 'gone.wav'");
    auto first = make_asset("V", "twice.wav");
    first.description = "first";
    auto second = first;
    second.description = "second";
    second.description_zh = "第二";
    auto fresh = make_asset("V", "fresh.wav");
    fresh.description = "third";
    // twice.wav appears twice in this batch, and only the second copy's texts should survive.
    ASSERT_TRUE(repo_->upsert_assets({first, second, fresh}));

    // keep.wav, twice.wav and fresh.wav remain; gone.wav was removed above.
    EXPECT_EQ(*repo_->count_assets(), 3);
    for (const char* table : {"assets_fts", "assets_fts_zh"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 3) << table;
        // The join proves every full-text row belongs to a live asset, so none of gone.wav's
        // leftovers survive in either table.
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " f JOIN assets a ON a.rowid = f.rowid"), 3)
            << table;
    }
    EXPECT_EQ(en_hits("gone"), 0);
    EXPECT_EQ(en_hits("first"), 0);
    EXPECT_EQ(en_hits("second"), 1);
    EXPECT_EQ(en_hits("third"), 1);
    EXPECT_EQ(zh_hits("\"第 二\""), 1);
}

TEST_F(AssetRows, RejectedRecordStoresNoneOfTheList) {
    // The trigger aborts only the insert of bad.wav. a.wav, written before it in the same call,
    // therefore shows whether the batch is undone as a whole.
    exec("CREATE TRIGGER reject BEFORE INSERT ON assets WHEN NEW.rel_path = 'bad.wav' "
         "BEGIN SELECT RAISE(ABORT, 'rejected'); END;");
    std::vector<AssetFile> list{make_asset("V", "a.wav"), make_asset("V", "bad.wav"), make_asset("V", "c.wav")};
    auto r = repo_->upsert_assets(list);
    ASSERT_FALSE(r);
    // The trigger's message reaches the caller behind the "database error: " prefix that
    // Error::database adds.
    EXPECT_EQ(r.error().display(), "database error: rejected");
    EXPECT_EQ(*repo_->count_assets(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts"), 0);
    // An empty list is accepted and succeeds.
    EXPECT_TRUE(repo_->upsert_assets({}));
}

TEST_F(AssetRows, GetAndFindByAbsPath) {
    auto a = make_asset("V", "Rain/a.wav");
    a.duration_sec = 1.5;
    a.sample_rate = 48000;
    a.channels = 2;
    a.bit_depth = 24;
    a.codec = "PCM";
    a.has_bwf = true;
    a.meta_keywords = "rain";
    ASSERT_TRUE(repo_->upsert_asset(a));
    auto got = repo_->get_asset(a.id);
    ASSERT_TRUE(got && *got);
    // Every field set above survives a write and a read, checked by full equality.
    EXPECT_EQ(**got, a);
    EXPECT_FALSE(*repo_->get_asset(StableId{"V", "rain/a.wav"}));  // keys are case-sensitive

    EXPECT_EQ(*repo_->find_by_abs_path(a.abs_path), a.id);
    EXPECT_EQ(*repo_->find_by_abs_path(""), std::nullopt);
    // Lookup by absolute path compares exact text, so an empty path or one with a trailing slash
    // finds nothing.
    EXPECT_EQ(*repo_->find_by_abs_path(a.abs_path + "/"), std::nullopt);
    auto twin = make_asset("W", "b.wav");
    twin.abs_path = a.abs_path;
    ASSERT_TRUE(repo_->upsert_asset(twin));
    auto either = *repo_->find_by_abs_path(a.abs_path);
    ASSERT_TRUE(either);
    // Two assets may share an absolute path, and the lookup returns one of them with no order
    // promised.
    EXPECT_TRUE(*either == a.id || *either == twin.id);
}

TEST_F(AssetRows, RowMappingRules) {
    ASSERT_TRUE(repo_->upsert_asset(make_asset("V", "a.wav")));
    exec("UPDATE assets SET has_bwf = 2, abs_path = NULL, meta_keywords = X'01'");
    auto got = repo_->get_asset(StableId{"V", "a.wav"});
    ASSERT_TRUE(got && *got);
    // Any nonzero has_bwf reads as true, a NULL abs_path reads as an empty string, and a blob in
    // meta_keywords reads as no keywords.
    EXPECT_TRUE((*got)->has_bwf);
    EXPECT_EQ((*got)->abs_path, "");
    EXPECT_EQ((*got)->meta_keywords, std::nullopt);

    // Each case plants one bad value: a negative sample rate, a channel count of 65536, a blob
    // file name or a text size. Each must make the read fail with a Database error instead of
    // producing a value.
    for (const char* bad : {"sample_rate = -1", "channels = 65536", "file_name = X'41'", "size_bytes = 'x'"}) {
        exec("DROP TABLE IF EXISTS t; UPDATE assets SET has_bwf = 0, " + std::string(bad));
        auto r = repo_->get_asset(StableId{"V", "a.wav"});
        EXPECT_FALSE(r) << bad;
        if (!r) {
            EXPECT_EQ(r.error().kind(), Error::Kind::Database);
        }
        // Restores the planted columns so that the next case fails only because of its own value.
        exec("UPDATE assets SET sample_rate = NULL, channels = NULL, file_name = 'a.wav', size_bytes = 1");
    }
}

TEST_F(AssetRows, ASelectListWithoutKeywordsIsReadWithinItsColumns) {
    auto a = make_asset("V", "a.wav");
    a.meta_keywords = "kw";
    ASSERT_TRUE(repo_->upsert_asset(a));
    repo_->with_connection([](sqlite::Connection& c) {
        // asset_columns() is the full column list, which includes meta_keywords.
        auto st = c.prepare("SELECT " + sqlite::asset_columns() + " FROM assets");
        ASSERT_TRUE(st);
        ASSERT_EQ(st->step(), true);
        EXPECT_EQ(sqlite::asset_from_row(*st)->meta_keywords, "kw");

        // The 17 columns of the search: no keywords, and no column read past the end.
        auto shorter = c.prepare(
            "SELECT volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms, duration_sec, sample_rate, "
            "channels, bit_depth, codec, description, description_zh, category, cat_id, has_bwf, abs_path FROM assets");
        ASSERT_TRUE(shorter);
        ASSERT_EQ(shorter->step(), true);
        // asset_from_row reads keywords only when the statement has a column for them, so with 17
        // columns they come back empty.
        auto got = sqlite::asset_from_row(*shorter);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->meta_keywords, std::nullopt);
        EXPECT_EQ(got->abs_path, "/Volumes/V/a.wav");
        // SQLITE_ROW as the connection's last code shows that no read past the last column set an
        // error.
        EXPECT_EQ(sqlite3_errcode(c.handle()), SQLITE_ROW) << sqlite3_errmsg(c.handle());
    });
    // search reads the 17-column list, so its results carry no keywords.
    auto found = repo_->search("a", 10, 0);
    ASSERT_TRUE(found && found->size() == 1u);
    EXPECT_EQ(found->front().meta_keywords, std::nullopt);
}

TEST_F(AssetRows, DeleteOneAndManyRemoveFullTextRows) {
    for (const char* p : {"a.wav", "b.wav", "c.wav"}) ASSERT_TRUE(repo_->upsert_asset(make_asset("V", p)));
    // Deleting an unknown key succeeds and reports false.
    EXPECT_FALSE(*repo_->delete_asset(StableId{"V", "zzz.wav"}));
    EXPECT_TRUE(*repo_->delete_asset(StableId{"V", "a.wav"}));
    EXPECT_EQ(en_hits("a"), 0);
    // The Chinese table shrinks with the English one, from 3 rows to 2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts_zh"), 2);

    EXPECT_EQ(*repo_->delete_asset_keys({}), 0u);
    // An empty key list returns 0 without creating the temporary key table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'corvane_del_keys'"), 0);
    auto n = repo_->delete_asset_keys({{"V", "b.wav"}, {"V", "b.wav"}, {"V", "nope.wav"}, {"V", "c.wav"}});
    ASSERT_TRUE(n);
    // The repeated b.wav and the unknown nope.wav add nothing, so only b.wav and c.wav are
    // counted.
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(*repo_->count_assets(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets_fts_zh"), 0);
}

TEST(StableIdText, KeysDifferingInCaseAreDifferent) {
    StableId a{"V", "Rain.wav"}, b{"V", "rain.wav"};
    EXPECT_FALSE(a.eq(b));
    EXPECT_NE(a.key(), b.key());
    // The key text is "vol:", then the volume, ":" and the relative path, with case kept.
    EXPECT_EQ(a.key(), "vol:V:Rain.wav");
    EXPECT_NE(std::hash<StableId>{}(a), std::hash<StableId>{}(b));
}

TEST(ErrorText, DisplayAndDebugForms) {
    EXPECT_EQ(Error::database("x").display(), "database error: x");
    EXPECT_EQ(Error::volume("x").display(), "volume error: x");
    EXPECT_EQ(Error::i18n("x").display(), "i18n error: x");
    EXPECT_EQ(Error::not_found("x").display(), "not found: x");
    // Error::other shows its message alone, and the debug form shows the kind followed by the
    // quoted message.
    EXPECT_EQ(Error::other("x").display(), "x");
    EXPECT_EQ(Error::not_found("x").debug(), "NotFound(\"x\")");
}

}  // namespace
}  // namespace quarn_core
