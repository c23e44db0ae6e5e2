/*
 * Tests repository search from query text to ranked rows. A query becomes up to three full-text
 * expressions: one for the Chinese table, one for the English table, and one of English
 * equivalents for a Chinese key. Hits from both tables are merged and ranked, and a scope narrows
 * them by volume, volume list or folder. Catalogues are built per test from Spec rows through
 * make_asset and add, and rel_paths reduces a result to paths in result order. search, search_in
 * and search_in_sorted are checked side by side, and several tests compare the repository's answer
 * with one computed directly in SQL.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "guarded_text.hpp"
#include "match_recorder.hpp"
#include "quarn_core/cjk.hpp"
#include "quarn_core/query_equiv.hpp"
#include "quarn_core/translate.hpp"

namespace {

using quarn_core::AssetFile;
using quarn_core::SearchExprs;
using quarn_core::SearchScope;
using quarn_core::SearchSort;
using quarn_core::StableId;
using quarn_core::testing::MatchRecorder;
using quarn_core::testing::TempCatalog;
using Names = std::vector<std::string>;

// Upper bound for limits and offsets, used to check that their sum saturates instead of wrapping.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A row for add. Designated initializers let each test name only the fields it needs, and every
// row is on volume "V" unless it says otherwise.
struct Spec {
    std::string volume = "V";
    std::string rel_path = {};
    std::optional<std::string> description = {};
    std::optional<std::string> description_zh = {};
    std::optional<std::string> category = {};
};

// file_name is the part after the last '/', and ext is the part after the last '.' of that name,
// or empty. Example: "x/Big Door Slam 2.wav" gives file_name "Big Door Slam 2.wav" and ext "wav".
// abs_path is the rel_path behind a '/'.
AssetFile make_asset(const Spec& s) {
    AssetFile a;
    a.id = StableId{s.volume, s.rel_path};
    const auto slash = s.rel_path.rfind('/');
    a.file_name = slash == std::string::npos ? s.rel_path : s.rel_path.substr(slash + 1);
    const auto dot = a.file_name.rfind('.');
    a.ext = dot == std::string::npos ? "" : a.file_name.substr(dot + 1);
    a.description = s.description;
    a.description_zh = s.description_zh;
    a.category = s.category;
    a.abs_path = "/" + s.rel_path;
    return a;
}

// All specs go in one upsert_assets call, and a failure stops the calling test through
// ASSERT_TRUE.
void add(TempCatalog& cat, const std::vector<Spec>& specs) {
    std::vector<AssetFile> assets;
    for (const Spec& s : specs) assets.push_back(make_asset(s));
    auto r = cat.repo().upsert_assets(assets);
    ASSERT_TRUE(r) << r.error().display();
}

// A failed result is recorded as a test failure but still returns an empty list, so the caller's
// comparison also runs.
Names rel_paths(const quarn_core::Result<std::vector<AssetFile>>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    Names out;
    if (r)
        for (const AssetFile& a : *r) out.push_back(a.id.rel_path);
    return out;
}

// Builds the English expression expected from dictionary phrases: each phrase in cjk::fts_string
// form with a trailing '*', joined by op. Example: {"door2"} gives "door2"*.
std::string prefix_phrases(const std::vector<std::string>& phrases, std::string_view op) {
    std::string out;
    for (const auto& p : phrases) {
        if (!out.empty()) out += op;
        out += quarn_core::cjk::fts_string(p) + "*";
    }
    return out;
}

// A scope with a folder (empty means the whole volume), a volume and no volume list.
std::optional<SearchScope> volume_scope(std::string volume, std::string folder = "") {
    return SearchScope{std::move(folder), std::move(volume), std::nullopt};
}

// ------------------------------------------------------------------ sort and equivalents

TEST(SearchSort, OrderTermsComeFromAClosedTable) {
    // order_sql maps each known lowercase key to a fixed ORDER BY term, and anything else gives
    // nullopt: another case such as "Name", an unsupported key such as "size", an empty key or
    // appended SQL. Text columns sort with NOCASE, numeric ones without it.
    struct Case {
        const char* key;
        bool desc;
        std::optional<std::string> term;
    } cases[] = {
        {"name", false, "file_name COLLATE NOCASE ASC"},
        {"name", true, "file_name COLLATE NOCASE DESC"},
        {"desc", false, "description COLLATE NOCASE ASC"},
        {"catid", true, "cat_id COLLATE NOCASE DESC"},
        {"format", false, "ext COLLATE NOCASE ASC"},
        {"volume", false, "volume_uuid COLLATE NOCASE ASC"},
        {"duration", true, "duration_sec DESC"},
        {"channels", false, "channels ASC"},
        {"Name", false, std::nullopt},
        {"size", false, std::nullopt},
        {"", false, std::nullopt},
        {"name; DROP TABLE assets", false, std::nullopt},
    };
    // SearchSort is built in place with braces, so the parentheses keep the macro from splitting
    // its arguments at the comma.
    for (const auto& c : cases) EXPECT_EQ((SearchSort{c.key, c.desc}.order_sql()), c.term) << c.key;
}

TEST(QueryEquivGroup, NeedsAnExactKeyOfTheQuerysChineseCharacters) {
    using quarn_core::translate::query_equiv_group;
    // The equivalence table holds 35 groups.
    EXPECT_EQ(quarn_core::translate::query_equiv_groups().size(), 35u);
    const std::vector<std::string_view> thunder{"thunder", "thunderstorm", "thunderclap", "thunder rumble"};
    // Each of these queries finds the thunder group. Spaces, Latin words and punctuation do not
    // count, and "打雷" and "雷雨" are further keys of the same group.
    for (const char* q : {"雷声", "雷 声", "雷声 loud", "打雷", "loud雷雨!"}) {
        auto g = query_equiv_group(q);
        ASSERT_TRUE(g) << q;
        EXPECT_EQ(std::vector<std::string_view>(g->begin(), g->end()), thunder) << q;
    }
    // A key with extra characters, a key that is too short, English text or an empty query finds
    // no group.
    for (const char* q : {"打雷声", "雷声大", "thunder", "", "雷"}) EXPECT_FALSE(query_equiv_group(q)) << q;
    // "cooking" belongs to two groups; each key finds its own.
    EXPECT_EQ(query_equiv_group("做饭")->size(), 2u);
    // These lookups read single members of a group: index 1 of the "油炸" group and index 3 of the
    // "锅碗瓢盆" group.
    EXPECT_EQ((*query_equiv_group("油炸"))[1], "frying");
    EXPECT_EQ((*query_equiv_group("锅碗瓢盆"))[3], "pots and pans");
}

// ------------------------------------------------------------------ expressions

class SearchExpressions : public ::testing::Test {
protected:
    // The Chinese description exists only on volume V and the English "rain" only on W, so a scope
    // decides whether the Chinese probe finds a hit.
    void SetUp() override {
        add(cat, {{.volume = "V", .rel_path = "a/door.wav", .description_zh = "木门 吊扇 雷声"},
                  {.volume = "W", .rel_path = "b/rain.wav", .description = "rain"}});
    }
    // The fields of SearchExprs are compared in order: the Chinese expression, the English
    // expression and the equivalents expression.
    SearchExprs exprs(std::string_view q, std::optional<SearchScope> scope = std::nullopt) {
        return cat.repo().search_match_exprs(q, scope);
    }
    TempCatalog cat;
};

TEST_F(SearchExpressions, EnglishQueryUsesOnlyTheEnglishTable) {
    // An English word becomes an OR of its quoted stem forms, here door, doored, dooring and
    // doors, and the Chinese and equivalents fields stay empty.
    EXPECT_EQ(exprs("door"), (SearchExprs{std::nullopt, R"(("door" OR "doored" OR "dooring" OR "doors"))", std::nullopt}));
    // Blank text, separators or a lone '*' give all three fields empty.
    for (const char* q : {"", "  \t", "-", "*", "--!!"}) EXPECT_EQ(exprs(q), SearchExprs{}) << q;
}

TEST_F(SearchExpressions, ChineseHitKeepsTheQueryForTheEnglishTable) {
    // The Chinese table gets the spaced phrase "雷 声". The probe finds it in V, so the English
    // table gets the same expression, and the thunder group becomes prefix phrases joined by OR.
    EXPECT_EQ(exprs("雷声"), (SearchExprs{R"(("雷 声"))", R"(("雷 声"))",
                                        R"("thunder"* OR "thunderstorm"* OR "thunderclap"* OR "thunder rumble"*)"}));
    // "门" belongs to no group, so the equivalents field stays empty.
    EXPECT_EQ(exprs("门"), (SearchExprs{R"(("门"))", R"(("门"))", std::nullopt}));
}

TEST_F(SearchExpressions, WithoutChineseHitTheDictionaryPhrasesAreSearched) {
    const auto phrases = quarn_core::translate::zh_to_en_phrases("门");
    ASSERT_FALSE(phrases.empty());
    // The probe runs in the search's own scope: volume W has no '门'.
    EXPECT_EQ(exprs("门", volume_scope("W")).english, prefix_phrases(phrases, " AND "));
    EXPECT_EQ(exprs("门", SearchScope{"", "V", std::vector<std::string>{}}).english, prefix_phrases(phrases, " AND "));
    EXPECT_EQ(exprs("门", volume_scope("V", "a")).english, R"(("门"))");
    EXPECT_EQ(exprs("门", volume_scope("V", "elsewhere")).english, prefix_phrases(phrases, " AND "));

    // Word runs are phrases of their own; untranslatable Chinese runs drop out.
    const auto mixed = quarn_core::translate::zh_to_en_phrases("龘龘 door2");
    // zh_to_en_phrases turns the Latin run into a phrase of its own and drops the untranslatable
    // Chinese run.
    ASSERT_EQ(mixed, (std::vector<std::string>{"door2"}));
    EXPECT_EQ(exprs("龘龘 door2").english, R"("door2"*)");
    // Nothing translatable at all: the query's own expression.
    ASSERT_TRUE(quarn_core::translate::zh_to_en_phrases("龘龘").empty());
    // With no phrases at all, the English table gets the query's own spaced expression.
    EXPECT_EQ(exprs("龘龘").english, R"(("龘 龘"))");
}

TEST_F(SearchExpressions, FanWordsTakeTheDictionaryPhrasesEvenWithChineseHits) {
    const auto phrases = quarn_core::translate::zh_to_en_phrases("吊扇 fan");
    ASSERT_FALSE(phrases.empty());
    const SearchExprs e = exprs("吊扇 fan");
    // The Chinese expression ANDs the spaced Chinese phrase with the stem forms of "fan". The
    // English expression takes the dictionary phrases although "吊扇" is in V's Chinese description.
    EXPECT_EQ(e.chinese, R"(("吊 扇") AND ("fan" OR "faned" OR "faning" OR "fans"))");
    EXPECT_EQ(e.english, prefix_phrases(phrases, " AND "));
    // The same shape without a fan word keeps its own expression.
    EXPECT_EQ(exprs("门 fan").english, R"(("门") AND ("fan" OR "faned" OR "faning" OR "fans"))");
}

// A query within the bounds of its words can still name more phrases than are searched:
// the dictionary splits a word at its inner asterisks.
TEST_F(SearchExpressions, TheDictionaryPhrasesAreBoundedLikeTheWords) {
    std::string query = "门";
    // Forty terms of the form aN*bN leave bound_query unchanged, but each term splits into two
    // phrases at its '*'. The phrase list is therefore longer than kMaxQueryTerms, and only the
    // first kMaxQueryTerms phrases reach the expression.
    for (int i = 0; i < 40; ++i) query += " a" + std::to_string(i) + "*b" + std::to_string(i);
    ASSERT_EQ(quarn_core::cjk::bound_query(query), query);
    const auto phrases = quarn_core::translate::zh_to_en_phrases(query);
    ASSERT_GT(phrases.size(), quarn_core::cjk::kMaxQueryTerms);
    const std::vector<std::string> kept(phrases.begin(), phrases.begin() + quarn_core::cjk::kMaxQueryTerms);
    // Scope W has no Chinese hit, so the English expression is built from the dictionary phrases.
    EXPECT_EQ(exprs(query, volume_scope("W")).english, prefix_phrases(kept, " AND "));
}

// ------------------------------------------------------------------ ranking and merging

TEST(Search, RanksByStemThenSourceThenScore) {
    TempCatalog cat;
    // Two rows hold both words in the file name, one holds them in its description as a phrase,
    // and one holds them separated by punctuation.
    add(cat, {{.rel_path = "x/Crash.wav", .description = "door slam heavy"},
              {.rel_path = "x/Big Door Slam 2.wav"},
              {.rel_path = "x/Door-Slam.wav"},
              {.rel_path = "x/Other.wav", .description = "a door, a slam"}});
    // The order is the names with both words, the shorter name first, then the description hits.
    const Names expected{"x/Door-Slam.wav", "x/Big Door Slam 2.wav", "x/Crash.wav", "x/Other.wav"};
    EXPECT_EQ(rel_paths(cat.repo().search("door slam", 10, 0)), expected);
    // Offset 1 with limit 2 returns the second and third entries of the same ranking.
    EXPECT_EQ(rel_paths(cat.repo().search("door slam", 2, 1)), (Names{expected[1], expected[2]}));
    // An unknown sort key is relevance order; a known one with equal values falls back to it.
    EXPECT_EQ(rel_paths(cat.repo().search_in_sorted("door slam", 10, 0, std::nullopt, SearchSort{"size", false})),
              expected);
    EXPECT_EQ(rel_paths(cat.repo().search_in_sorted("door slam", 10, 0, std::nullopt, SearchSort{"format", true})),
              expected);
    // Name descending without case: Other, Door-Slam, Crash, Big Door Slam 2.
    EXPECT_EQ(rel_paths(cat.repo().search_in_sorted("door slam", 10, 0, std::nullopt, SearchSort{"name", true})),
              (Names{"x/Other.wav", "x/Door-Slam.wav", "x/Crash.wav", "x/Big Door Slam 2.wav"}));
    // "Name" with a capital is unknown to order_sql, so relevance order is kept.
    EXPECT_EQ(rel_paths(cat.repo().search_in_sorted("door slam", 10, 0, std::nullopt, SearchSort{"Name", true})),
              expected);
}

TEST(Search, MergesByAssetWithTheFirstFindingWinning) {
    // The first search must list each of the three assets once and put the English-only hit last.
    TempCatalog cat;
    // Found through the Chinese table only, through both tables, and through the English
    // table only (its file name holds the character as a token of its own).
    add(cat, {{.rel_path = "zh.wav", .description_zh = "木门"},
              {.rel_path = "门 both.wav"},
              {.rel_path = "en.wav", .description = "门 门 门"}});
    auto both = cat.repo().search("门", 10, 0);
    // Chinese finds first (source 0), then the English-only hit; nobody twice.
    EXPECT_EQ(rel_paths(both).size(), 3u);
    EXPECT_EQ(rel_paths(both).back(), "en.wav");
    // The sorted search merges by row id the same way.
    auto sorted = cat.repo().search_in_sorted("门", 10, 0, std::nullopt, SearchSort{"desc", false});
    // The sorted search orders by description, so only the count of three shows that its row-id
    // merge drops duplicates.
    EXPECT_EQ(rel_paths(sorted).size(), 3u);
}

TEST(Search, AChineseQueryAlsoFindsItsEnglishEquivalents) {
    TempCatalog cat;
    // t1 is found through the Chinese table and t2 through the equivalent "thunderclap". t3
    // matches neither, so the result holds only t1 and t2.
    add(cat, {{.rel_path = "t1.wav", .description_zh = "雷声"},
              {.rel_path = "t2.wav", .description = "distant thunderclap"},
              {.rel_path = "t3.wav", .description = "light rain"}});
    EXPECT_EQ(rel_paths(cat.repo().search("雷声", 10, 0)), (Names{"t1.wav", "t2.wav"}));
    // Name descending puts t2 before t1, and the equivalents hit joins the sorted search too.
    EXPECT_EQ(rel_paths(cat.repo().search_in_sorted("雷声", 10, 0, std::nullopt, SearchSort{"name", true})),
              (Names{"t2.wav", "t1.wav"}));
}

// Each full-text query answers what ranking in the database answers: the best scores,
// equal scores by volume id and then path, within the scope, at every page size. Most rows
// tie (in groups of hundreds, as a one-character query gives), their row ids run against
// their key order, and one full-text row, read first, has no asset but the best score of all.
TEST(Search, EachQueryKeepsTheBestRowsByScoreThenVolumeAndPath) {
    TempCatalog cat;
    // The five descriptions cycle and give a few distinct English scores, so most rows tie in
    // large groups.
    const char* descriptions[] = {"door", "door door", "door knock wood", "old door creak", "door"};
    std::vector<Spec> specs;
    for (int i = 0; i < 800; ++i) {
        // "a-b" and "a/x" test folder "a": the first must be excluded, and the second is included
        // at depth.
        const std::string folder = std::array{"a/x", "b", "a-b", "a"}[i % 4];
        // The path number 5000 - i falls as i and the row id rise, so row-id order runs against
        // (volume, path) order.
        specs.push_back({.volume = std::string(1, "WVX"[i % 3]),
                         .rel_path = folder + "/" + std::to_string(5000 - i) + ".wav",
                         .description = descriptions[i % 5],
                         .description_zh = i % 7 ? "门" : "木门 门"});
    }
    add(cat, specs);
    // Row id 0 has no asset but the best score in both tables. The reference SQL drops it through
    // its join, so query_fts_scoped must not return it or let it take a place within the limit.
    cat.exec("INSERT INTO assets_fts(rowid, description) VALUES (0, 'door door door door');"
             "INSERT INTO assets_fts_zh(rowid, zh_desc) VALUES (0, '门 门 门 门');");

    struct ScopeCase {
        const char* name;
        std::optional<SearchScope> scope;
        const char* sql;  // the same scope as a condition on `a`
    };
    // Each scope comes with an equivalent SQL condition. "/a/" loses its slashes, a list overrides
    // the volume, and an empty list matches nothing ("0").
    const ScopeCase scopes[] = {
        {"none", std::nullopt, "1"},
        {"volume", volume_scope("V"), "a.volume_uuid = 'V'"},
        {"folder", volume_scope("W", "/a/"), "a.volume_uuid = 'W' AND a.rel_path LIKE 'a/%'"},
        {"list", SearchScope{"b", "V", std::vector<std::string>{"X", "W"}},
         "a.volume_uuid IN ('X', 'W') AND a.rel_path LIKE 'b/%'"},
        {"folder, any volume", SearchScope{"a", std::nullopt, std::nullopt}, "a.rel_path LIKE 'a/%'"},
        {"empty list", SearchScope{"", std::nullopt, std::vector<std::string>{}}, "0"},
    };
    struct TableCase {
        const char* table;
        const char* rank;
        const char* match;
    };
    // The English table ranks with default bm25 weights and the Chinese table with the column
    // weights 5, 1 and 2. The same rank text goes to both the reference SQL and query_fts_scoped.
    const TableCase tables[] = {{"assets_fts", "bm25(assets_fts)", R"(("door"))"},
                                {"assets_fts_zh", "bm25(assets_fts_zh, 5.0, 1.0, 2.0)", R"(("门"))"}};
    for (const TableCase& t : tables)
        for (const ScopeCase& sc : scopes)
            for (std::uint32_t limit : {1u, 7u, 41u, 300u, 700u, kU32Max}) {
                const std::string sql = std::string("SELECT a.rel_path FROM ") + t.table + " JOIN assets a ON a.rowid = " +
                                        t.table + ".rowid WHERE " + t.table + " MATCH '" + t.match + "' AND " + sc.sql +
                                        " ORDER BY " + t.rank + ", a.volume_uuid, a.rel_path LIMIT " +
                                        std::to_string(limit);
                Names want;
                // The reference answer is read directly on the repository's connection, ordered by
                // score, then volume and path.
                cat.repo().with_connection([&](quarn_core::sqlite::Connection& c) {
                    auto st = c.prepare(sql);
                    ASSERT_TRUE(st) << sql;
                    while (*st->step()) want.push_back(*st->get_text(0));
                });
                EXPECT_EQ(rel_paths(cat.repo().query_fts_scoped(t.table, t.rank, t.match, limit, sc.scope)), want)
                    << t.table << ", scope " << sc.name << ", limit " << limit;
            }
}

// ------------------------------------------------------------------ scope and paging

class SearchScopes : public ::testing::Test {
protected:
    void SetUp() override {
        // The rows include a file named exactly "sfx/door", a name sharing a prefix ("doorbell"),
        // case variants, LIKE wildcards % and _ inside names, a backslash and one row on W.
        add(cat, {{.volume = "V", .rel_path = "sfx/door/a.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "sfx/door/x/b.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "sfx/door", .description = "boom"},
                  {.volume = "V", .rel_path = "sfx/doorbell.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "SFX/door/c.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "sfx/Door/d.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "50%_off/e.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "50ab_off/f.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "50%xoff/g.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "a\\b/h.wav", .description = "boom"},
                  {.volume = "V", .rel_path = "aXb/i.wav", .description = "boom"},
                  {.volume = "W", .rel_path = "sfx/door/w.wav", .description = "boom"}});
    }
    // Both ways of searching must keep the same assets.
    Names found(const std::optional<SearchScope>& scope) {
        // Relevance and name order must return the same set. Each list is sorted before the
        // comparison, so only membership is compared, and the relevance list is returned.
        Names relevance = rel_paths(cat.repo().search_in("boom", 100, 0, scope));
        Names sorted = rel_paths(cat.repo().search_in_sorted("boom", 100, 0, scope, SearchSort{"name", false}));
        std::sort(relevance.begin(), relevance.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(relevance, sorted);
        return relevance;
    }
    TempCatalog cat;
};

TEST_F(SearchScopes, FolderMatchesExactBytesAtAnyDepth) {
    // Leading and trailing slashes are ignored and case counts. % and _ are plain characters, so
    // 50ab_off and 50%xoff stay out, and a backslash matches only itself, not aXb. A partial name
    // such as "sfx/do" matches nothing.
    struct Case {
        const char* folder;
        Names expected;
    } cases[] = {
        {"/sfx/door/", {"sfx/door", "sfx/door/a.wav", "sfx/door/x/b.wav"}},
        {"sfx/door", {"sfx/door", "sfx/door/a.wav", "sfx/door/x/b.wav"}},
        {"SFX/door", {"SFX/door/c.wav"}},
        {"sfx/Door", {"sfx/Door/d.wav"}},
        {"50%_off", {"50%_off/e.wav"}},
        {"a\\b", {"a\\b/h.wav"}},
        {"sfx/do", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(volume_scope("V", c.folder)), c.expected) << c.folder;
    // With no folder all 11 rows of V are found, and W's row is not.
    EXPECT_EQ(found(volume_scope("V")).size(), 11u);
}

TEST_F(SearchScopes, AListOfVolumesWinsOverTheVolume) {
    // An empty list finds nothing even with volume V. A list {W} with folder sfx/door finds only
    // W's row, and a list of both volumes or no scope finds all 12.
    EXPECT_EQ(found(SearchScope{"", "V", std::vector<std::string>{}}), Names{});
    EXPECT_EQ(found(SearchScope{"sfx/door", "V", std::vector<std::string>{"W"}}), Names{"sfx/door/w.wav"});
    EXPECT_EQ(found(SearchScope{"", std::nullopt, std::vector<std::string>{"W", "V"}}).size(), 12u);
    EXPECT_EQ(found(std::nullopt).size(), 12u);
}

TEST_F(SearchScopes, PagingLimitsAndSaturation) {
    auto& repo = cat.repo();
    const auto scope = volume_scope("W");
    // A limit of 0 returns nothing, and so does an offset of 12, past the 12 hits.
    EXPECT_EQ(rel_paths(repo.search_in("boom", 0, 0, std::nullopt)), Names{});
    EXPECT_EQ(rel_paths(repo.search_in_sorted("boom", 0, 0, std::nullopt, SearchSort{"name", false})), Names{});
    EXPECT_EQ(rel_paths(repo.search_in("boom", 5, 12, std::nullopt)), Names{});
    EXPECT_EQ(rel_paths(repo.search_in_sorted("boom", 5, 12, std::nullopt, SearchSort{"name", false})), Names{});
    // limit + offset beyond u32 saturates instead of wrapping to a tiny limit.
    EXPECT_EQ(rel_paths(repo.search_in("boom", kU32Max, 11, std::nullopt)).size(), 1u);
    // A u32-max limit with offset 11 returns only the 12th hit. Both at u32 max on W return an
    // empty page, not an error.
    EXPECT_EQ(rel_paths(repo.search_in_sorted("boom", kU32Max, 11, std::nullopt, SearchSort{"name", false})).size(), 1u);
    EXPECT_EQ(rel_paths(repo.search_in("boom", kU32Max, kU32Max, scope)), Names{});
}

TEST(Search, ChineseLimitSaturates) {
    TempCatalog cat;
    // Three assets hold '门' in their Chinese descriptions, and all three must come back.
    add(cat, {{.rel_path = "1.wav", .description_zh = "木门"},
              {.rel_path = "2.wav", .description_zh = "铁门"},
              {.rel_path = "3.wav", .description_zh = "门"}});
    // Twice this limit wraps to 2 in 32 bits.
    EXPECT_EQ(rel_paths(cat.repo().search("门", 2147483649u, 0)).size(), 3u);
}

TEST(Search, ProbesOnlyChineseQueriesAndRunsOneStatementPerExpression) {
    TempCatalog cat;
    add(cat, {{.rel_path = "t.wav", .description = "thunder", .description_zh = "雷声"}});
    // The recorder counts MATCH statements, and take() returns those recorded since the last call.
    MatchRecorder counter(cat.repo());
    const SearchSort by_name{"name", false};
    // An English query runs one statement in each mode.
    ASSERT_TRUE(cat.repo().search("thunder", 10, 0));
    EXPECT_EQ(counter.take().size(), 1u);
    ASSERT_TRUE(cat.repo().search_in_sorted("thunder", 10, 0, std::nullopt, by_name));
    EXPECT_EQ(counter.take().size(), 1u);
    // Probe, then the Chinese, English and equivalents queries.
    ASSERT_TRUE(cat.repo().search("雷声", 10, 0));
    // The sorted search with a Chinese query runs the probe plus one combined statement.
    EXPECT_EQ(counter.take().size(), 4u);
    ASSERT_TRUE(cat.repo().search_in_sorted("雷声", 10, 0, std::nullopt, by_name));
    EXPECT_EQ(counter.take().size(), 2u);
    // A blank query runs no statement.
    ASSERT_TRUE(cat.repo().search("  ", 10, 0));
    EXPECT_EQ(counter.take().size(), 0u);
}

// A pasted query of 200 MB is searched as its bounded beginning, without reading the rest
// (reading it would crash: it is not readable).
TEST(Search, AHugeQueryIsReadOnlyAsFarAsItsBound) {
    TempCatalog cat;
    add(cat, {{.rel_path = "door.wav", .description = "door", .description_zh = "雷声"},
              {.rel_path = "doors.wav", .description = "doors"},
              {.rel_path = "x.wav", .description = "x"}});
    const SearchSort by_name{"name", false};
    // Patterns of 8 bytes, so that the bound falls between two of them.
    for (const auto& [pattern, typed] : {std::pair{"door    ", "door"}, std::pair{"雷声  ", "雷声"}}) {
        // A 200 MB text of repeated eight-byte patterns, of which only the beginning may be read.
        const quarn_core::testing::GuardedText hostile(200u << 20, quarn_core::cjk::kMaxQueryBytes + 4, pattern);
        // The bounded form equals the word as typed alone.
        EXPECT_EQ(quarn_core::cjk::bound_query(hostile.view()), typed) << pattern;
        const Names want = rel_paths(cat.repo().search(typed, 10, 0));
        EXPECT_FALSE(want.empty()) << pattern;
        // Searching the huge view must return what searching that word returns, in relevance order
        // and in name order.
        EXPECT_EQ(rel_paths(cat.repo().search(hostile.view(), 10, 0)), want) << pattern;
        EXPECT_EQ(rel_paths(cat.repo().search_in_sorted(hostile.view(), 10, 0, std::nullopt, by_name)),
                  rel_paths(cat.repo().search_in_sorted(typed, 10, 0, std::nullopt, by_name)))
            << pattern;
    }
}

// ------------------------------------------------------------------ failures

TEST(Search, FailsOnlyWhenEveryQueryFailed) {
    TempCatalog cat;
    add(cat, {{.rel_path = "zh.wav", .description_zh = "木门"}, {.rel_path = "en.wav", .description = "door"}});
    // Every statement on the English table fails from here on.
    cat.exec("DROP TABLE assets_fts");
    // Blank and separator-only queries read nothing, so they cannot fail.
    EXPECT_EQ(rel_paths(cat.repo().search(" - ", 10, 0)), Names{});
    EXPECT_EQ(rel_paths(cat.repo().search_in_sorted("*", 10, 0, std::nullopt, SearchSort{"name", false})), Names{});

    auto english = cat.repo().search("door", 10, 0);
    ASSERT_FALSE(english);
    // The error shows the raw SQLite message behind the database-error prefix.
    EXPECT_EQ(english.error().display(), "database error: no such table: assets_fts");
    // The Chinese table still answers; the failing English query only adds nothing.
    EXPECT_EQ(rel_paths(cat.repo().search("门", 10, 0)), Names{"zh.wav"});
    // The single statement of the sorted search fails as a whole.
    auto sorted = cat.repo().search_in_sorted("门", 10, 0, std::nullopt, SearchSort{"name", false});
    // The sorted search fails with a Database error because its one statement also needs the
    // dropped table.
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().kind(), quarn_core::Error::Kind::Database);
}

TEST(Search, TypedSyntaxIsSearchedAsText) {
    TempCatalog cat;
    // a.wav's description contains the words NEAR and OR, so syntax typed as text can be checked
    // against real tokens.
    add(cat, {{.rel_path = "a.wav", .description = "NEAR door OR window"}, {.rel_path = "b.wav", .description = "window"}});
    // Unbalanced parentheses and quotes, column filters, leading operators and operator words must
    // give no syntax error in either mode.
    for (const char* q : {"NEAR(door", "description:door", "\"door", "door OR", "-door", "^door", "door AND NOT x"}) {
        auto r = cat.repo().search(q, 10, 0);
        ASSERT_TRUE(r) << q << ": " << r.error().display();
        auto s = cat.repo().search_in_sorted(q, 10, 0, std::nullopt, SearchSort{"name", false});
        ASSERT_TRUE(s) << q << ": " << s.error().display();
    }
    // "door OR" finds only a.wav, so OR is searched as a word: b.wav has "window" but no "door".
    EXPECT_EQ(rel_paths(cat.repo().search("door OR", 10, 0)), Names{"a.wav"});
}

}  // namespace
