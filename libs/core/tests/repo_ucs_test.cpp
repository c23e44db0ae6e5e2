// The catalogue's UCS operations over a real catalogue file.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_core/ucs_stored.hpp"
#include "catalog_fixture.hpp"

namespace quarn_core::testing {
namespace {

using Strs = std::vector<std::string>;
using OL = OptionalList;
using Opt = std::optional<std::string>;

// Leaving cat_id unset stores NULL, as the <null> readings in the write tests show.
AssetFile row(std::string volume, std::string rel, Opt cat_id = {}) {
    AssetFile a = make_asset(std::move(volume), std::move(rel));
    a.cat_id = std::move(cat_id);
    return a;
}

// Rows are rendered as volume:rel_path in the order returned, so comparisons check order as well
// as membership. A failed read records a failure and yields an empty list.
Strs keys(const Result<std::vector<AssetFile>>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    Strs out;
    if (r)
        for (const auto& a : *r) out.push_back(a.id.volume_uuid + ":" + a.id.rel_path);
    return out;
}

class RepoUcs : public ::testing::Test {
protected:
    void add(const std::vector<AssetFile>& rows) { ASSERT_TRUE(repo_->upsert_assets(rows)); }
    void exec(const std::string& sql) { cat_.exec(sql); }
    std::int64_t scalar(const std::string& sql) { return cat_.scalar(sql); }
    // Reads the first column of the first row over the repository's own connection. It returns a
    // different sentinel for no row, NULL and non-text, so a failed comparison shows which case
    // occurred.
    std::string text(const std::string& sql) {
        return repo_->with_connection([&](sqlite::Connection& c) -> std::string {
            auto st = c.prepare(sql);
            if (!st || !st->step().value_or(false)) return "<no row>";
            if (st->is_null(0)) return "<null>";
            return st->get_text(0).value_or("<not text>");
        });
    }
    // The stored value and the full-text copy of one asset, and its lock.
    std::string cat_of(const std::string& volume, const std::string& rel) {
        const std::string where = "volume_uuid = '" + volume + "' AND rel_path = '" + rel + "'";
        // The result joins the main-table value, the full-text copy and the lock, e.g.
        // "DOORWood|DOORWood|1". A mismatch between the first two parts means the full-text copy
        // was not written with the row.
        return text("SELECT cat_id FROM assets WHERE " + where) + "|" +
               text("SELECT cat_id FROM assets_fts WHERE rowid = (SELECT rowid FROM assets WHERE " + where + ")") +
               "|" + std::to_string(scalar("SELECT ucs_locked FROM assets WHERE " + where));
    }

    TempCatalog cat_;
    // Declared after cat_, so cat_ is constructed before its repository is taken.
    SqliteRepository* repo_ = &cat_.repo();
};

// --- counts ----------------------------------------------------------------------------------

class RepoUcsCounts : public RepoUcs {
protected:
    void SetUp() override {
        // Ten rows on A and two on B cover each spelling: an exact CatID, the same one padded and
        // in lower case, a main-category name, values of a second category, blanks, an unknown
        // value, NULL and ''.
        add({row("A", "1.wav", "AMBForst"), row("A", "2.wav", "AMBForst"), row("A", "3.wav", " ambForst "),
             row("A", "4.wav", "AMBIENCE"), row("A", "5.wav", "DIRTDust"), row("A", "6.wav", "DIRT"),
             row("A", "7.wav", "   "), row("A", "8.wav", "XYZnot"), row("A", "9.wav"), row("A", "10.wav", ""),
             row("B", "1.wav", "AMBForst"), row("B", "2.wav", "DIRT")});
    }
};

TEST_F(RepoUcsCounts, StatusCountsEveryNonEmptyValue) {
    struct Case {
        const char* name;
        Opt volume;
        OL online;
        std::pair<std::int64_t, std::int64_t> want;
    };
    // The pair is the row count and the count of rows with a non-empty value. For the whole
    // catalogue that is 12 rows, of which 9.wav (NULL) and 10.wav ('') are left out, giving 10;
    // blanks and XYZnot still count. An empty list matches nothing rather than meaning no filter,
    // and an unknown id in the list, like Z, adds nothing.
    const Case cases[] = {
        {"whole catalogue: blanks and unknown values count as classified", {}, {}, {12, 10}},
        {"one volume", "A", {}, {10, 8}},
        {"listed volumes", {}, Strs{"B", "Z"}, {2, 2}},
        {"empty list matches nothing", {}, Strs{}, {0, 0}},
        {"a volume wins over the list", "B", Strs{"A"}, {2, 2}},
        {"unknown volume", "Z", {}, {0, 0}},
    };
    for (const Case& c : cases) {
        auto r = repo_->ucs_status(c.volume, c.online);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST_F(RepoUcsCounts, IndexGroupsResolvedValues) {
    struct Case {
        const char* name;
        std::uint64_t limit;
        Opt volume;
        OL online;
        std::string json;
    };
    // The first spelling in byte order names a row: " ambForst " (a CatID: the UCS table's
    // 环境) before AMBIENCE (the main table's 环境氛围); DIRT (泥土沙砾) before DIRTDust (沙土).
    const std::string both =
        R"({"key":"AMBIENCE","cn":"环境","count":5,"subs":[{"key":"AMBForst","cn":"森林","count":4}]},)"
        R"({"key":"DIRT & SAND","cn":"泥土沙砾","count":3,"subs":[{"key":"DIRTDust","cn":"灰尘","count":1}]})";
    // Trace of the whole catalogue: AMBIENCE gets 5 (A 1–4 and B 1) and its AMBForst sub gets 4 (A
    // 1–3 and B 1). DIRT & SAND gets 3 (A 5, A 6 and B 2), of which only DIRTDust forms a sub. The
    // 4 unclassified rows are 7.wav with blanks, 8.wav with XYZnot, 9.wav with NULL and 10.wav
    // with ''. The limit cuts groups only, never the unclassified count.
    const Case cases[] = {
        {"whole catalogue: blanks, unknown, NULL and '' are unclassified", 10, {}, {},
         R"({"rows":[)" + both + R"(],"unclassified":4})"},
        {"limit keeps the largest", 1, {}, {},
         R"({"rows":[{"key":"AMBIENCE","cn":"环境","count":5,"subs":[{"key":"AMBForst","cn":"森林","count":4}]}],)"
         R"("unclassified":4})"},
        {"limit 0 still counts the rest", 0, {}, {}, R"({"rows":[],"unclassified":4})"},
        {"equal counts in key byte order; a main-only row has no subs", 10, "B", {},
         R"({"rows":[{"key":"AMBIENCE","cn":"环境","count":1,"subs":[{"key":"AMBForst","cn":"森林","count":1}]},)"
         R"({"key":"DIRT & SAND","cn":"泥土沙砾","count":1,"subs":[]}],"unclassified":0})"},
        {"empty online list", 10, {}, Strs{}, R"({"rows":[],"unclassified":0})"},
    };
    for (const Case& c : cases) {
        auto r = repo_->ucs_index(c.limit, c.volume, c.online);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(nlohmann::ordered_json(*r).dump(), c.json) << c.name;
    }
}

TEST_F(RepoUcsCounts, IndexFailsOnAValueThatIsNotText) {
    // A blob replaces 8.wav's text value; the index read then fails with a database error instead
    // of skipping the row.
    exec("UPDATE assets SET cat_id = X'414D42' WHERE rel_path = '8.wav'");
    auto r = repo_->ucs_index(10, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Database);
}

// With no rows the counts are zero and the index is empty, not an error.
TEST_F(RepoUcs, EmptyCatalogueCountsNothing) {
    EXPECT_EQ(repo_->ucs_status(std::nullopt, std::nullopt).value(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(nlohmann::ordered_json(repo_->ucs_index(5, std::nullopt, std::nullopt).value()).dump(),
              R"({"rows":[],"unclassified":0})");
}

// --- listing by category ---------------------------------------------------------------------

class RepoUcsListing : public RepoUcs {
protected:
    void SetUp() override {
        const auto rain = ucs::cat_ids_under("RAIN");
        std::vector<AssetFile> rows{
            row("A", "amb/forest.wav", "AMBForst"), row("A", "amb/spaced.wav", " ambForst "),
            row("A", "amb/lower.wav", "ambforst"), row("A", "amb/main.wav", "AMBIENCE"),
            row("B", "amb/forest2.wav", "AMBForst"), row("A", "air/burst.wav", "AIRBrst"),
            row("A", "rain/main.wav", "RAIN"), row("A", "rain/glass.wav", "RAINGlas"), row("A", "beep/b.wav", "BEEP"),
            row("A", "x/null.wav"), row("A", "x/empty.wav", ""), row("A", "x/blank.wav", "  "),
            row("B", "x/unknown.wav", "XYZnot"), row("B", "x/scifi.wav", "Sci-Fi"), row("B", "x/comms.wav", "COMMS"),
        };
        // The indices refer to the list above: forest.wav and null.wav get English descriptions
        // containing "birds", and forest2.wav gets a Chinese one, which the query cases rely on.
        rows[0].description = "Birds in the morning";
        rows[4].description_zh = "森林鸟鸣";
        rows[9].description = "birds far away";
        add(rows);
    }
    Strs list(std::string_view key, Opt volume = {}, OL online = {}, Opt query = {}, std::uint32_t limit = 100,
              std::uint32_t offset = 0) {
        return keys(repo_->list_assets_by_ucs(key, limit, offset, volume, online, query));
    }
};

TEST_F(RepoUcsListing, KeyForms) {
    struct Case {
        const char* key;
        Strs want;
    };
    // A CatID key matches only the stored value in the same spelling: AMBForst finds two rows,
    // ambforst finds only lower.wav, and airbrst finds nothing against AIRBrst. A main-category
    // name matches in any letter case and lists rows stored with that name or one of its CatIDs,
    // so the padded and lower-case rows are left out. The stored BEEP and COMMS rows are found
    // through BEEPS and COMMUNICATIONS, while the keys BEEP and COMMS find nothing. Results are in
    // rel_path order.
    const Case cases[] = {
        {"", {}},
        {" \t", {}},
        // NULL, '', blanks, unknown values and names that resolve only by their normal form;
        // an official value in another case or with blanks is in no listing.
        {"__UNCLASSIFIED__", {"A:x/blank.wav", "A:x/empty.wav", "A:x/null.wav", "B:x/scifi.wav", "B:x/unknown.wav"}},
        // Not the sentinel: resolved like any other key, and it names nothing.
        {"__unclassified__", {}},
        {" __UNCLASSIFIED__", {}},
        // A CatID lists the value exactly as sent.
        {"AMBForst", {"A:amb/forest.wav", "B:amb/forest2.wav"}},
        {"ambforst", {"A:amb/lower.wav"}},
        {"airbrst", {}},
        {"AMBIENCE", {"A:amb/forest.wav", "B:amb/forest2.wav", "A:amb/main.wav"}},
        {"Ambience", {"A:amb/forest.wav", "B:amb/forest2.wav", "A:amb/main.wav"}},
        // A general CatID stands for its main category.
        {"RAIN", {"A:rain/glass.wav", "A:rain/main.wav"}},
        {"BEEP", {}},
        {"BEEPS", {"A:beep/b.wav"}},
        {"COMMS", {}},
        {"COMMUNICATIONS", {"B:x/comms.wav"}},
        {"xyz", {}},
    };
    // The brackets make blank keys visible in a failure message.
    for (const Case& c : cases) EXPECT_EQ(list(c.key), c.want) << "[" << c.key << "]";
}

TEST_F(RepoUcsListing, ScopeQueryAndPaging) {
    struct Case {
        const char* name;
        const char* key;
        Opt volume;
        OL online;
        Opt query;
        std::uint32_t limit, offset;
        Strs want;
    };
    // "birds" matches the English descriptions regardless of case, so the main category yields
    // only forest.wav and the sentinel yields only null.wav. The Chinese query reaches forest2.wav
    // only through its Chinese description. A query of blanks, including the ideographic space, is
    // dropped, while "*" leaves nothing to search and returns no rows. Paging runs over the three
    // AMBIENCE rows in path order: limit 1 with offset 1 gives forest2.wav, and offset 3 gives
    // nothing.
    const Case cases[] = {
        {"one volume", "AMBIENCE", "B", {}, {}, 100, 0, {"B:amb/forest2.wav"}},
        {"a volume wins over the list", "AMBForst", "A", Strs{"B"}, {}, 100, 0, {"A:amb/forest.wav"}},
        {"empty list", "AMBIENCE", {}, Strs{}, {}, 100, 0, {}},
        // Numbering: n listed values, limit and offset, two scope ids, then the query.
        {"list and query, main category", "AMBIENCE", {}, Strs{"B", "A"}, "birds", 100, 0, {"A:amb/forest.wav"}},
        {"list and query, CatID", "AMBForst", {}, Strs{"A", "B"}, "birds", 100, 0, {"A:amb/forest.wav"}},
        {"list and query, unclassified", "__UNCLASSIFIED__", {}, Strs{"A", "B"}, "birds", 100, 0,
         {"A:x/null.wav"}},
        {"found only in the Chinese table", "AMBIENCE", {}, Strs{"A", "B"}, "森林", 100, 0, {"B:amb/forest2.wav"}},
        {"blank query is no query", "AMBForst", {}, {}, " \u3000", 100, 0, {"A:amb/forest.wav", "B:amb/forest2.wav"}},
        {"a query with nothing to search", "AMBForst", {}, {}, "*", 100, 0, {}},
        {"limit 0", "AMBForst", {}, {}, {}, 0, 0, {}},
        {"page", "AMBIENCE", {}, {}, {}, 1, 1, {"B:amb/forest2.wav"}},
        {"offset past the end", "AMBIENCE", {}, {}, {}, 10, 3, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(list(c.key, c.volume, c.online, c.query, c.limit, c.offset), c.want) << c.name;
}

TEST_F(RepoUcsListing, SortOrdersBeforeTheDefaultTerms) {
    auto by = [&](std::optional<SearchSort> sort) {
        return keys(repo_->list_assets_by_ucs_sorted("AMBIENCE", 10, 0, std::nullopt, std::nullopt, std::nullopt,
                                                     sort));
    };
    // With no sort the rows come back in path order, and sorting by size keeps that order, so the
    // default terms decide after the chosen key. true sorts descending: by name main.wav,
    // forest2.wav, forest.wav; by volume B before A, with A's rows still in path order.
    const Strs by_path{"A:amb/forest.wav", "B:amb/forest2.wav", "A:amb/main.wav"};
    EXPECT_EQ(by(std::nullopt), by_path);
    EXPECT_EQ(by(SearchSort{"size", true}), by_path);
    EXPECT_EQ(by(SearchSort{"name", true}), (Strs{"A:amb/main.wav", "B:amb/forest2.wav", "A:amb/forest.wav"}));
    EXPECT_EQ(by(SearchSort{"volume", true}), (Strs{"B:amb/forest2.wav", "A:amb/forest.wav", "A:amb/main.wav"}));
}

// --- rows for classification ------------------------------------------------------------------

class RepoUcsTargets : public RepoUcs {
protected:
    // Each page must come back ascending by rowid, the order that the after argument pages
    // through.
    Strs read(std::int64_t after, std::uint64_t limit, Opt volume, Opt dir, bool only_unclassified, OL online) {
        auto r = repo_->ucs_backfill_targets(after, limit, volume, dir, only_unclassified, online);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        Strs out;
        if (r) {
            EXPECT_TRUE(std::ranges::is_sorted(*r, {}, &UcsTarget::rowid));
            for (const auto& t : *r) out.push_back(t.volume_uuid + ":" + t.rel_path);
        }
        return out;
    }
};

TEST_F(RepoUcsTargets, FiltersAndPaging) {
    add({row("A", "Foley/Steps/a.wav"), row("A", "Foley/Steps/Wood/b.wav", "DOORWood"),
         row("A", "Foley/Steps2/c.wav", ""), row("A", "foley/steps/d.wav"), row("A", "Foley/Steps"),
         row("A", "Fo%/e.wav", "  "), row("B", "Foley/Steps/f.wav"), row("B", "locked.wav")});
    // Locking B's locked.wav keeps it out of every case below, which leaves seven unlocked rows.
    ASSERT_EQ(repo_->assign_ucs_cat_ids({{"B", "locked.wav"}}, "DOORWood", true).value(), 1u);

    struct Case {
        const char* name;
        std::int64_t after;
        std::uint64_t limit;
        Opt volume, dir;
        bool only_unclassified;
        OL online;
        Strs want;
    };
    // Paging relies on rowids following insertion order, so after 1 with limit 2 yields the second
    // and third rows, and limit 0 means no limit. With only_unclassified, NULL and '' rows qualify
    // but the blank e.wav does not. A folder matches rows strictly below it, so the row
    // Foley/Steps itself and Foley/Steps2 are left out, and letter case counts. A volume overrides
    // the list, and an empty list matches nothing.
    const Case cases[] = {
        {"limit 0 reads every unlocked row", 0, 0, {}, {}, false, {},
         {"A:Foley/Steps/a.wav", "A:Foley/Steps/Wood/b.wav", "A:Foley/Steps2/c.wav", "A:foley/steps/d.wav",
          "A:Foley/Steps", "A:Fo%/e.wav", "B:Foley/Steps/f.wav"}},
        {"a page", 1, 2, {}, {}, false, {}, {"A:Foley/Steps/Wood/b.wav", "A:Foley/Steps2/c.wav"}},
        {"after the last row", 100, 0, {}, {}, false, {}, {}},
        {"NULL and '' only; blanks are a value", 0, 0, "A", {}, true, {},
         {"A:Foley/Steps/a.wav", "A:Foley/Steps2/c.wav", "A:foley/steps/d.wav", "A:Foley/Steps"}},
        {"strictly below the folder, case-sensitive, in every volume", 0, 0, {}, "Foley/Steps", false, {},
         {"A:Foley/Steps/a.wav", "A:Foley/Steps/Wood/b.wav", "B:Foley/Steps/f.wav"}},
        {"the other spelling of the folder", 0, 0, {}, "foley/steps", false, {}, {"A:foley/steps/d.wav"}},
        {"a trailing slash matches nothing", 0, 0, {}, "Foley/Steps/", false, {}, {}},
        {"a wildcard matches only itself", 0, 0, {}, "Fo%", false, {}, {"A:Fo%/e.wav"}},
        {"the empty folder adds no condition", 0, 0, "B", "", false, {}, {"B:Foley/Steps/f.wav"}},
        {"folder within listed volumes", 0, 0, {}, "Foley/Steps", true, Strs{"C", "B"}, {"B:Foley/Steps/f.wav"}},
        {"empty list", 0, 0, {}, {}, false, Strs{}, {}},
        {"a volume wins over the list", 0, 0, "B", {}, false, Strs{"A"}, {"B:Foley/Steps/f.wav"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.after, c.limit, c.volume, c.dir, c.only_unclassified, c.online), c.want) << c.name;
}

TEST_F(RepoUcsTargets, RowsCarryTheirTexts) {
    AssetFile a = row("A", "x/a.wav", "AMBForst");
    a.category = "Ambience";
    a.description = "forest";
    a.meta_keywords = "birds";
    add({a, row("A", "x/b.wav")});
    auto r = repo_->ucs_backfill_targets(0, 0, std::nullopt, std::nullopt, false, std::nullopt).value();
    ASSERT_EQ(r.size(), 2u);
    // A target carries rowid, volume, rel_path, file name, cat_id, category, description and
    // keywords; a row without those texts has them empty.
    EXPECT_EQ(r[0], (UcsTarget{r[0].rowid, "A", "x/a.wav", "a.wav", "AMBForst", "Ambience", "forest", "birds"}));
    EXPECT_EQ(r[1], (UcsTarget{r[1].rowid, "A", "x/b.wav", "b.wav", {}, {}, {}, {}}));
}

// --- writes ----------------------------------------------------------------------------------

TEST_F(RepoUcs, ApplyWritesBothTablesInOneTransaction) {
    add({row("A", "a.wav"), row("A", "b.wav", "AMBForst"), row("A", "c.wav", "DOORS")});
    // An empty list writes nothing and returns 0.
    EXPECT_EQ(repo_->apply_ucs_cat_ids({}).value(), 0u);
    auto n = repo_->apply_ucs_cat_ids({{{"A", "a.wav"}, "DOORWood"}, {{"A", "b.wav"}, std::nullopt},
                                       {{"A", "gone.wav"}, "DOORWood"}});
    ASSERT_TRUE(n) << n.error().display();
    // gone.wav has no row, so only two of the three updates count.
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(cat_of("A", "a.wav"), "DOORWood|DOORWood|0");
    EXPECT_EQ(cat_of("A", "b.wav"), "||0");  // cleared as '', not NULL
    // Exactly one full-text row holds DOORWood, so the copy is written together with the main
    // table.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets_fts WHERE assets_fts MATCH 'cat_id:DOORWood'"), 1);

    // A failing row rolls every row of the call back.
    exec("CREATE TRIGGER boom BEFORE UPDATE OF cat_id ON assets WHEN OLD.rel_path = 'c.wav' "
         "BEGIN SELECT RAISE(ABORT, 'no writes here'); END;");
    // a.wav, listed before the failing c.wav, still reads its earlier value afterwards, and the
    // error text carries the trigger's message.
    auto failed = repo_->apply_ucs_cat_ids({{{"A", "a.wav"}, "AMBForst"}, {{"A", "c.wav"}, "AMBForst"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "database error: no writes here");
    EXPECT_EQ(cat_of("A", "a.wav"), "DOORWood|DOORWood|0");
}

TEST_F(RepoUcs, AssignSetsTheLock) {
    add({row("A", "a.wav"), row("A", "b.wav", "AMBForst")});
    using Keys = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(repo_->assign_ucs_cat_ids({}, "DOORWood", true).value(), 0u);
    // A blank CatID writes nothing and leaves the row NULL in both tables.
    EXPECT_EQ(repo_->assign_ucs_cat_ids(Keys{{"A", "a.wav"}}, " \t", true).value(), 0u);
    EXPECT_EQ(cat_of("A", "a.wav"), "<null>|<null>|0");

    // Only a.wav exists, so the count is 1, and the lock is set because locked is true.
    EXPECT_EQ(repo_->assign_ucs_cat_ids(Keys{{"A", "a.wav"}, {"A", "gone.wav"}}, "DOORWood", true).value(), 1u);
    EXPECT_EQ(cat_of("A", "a.wav"), "DOORWood|DOORWood|1");
    // A locked row is overwritten; "locked" false unlocks it.
    EXPECT_EQ(repo_->assign_ucs_cat_ids(Keys{{"A", "a.wav"}, {"A", "b.wav"}}, "RAIN", false).value(), 2u);
    EXPECT_EQ(cat_of("A", "a.wav"), "RAIN|RAIN|0");
    EXPECT_EQ(cat_of("A", "b.wav"), "RAIN|RAIN|0");
}

TEST_F(RepoUcs, ApplyOneLeavesTheLockAlone) {
    add({row("A", "a.wav", "AMBForst")});
    ASSERT_TRUE(repo_->assign_ucs_cat_ids({{"A", "a.wav"}}, "AMBForst", true));
    // apply_ucs_cat_id changes the value in both tables but keeps the lock that assign set.
    // Clearing writes '' and still keeps the lock, and a missing row yields false rather than an
    // error.
    EXPECT_EQ(repo_->apply_ucs_cat_id("A", "a.wav", "DOORWood").value(), true);
    EXPECT_EQ(cat_of("A", "a.wav"), "DOORWood|DOORWood|1");
    EXPECT_EQ(repo_->apply_ucs_cat_id("A", "a.wav", std::nullopt).value(), true);
    EXPECT_EQ(cat_of("A", "a.wav"), "||1");
    EXPECT_EQ(repo_->apply_ucs_cat_id("A", "gone.wav", "DOORWood").value(), false);
}

}  // namespace
}  // namespace quarn_core::testing
