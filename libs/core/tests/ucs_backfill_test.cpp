// Classifying catalogued rows page by page, and the preview of it, over a real catalogue.
#include "quarn_core/ucs_backfill.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace quarn_core::testing {
namespace {

using ucs::UcsBackfillReport;
using ucs::UcsBackfillRequest;
using Opt = std::optional<std::string>;

// Builds a catalogue row from make_asset. An absent optional stores NULL, which cat_of prints as
// "<null>", while an empty string is stored as text, so the tests can tell the two apart.
AssetFile row(std::string volume, std::string rel, Opt cat_id = {}, Opt category = {}) {
    AssetFile a = make_asset(std::move(volume), std::move(rel));
    a.cat_id = std::move(cat_id);
    a.category = std::move(category);
    return a;
}

// repo_ is initialised from cat_, so cat_ must stay declared first, because members are built in
// declaration order.
class UcsBackfill : public ::testing::Test {
protected:
    // ASSERT_TRUE here only leaves this helper, so a failed upsert is reported but the calling
    // test keeps running.
    void add(const std::vector<AssetFile>& rows) { ASSERT_TRUE(repo_->upsert_assets(rows)); }
    void exec(const std::string& sql) { cat_.exec(sql); }
    // The stored value ("<null>" for NULL) and its full-text copy.
    std::string cat_of(const std::string& volume, const std::string& rel) {
        // Reads the value from assets and its assets_fts copy, joined on rowid. Equal values print
        // once and differing ones print as "a / fts f", so each expectation also checks that the
        // full-text copy followed the write. "<error>" and "<no row>" mark a failed prepare and a
        // missing row.
        return repo_->with_connection([&](sqlite::Connection& c) -> std::string {
            auto st = c.prepare(
                "SELECT a.cat_id, f.cat_id FROM assets a JOIN assets_fts f ON f.rowid = a.rowid "
                "WHERE a.volume_uuid = ?1 AND a.rel_path = ?2");
            if (!st) return "<error>";
            st->bind(1, volume).bind(2, rel);
            if (!st->step().value_or(false)) return "<no row>";
            auto col = [&](int i) { return st->is_null(i) ? std::string("<null>") : st->get_text(i).value_or("?"); };
            const std::string a = col(0), f = col(1);
            return a == f ? a : a + " / fts " + f;
        });
    }
    // A failed call is recorded as a test failure and a default outcome is returned, so
    // table-driven loops go on comparing the remaining steps.
    ucs::UcsBackfillOutcome page(UcsBackfillRequest req) {
        auto r = ucs::backfill_ucs_page(*repo_, req);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? *r : ucs::UcsBackfillOutcome{};
    }

    TempCatalog cat_;
    SqliteRepository* repo_ = &cat_.repo();
};

TEST_F(UcsBackfill, DefaultModePagesThroughEmptyValues) {
    ASSERT_TRUE(repo_->upsert_volume(Volume{"V", "Footsteps", std::nullopt, false, 0}));
    add({row("A", "AMBForst_Birds.wav"), row("A", "Doors/x1.wav", ""), row("A", "zz.wav"),
         row("A", "x/AMBForst_a.wav", "DOORWood"), row("A", "x/blank.wav", "  "), row("B", "AMBForst_c.wav"),
         row("V", "x3.wav"), row("W", "AMBForst_w.wav")});
    exec("UPDATE assets SET ucs_locked = 1 WHERE volume_uuid = 'B'");

    // after is the rowid cursor and limit is the page size. The fifth value of want is the cursor
    // for the next call (the steps chain 0, 2, 7, 8), and the last value marks the pass as done.
    // In every step pending equals the fourth report value.
    struct Step {
        std::int64_t after;
        std::uint64_t limit;
        UcsBackfillReport want;
        std::uint64_t pending;
    };
    // Rowids 1 to 8 follow insert order. The first page reads rows 1 and 2, where "" counts as
    // empty, and classifies both. The second page skips 4 and 5 (they hold values) and 6 (locked),
    // reads 3 (no hit) and 7 (hit from the volume label), and stops at 7. The third page reads
    // only row 8 and, being short, is done. Later passes start over with only row 3 still empty:
    // limit 1 fills its page and is not done, while limit 0 still reads that row and reports done.
    const Step steps[] = {
        {0, 2, {2, 2, 0, 2, 2, false}, 2},
        // Rows with a value (blanks included) and locked rows are not read.
        {2, 2, {2, 1, 1, 1, 7, false}, 1},
        {7, 2, {1, 1, 0, 1, 8, true}, 1},
        // After the last row: nothing read, the position stays.
        {8, 2, {0, 0, 0, 0, 8, true}, 0},
        // A page of exactly "limit" rows is not done; the next call is.
        {0, 1, {1, 0, 1, 0, 3, false}, 0},
        {3, 1, {0, 0, 0, 0, 3, true}, 0},
        {0, 0, {1, 0, 1, 0, 3, true}, 0},
    };
    for (const Step& s : steps) {
        // Positional request: cursor, page size, both mode flags off and three empty filters.
        auto out = page({s.after, s.limit, false, false, {}, {}, {}});
        EXPECT_EQ(out.report, s.want) << "after " << s.after << " limit " << s.limit;
        EXPECT_EQ(out.writes_pending, s.pending) << "after " << s.after;
    }
    EXPECT_EQ(cat_of("A", "AMBForst_Birds.wav"), "AMBForst");
    EXPECT_EQ(cat_of("A", "Doors/x1.wav"), "DOORS");
    EXPECT_EQ(cat_of("A", "zz.wav"), "<null>");
    EXPECT_EQ(cat_of("A", "x/AMBForst_a.wav"), "DOORWood");
    EXPECT_EQ(cat_of("A", "x/blank.wav"), "  ");
    EXPECT_EQ(cat_of("B", "AMBForst_c.wav"), "<null>");
    // The volume label is read; a volume without a row has an empty one.
    EXPECT_EQ(cat_of("V", "x3.wav"), "FOOTSTEPS");
    EXPECT_EQ(cat_of("W", "AMBForst_w.wav"), "AMBForst");
}

TEST_F(UcsBackfill, ReclassifyAllReadsTheVendorCategoryAlone) {
    struct Case {
        const char* rel;
        Opt cat_id, category;
        const char* kept;     // after clearStale false
        const char* cleared;  // after clearStale true
    };
    // With clearStale false, f keeps its recognised AMBForst while g's unrecognised XYZnot becomes
    // "". With clearStale true, f is emptied too. Case c shows that a lower-case stored value is
    // rewritten even when it already names the vendor's category.
    const Case cases[] = {
        // The vendor hit replaces any value, also a finer CatID of its own main category.
        {"a.wav", "DOORWood", "Doors", "DOORS", "DOORS"},
        {"b.wav", "AMBForst", "Doors", "DOORS", "DOORS"},
        {"c.wav", "doors", "Doors", "DOORS", "DOORS"},
        {"d.wav", "DOORS", "Doors", "DOORS", "DOORS"},
        {"e.wav", std::nullopt, "Doors", "DOORS", "DOORS"},
        {"f.wav", "AMBForst", std::nullopt, "AMBForst", ""},
        {"g.wav", "XYZnot", std::nullopt, "", ""},
        // The file name is not read in this mode.
        {"AMBForst_h.wav", std::nullopt, std::nullopt, "<null>", "<null>"},
    };
    // All K rows go in before the C rows, so K holds rowids 1 to 8 and C holds 9 to 16, which is
    // why the second report's cursor is 16.
    for (const char* volume : {"K", "C"})
        for (const Case& c : cases) add({row(volume, c.rel, c.cat_id, c.category)});

    // The fifth field limits the pass to volume K. Of its eight rows, a to f end with a category
    // and g and h do not, giving 6 and 2. The five writes are a, b, c, e and g, because d already
    // holds DOORS and f is left as it was. With clearing on, f moves to the no-category side (5
    // and 3) and is written too, giving 6 writes.
    auto kept = page({0, 0, false, true, "K", {}, {}});
    EXPECT_EQ(kept.report, (UcsBackfillReport{8, 6, 2, 5, 8, true}));
    EXPECT_EQ(kept.writes_pending, 5u);
    auto cleared = page({0, 0, true, true, "C", {}, {}});
    EXPECT_EQ(cleared.report, (UcsBackfillReport{8, 5, 3, 6, 16, true}));
    for (const Case& c : cases) {
        EXPECT_EQ(cat_of("K", c.rel), c.kept) << c.rel;
        EXPECT_EQ(cat_of("C", c.rel), c.cleared) << c.rel;
    }
}

TEST_F(UcsBackfill, AFailedWriteKeepsThePageUnwritten) {
    add({row("A", "AMBForst_a.wav"), row("A", "AMBForst_b.wav")});
    // The trigger aborts any cat_id update of AMBForst_b.wav, the second row of the page.
    exec("CREATE TRIGGER boom BEFORE UPDATE OF cat_id ON assets WHEN OLD.rel_path = 'AMBForst_b.wav' "
         "BEGIN SELECT RAISE(ABORT, 'no writes here'); END;");
    auto r = ucs::backfill_ucs_page(*repo_, {0, 10, false, false, {}, {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "database error: no writes here");
    // AMBForst_a.wav would be classified but stays NULL, so a write failure leaves none of the
    // page's updates in place.
    EXPECT_EQ(cat_of("A", "AMBForst_a.wav"), "<null>");
}

// --- preview ---------------------------------------------------------------------------------

TEST_F(UcsBackfill, PreviewCountsAndSamples) {
    std::vector<AssetFile> rows;
    for (int i = 1; i <= 9; ++i) rows.push_back(row("A", "AMBForst_" + std::to_string(i) + ".wav"));
    rows.push_back(row("A", "ok.wav", "AMBForst"));
    rows.push_back(row("A", "Doors/x1.wav", "XYZnot"));
    rows.push_back(row("A", "x2.wav", "", "Doors"));
    rows.push_back(row("A", "zz.wav", "  "));
    AssetFile long_text = row("A", "x4.wav");
    // Longer than 90 characters and ending in three-byte ideographs, so the sampled evidence has
    // to be cut on a character boundary.
    long_text.description = "Door slam, door creak, " + std::string(60, 'x') + ", " + [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "门";
        return s;
    }();
    AssetFile keywords_only = row("A", "x5.wav");
    keywords_only.meta_keywords = "Door slam; door creak";
    AssetFile both = row("A", "x6.wav");
    both.description = "Door slam";
    both.meta_keywords = "door creak";
    rows.insert(rows.end(), {long_text, keywords_only, both, row("B", "AMBForst_locked.wav")});
    // Sixteen unlocked rows: nine file-name hits; ok.wav, already classified; x1.wav, whose
    // unrecognised XYZnot still counts as unclassified and which is read from its directory;
    // x2.wav, with an empty value and a vendor category; zz.wav, whose blank value finds nothing;
    // and three description or keyword rows. The fourteen gains leave zz.wav as the only
    // unclassified row without one.
    add(rows);
    // Locking volume B keeps its row out of every count, so total is 16, not 17.
    exec("UPDATE assets SET ucs_locked = 1 WHERE volume_uuid = 'B'");

    auto r = ucs::preview_ucs_classify(*repo_, std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->total, 16u);
    EXPECT_EQ(r->classified, 1u);
    EXPECT_EQ(r->unclassified, 15u);
    EXPECT_EQ(r->gain_file_name, 9u);
    EXPECT_EQ(r->gain_metadata, 0u);
    EXPECT_EQ(r->gain_directory, 1u);
    EXPECT_EQ(r->gain_vendor_category, 1u);
    EXPECT_EQ(r->gain_description, 3u);
    EXPECT_EQ(r->gain_total, 14u);
    // Samples follow source order: eight of the nine file-name hits, then the directory hit, the
    // vendor-category hit and the three description rows.
    ASSERT_EQ(r->samples.size(), 8u + 1 + 1 + 3);
    // The ninth file-name hit is counted but not sampled.
    EXPECT_EQ(r->samples[7].file_name, "AMBForst_8.wav");
    EXPECT_EQ(nlohmann::ordered_json(r->samples[0]).dump(),
              R"({"file_name":"AMBForst_1.wav","source_key":"fileNameCatId","source":"文件名 CatID",)"
              R"("matched":"AMBIENCE · 森林","evidence":"AMBForst_1.wav"})");
    EXPECT_EQ(nlohmann::ordered_json(r->samples[8]).dump(),
              R"({"file_name":"x1.wav","source_key":"directory","source":"目录名推断","matched":"DOORS · 门",)"
              R"("evidence":"Doors/x1.wav"})");
    EXPECT_EQ(r->samples[9].source, "厂商类目字段");
    EXPECT_EQ(r->samples[9].evidence, "Doors");
    EXPECT_EQ(r->samples[10].source_key, "description");
    EXPECT_EQ(r->samples[10].source, "描述关键词");
    // 90 characters, not bytes: 23 + 60 + 2 ASCII, then 5 of the ideographs.
    EXPECT_EQ(r->samples[10].evidence, long_text.description->substr(0, 85 + 5 * 3));
    EXPECT_EQ(r->samples[11].evidence, "Door slam; door creak");
    EXPECT_EQ(r->samples[12].evidence, "Door slam | door creak");

    // Key order of the report; a volume without rows counts nothing.
    auto none = ucs::preview_ucs_classify(*repo_, std::string("Z"));
    ASSERT_TRUE(none);
    EXPECT_EQ(nlohmann::ordered_json(*none).dump(),
              R"({"total":0,"classified":0,"unclassified":0,"gain_file_name":0,"gain_metadata":0,)"
              R"("gain_directory":0,"gain_vendor_category":0,"gain_description":0,"gain_total":0,"samples":[]})");
}

TEST_F(UcsBackfill, PreviewReadsUntilAnEmptyPage) {
    std::vector<std::int64_t> reads;
    auto count_reads = [&] {
        reads.clear();
        auto r = ucs::preview_ucs_pages(*repo_, [&](std::int64_t after, std::uint64_t limit) {
            reads.push_back(after);
            return repo_->ucs_backfill_targets(after, limit, std::nullopt, std::nullopt, false, std::nullopt);
        });
        EXPECT_TRUE(r);
        return r ? r->total : 0;
    };
    // Rows made in SQL: this test is about pages, not classification.
    auto fill_to = [&](int n) {
        // Inserts rows numbered from the current row count plus one up to n, so the catalogue
        // holds exactly n rows after each call, all with a stored CatID.
        exec("WITH RECURSIVE n(i) AS (SELECT (SELECT COUNT(*) FROM assets) + 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(n) +
             ") INSERT INTO assets (volume_uuid, rel_path, file_name, cat_id) "
             "SELECT 'A', 'f' || i || '.wav', 'f' || i || '.wav', 'AMBForst' FROM n");
    };
    // The cursors show pages of 20000 rows and show that a pass ends only on an empty page. With 5
    // rows there is a second read at 5. With exactly 20000 rows there is a second read at 20000.
    // With 40001 rows there are two full pages, then a page of one row, then an empty read at
    // 40001.
    EXPECT_EQ(count_reads(), 0u);
    EXPECT_EQ(reads, (std::vector<std::int64_t>{0}));
    fill_to(5);
    EXPECT_EQ(count_reads(), 5u);
    EXPECT_EQ(reads, (std::vector<std::int64_t>{0, 5}));
    fill_to(20000);
    EXPECT_EQ(count_reads(), 20000u);
    EXPECT_EQ(reads, (std::vector<std::int64_t>{0, 20000}));
    fill_to(40001);
    EXPECT_EQ(count_reads(), 40001u);
    EXPECT_EQ(reads, (std::vector<std::int64_t>{0, 20000, 40000, 40001}));
}

TEST_F(UcsBackfill, PreviewFailsWithThePageError) {
    // With the table gone, the first page read fails and the preview returns that Database error
    // instead of a partial report.
    exec("DROP TABLE assets");
    auto r = ucs::preview_ucs_classify(*repo_, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Database);
}

}  // namespace
}  // namespace quarn_core::testing
