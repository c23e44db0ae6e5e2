/*
 * Unit tests for the SQL-building and text helpers. They cover LIKE escaping, volume scoping
 * clauses and capped row counts, numbered placeholders, binding an empty view, splitting CJK
 * ideographs, folder range bounds, UTF-8 checking and the prepared-statement cache. Pure functions
 * are called directly, and the SQL helpers run against in-memory connections, so no file is
 * touched.
 */
#include <gtest/gtest.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/sqlite.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core {
namespace {

TEST(EscapeLike, EscapesBackslashPercentUnderscore) {
    // Backslash, percent and underscore each get a backslash in front, so "50%_off\x" comes out as
    // 50\%\_off\\x.
    EXPECT_EQ(sqlite::escape_like("50%_off\\x"), "50\\%\\_off\\\\x");
    // Text with none of the three characters, including non-ASCII, comes back unchanged.
    EXPECT_EQ(sqlite::escape_like("雨 Rain.wav"), "雨 Rain.wav");
}

TEST(ScopeClause, FirstApplicableRule) {
    using OL = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> volume;
        OL online;
        int first;
        std::string sql;
        std::vector<std::string> params;
    };
    // A given volume wins over the online list, as the third row shows. An empty volume string
    // still counts as given. An empty online list yields " AND 0", which matches no row. `first`
    // sets the number of the first placeholder.
    const Case cases[] = {
        {std::nullopt, OL{{"a", "b"}}, 1, " AND volume_uuid IN (?1, ?2)", {"a", "b"}},
        {"v", std::nullopt, 3, " AND volume_uuid = ?3", {"v"}},
        {"v", OL{{"a"}}, 1, " AND volume_uuid = ?1", {"v"}},
        {"", std::nullopt, 2, " AND volume_uuid = ?2", {""}},
        {std::nullopt, OL{std::vector<std::string>{}}, 1, " AND 0", {}},
        {std::nullopt, std::nullopt, 1, "", {}},
    };
    for (const auto& c : cases) {
        auto sc = sqlite::scope_clause(c.volume, c.online, c.first);
        EXPECT_EQ(sc.sql, c.sql);
        EXPECT_EQ(sc.params, c.params);
    }
}

TEST(ScopeVolumes, DistinctInByteOrderTheVolumeFirst) {
    using Strs = std::vector<std::string>;
    // Duplicates are dropped and the rest sorted by bytes, so "" < "B" < "b".
    EXPECT_EQ(sqlite::scope_volumes(std::nullopt, Strs{"b", "B", "b", ""}), (Strs{"", "B", "b"}));
    // A given volume replaces the online list entirely.
    EXPECT_EQ(sqlite::scope_volumes("v", Strs{"a"}), Strs{"v"});
    EXPECT_EQ(sqlite::scope_volumes(std::nullopt, Strs{}), Strs{});
    EXPECT_EQ(sqlite::scope_volumes(std::nullopt, std::nullopt), Strs{});
}

TEST(ScopeRowCounts, ExactBelowTheCapTheCapOtherwise) {
    using Strs = std::vector<std::string>;
    auto conn = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(conn);
    // Rows per volume: "" 1, "A" 3, "AA" 2, "B" 4, "a" 1 (11 in all; "a" sorts after "B").
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE assets (volume_uuid TEXT NOT NULL, rel_path TEXT NOT NULL, PRIMARY KEY (volume_uuid, rel_path));"
        "INSERT INTO assets VALUES ('', 'x'), ('A', 'x'), ('A', 'y'), ('A', 'z'), ('AA', 'x'), ('AA', 'y'),"
        " ('B', 'w'), ('B', 'x'), ('B', 'y'), ('B', 'z'), ('a', 'x');"));
    struct Case {
        Strs volumes;  // as scope_volumes gives them
        std::int64_t cap, inside, outside;
    } cases[] = {
        {{"A"}, 100, 3, 8},         {{"A", "B"}, 100, 7, 4},  {{"", "a"}, 100, 2, 9},
        {{"A", "AA", "B"}, 100, 9, 2}, {{}, 100, 0, 11},      {{"none"}, 100, 0, 11},
        {{"A", "B"}, 5, 5, 4},      {{"A", "B"}, 3, 3, 3},    {{"A"}, 0, 0, 0},
    };
    // The cap bounds both counts. {A,B} has 7 rows inside, so cap 5 gives 5, and cap 3 gives 3
    // inside and 3 of the 4 outside. With no volumes or an unknown one, everything is outside.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.volumes) + " cap " + std::to_string(c.cap));
        EXPECT_EQ(sqlite::count_volume_rows(*conn, c.volumes, c.cap).value(), c.inside);
        EXPECT_EQ(sqlite::count_rows_outside(*conn, c.volumes, c.cap).value(), c.outside);
    }
}

TEST(NumberedPlaceholders, OnePerNumberOfTheRange) {
    using Strs = std::vector<std::string>;
    EXPECT_EQ(sqlite::numbered_placeholders(1, 3), (Strs{"?1", "?2", "?3"}));
    EXPECT_EQ(sqlite::numbered_placeholders(4, 4), Strs{"?4"});
    // An end below the start yields no placeholders.
    EXPECT_EQ(sqlite::numbered_placeholders(1, 0), Strs{});
}

TEST(StatementBind, AnEmptyViewIsTheEmptyText) {
    auto conn = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(conn);
    auto st = conn->prepare("SELECT typeof(?1), typeof(?2)");
    ASSERT_TRUE(st);
    // A default-constructed view and an empty literal both bind as text, never as NULL.
    st->bind(1, std::string_view()).bind(2, std::string_view(""));
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->get_text(0).value(), "text");
    EXPECT_EQ(st->get_text(1).value(), "text");
}

TEST(SplitCjkChars, SeparatesOnlyTheFourRanges) {
    // Each ideograph in the four tested ranges becomes its own space-separated token. White space,
    // including U+3000, collapses to single spaces and is trimmed. Kana, full-width digits and CJK
    // punctuation are not split from each other.
    const std::pair<std::string, std::string> cases[] = {
        {"大雨", "大 雨"},
        {"Rain大雨Night", "Rain 大 雨 Night"},
        {"", ""},
        {" \t\u3000 ", ""},
        {"  a   b  ", "a b"},
        {"\u3400\u9FFF\uF900\U00020000", "\u3400 \u9FFF \uF900 \U00020000"},
        {"a\u3000b", "a b"},                // ideographic space is white space
        {"\u3041\uFF10x", "\u3041\uFF10x"},  // kana and full-width digit stay attached
        {"雨。", "雨 。"},                    // CJK punctuation is not CJK but the ideograph is split off
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cjk::split_cjk_chars(in), out) << in;
}

TEST(FolderBounds, MatchesExactlyTheFolderAndBelowCaseSensitively) {
    auto conn = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (p TEXT); INSERT INTO t VALUES ('Rain/a.wav'), ('rain/b.wav'), "
                                    "('Rain'), ('RainX/c.wav'), ('Rain/sub/d.wav'), ('Rain0/e.wav'), ('Rai/f.wav');"));
    // The bounds for "Rain" select Rain/a.wav and Rain/sub/d.wav. They exclude the folder row
    // itself, the other-case rain, and the look-alike prefixes RainX, Rain0 and Rai.
    auto b = sqlite::folder_bounds("Rain");
    auto st = conn->prepare("SELECT p FROM t WHERE " + sqlite::below_folder_sql("p", "?1", "?2") + " ORDER BY p");
    ASSERT_TRUE(st);
    st->bind(1, b.lo).bind(2, b.hi);
    std::vector<std::string> got;
    while (*st->step()) got.push_back(*st->get_text(0));
    EXPECT_EQ(got, (std::vector<std::string>{"Rain/a.wav", "Rain/sub/d.wav"}));
}

TEST(Utf8, SanitizeReplacesInvalidBytes) {
    // The invalid byte 0xFF becomes U+FFFD while the surrounding bytes stay.
    EXPECT_EQ(utf8::sanitize("a\xff" "b"), "a\uFFFDb");
    EXPECT_EQ(utf8::sanitize("雨"), "雨");
    EXPECT_TRUE(utf8::is_valid("雨"));
    // A three-byte sequence cut short after two bytes is invalid.
    EXPECT_FALSE(utf8::is_valid("\xe9\x9b"));
}

TEST(StatementCache, ReusesAndSurvivesEviction) {
    // Four distinct queries cycled three times through a cache opened with a size argument of 2
    // force statements out and back in. Each must still return its own number.
    auto conn = sqlite::Connection::open(":memory:", 2);
    ASSERT_TRUE(conn);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            auto st = conn->prepare_cached("SELECT " + std::to_string(i));
            ASSERT_TRUE(st);
            ASSERT_TRUE(*(*st)->step());
            EXPECT_EQ(*(*st)->get_i64(0), i);
        }
    }
}

}  // namespace
}  // namespace quarn_core
