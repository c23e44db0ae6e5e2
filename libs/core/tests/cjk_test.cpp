#include "quarn_core/cjk.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using quarn_core::cjk::build_match_query;
using quarn_core::cjk::quote_segment;

struct MatchCase {
    const char* query;
    std::optional<std::string> expected;
};

class BuildMatchQuery : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BuildMatchQuery, GivesExpression) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(build_match_query(c.query), c.expected) << "query: " << c.query;
}

const std::string kDoor = R"(("door" OR "doored" OR "dooring" OR "doors"))";
const std::string kBox = R"(("box" OR "boxed" OR "boxes" OR "boxing" OR "boxs"))";

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildMatchQuery,
    ::testing::Values(
        MatchCase{"door", kDoor},
        MatchCase{"glass box*",
                  R"(("glass" OR "glassed" OR "glasses" OR "glassing" OR "glasss") AND ("box"*))"},
        MatchCase{"BOX", R"(("BOX" OR "BOXed" OR "BOXes" OR "BOXing" OR "BOXs"))"},
        MatchCase{"雷声thunder", R"(("雷 声") AND ("thunder" OR "thundered" OR "thundering" OR "thunders"))"},
        MatchCase{"雷声，闪电", R"(("雷 声") AND ("闪 电"))"},
        MatchCase{"雷声　闪电", R"(("雷 声") AND ("闪 电"))"},  // ideographic space
        MatchCase{"雷声。", R"(("雷 声"))"},
        MatchCase{"123", R"(("123"))"},
        MatchCase{"mp3", R"(("mp3" OR "mp3ed" OR "mp3ing" OR "mp3s"))"},
        // Nothing to search.
        MatchCase{"", std::nullopt},
        MatchCase{" \t\n　", std::nullopt},
        MatchCase{"-- !!", std::nullopt},
        MatchCase{"*", std::nullopt},
        MatchCase{"\"\"", std::nullopt},
        // Typed syntax is only separators or words to search.
        MatchCase{"\"door\"", kDoor},
        MatchCase{"(door)", kDoor},
        MatchCase{"^door", kDoor},
        MatchCase{"file_name:door", R"(("file" OR "fileed" OR "fileing" OR "files") AND ("name" OR "nameed" OR "nameing" OR "names") AND )" + kDoor},
        MatchCase{"foo-bar", R"(("foo" OR "fooed" OR "fooing" OR "foos") AND ("bar" OR "bared" OR "baring" OR "bars"))"},
        MatchCase{"a OR b", R"(("a" OR "aed" OR "aing" OR "as") AND ("OR" OR "ORed" OR "ORing" OR "ORs") AND ("b" OR "bed" OR "bing" OR "bs"))"},
        // Asterisks.
        MatchCase{"*box", kBox},
        MatchCase{"雷*", R"(("雷"))"},
        MatchCase{"box **", kBox},
        MatchCase{"box**", R"(("box"*))"},
        MatchCase{"a*b", R"(("a*b" OR "a*bed" OR "a*bing" OR "a*bs"))"},
        MatchCase{"12*", R"(("12"*))"},
        // Class changes split without a space.
        MatchCase{"大雨heavy", R"(("大 雨") AND ("heavy" OR "heavyed" OR "heavying" OR "heavys"))"},
        MatchCase{"heavy大雨", R"(("heavy" OR "heavyed" OR "heavying" OR "heavys") AND ("大 雨"))"},
        // Word characters beyond ASCII.
        MatchCase{"カメラ", R"(("カメラ" OR "カメラed" OR "カメラing" OR "カメラs"))"},
        MatchCase{"비", R"(("비" OR "비ed" OR "비ing" OR "비s"))"},
        MatchCase{"１２", R"(("１２"))"},  // full-width digits: no letter
        MatchCase{"Ⅻ", R"(("Ⅻ" OR "Ⅻed" OR "Ⅻing" OR "Ⅻs"))"},  // Nl and Alphabetic
        MatchCase{"²", R"(("²"))"},  // No, not a letter
        // U+2A700 (extension C) and U+2F800 (compatibility supplement) are not in the CJK set.
        MatchCase{"\xF0\xAA\x9C\x80", "(\"\xF0\xAA\x9C\x80\" OR \"\xF0\xAA\x9C\x80" "ed\" OR \"\xF0\xAA\x9C\x80" "ing\" OR \"\xF0\xAA\x9C\x80" "s\")"},
        MatchCase{"\xF0\xAF\xA0\x80", "(\"\xF0\xAF\xA0\x80\" OR \"\xF0\xAF\xA0\x80" "ed\" OR \"\xF0\xAF\xA0\x80" "ing\" OR \"\xF0\xAF\xA0\x80" "s\")"},
        // U+20000 is CJK.
        MatchCase{"\xF0\xA0\x80\x80", "(\"\xF0\xA0\x80\x80\")"},
        // An invalid byte is a separator.
        MatchCase{"ab\xFF" "12", R"(("ab" OR "abed" OR "abing" OR "abs") AND ("12"))"}));

struct QuoteCase {
    const char* segment;
    const char* expected;
};

class QuoteSegment : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteSegment, GivesQuotedForm) {
    EXPECT_EQ(quote_segment(GetParam().segment), GetParam().expected) << "segment: " << GetParam().segment;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteSegment,
    ::testing::Values(
        // "es" after x, s, ch, sh (ASCII case ignored), and only there.
        QuoteCase{"church", R"("church" OR "churched" OR "churches" OR "churching" OR "churchs")"},
        QuoteCase{"bench", R"("bench" OR "benched" OR "benches" OR "benching" OR "benchs")"},
        QuoteCase{"dish", R"("dish" OR "dished" OR "dishes" OR "dishing" OR "dishs")"},
        QuoteCase{"s", R"("s" OR "sed" OR "ses" OR "sing" OR "ss")"},
        QuoteCase{"x", R"("x" OR "xed" OR "xes" OR "xing" OR "xs")"},
        QuoteCase{"BUSH", R"("BUSH" OR "BUSHed" OR "BUSHes" OR "BUSHing" OR "BUSHs")"},
        QuoteCase{"bath", R"("bath" OR "bathed" OR "bathing" OR "baths")"},
        QuoteCase{"zh", R"("zh" OR "zhed" OR "zhing" OR "zhs")"},
        QuoteCase{"h", R"("h" OR "hed" OR "hing" OR "hs")"},
        // The suffix goes on the whole word.
        QuoteCase{"glass", R"("glass" OR "glassed" OR "glasses" OR "glassing" OR "glasss")"},
        // Double quotes are doubled wherever a quoted form holds them.
        QuoteCase{"a\"b", R"("a""b" OR "a""bed" OR "a""bing" OR "a""bs")"},
        QuoteCase{"1\"2", R"("1""2")"},
        QuoteCase{"a\"*", R"("a"""*)"},
        QuoteCase{"", R"("")"},
        QuoteCase{"大雨", R"("大 雨")"},
        QuoteCase{"box***", R"("box"*)"}));

// Whatever is typed, the expression outside its quoted strings holds only the builder's own
// syntax: parentheses, AND, OR, single spaces and the prefix asterisk.
TEST(BuildMatchQuery, UserTextNeverLeavesQuotes) {
    const char* inputs[] = {"NEAR(a b)", "col:x", "-x +y ^z", "a AND NOT b", "\"unclosed", "x\"y\"z*", "{a b}: c",
                            "a* * *b", "雷\"声*", "\x01\x02 end"};
    for (const char* in : inputs) {
        auto q = build_match_query(in);
        ASSERT_TRUE(q) << in;
        std::string outside;
        bool quoted = false;
        for (std::size_t i = 0; i < q->size(); ++i) {
            char ch = (*q)[i];
            if (ch == '"') {
                if (quoted && i + 1 < q->size() && (*q)[i + 1] == '"') {
                    ++i;  // a doubled quote stays inside the string
                    continue;
                }
                quoted = !quoted;
                continue;
            }
            if (!quoted) outside.push_back(ch);
        }
        EXPECT_FALSE(quoted) << in;
        for (char ch : outside) EXPECT_NE(std::string("()ANDOR *").find(ch), std::string::npos) << in << " -> " << *q;
    }
}

}  // namespace
