/*
 * Tests turning typed search text into a full-text match expression. build_match_query splits the
 * text into words and CJK runs and ANDs their groups. quote_segment quotes each piece: a word with
 * a letter gets "ed", "ing", "s" and sometimes "es" forms, a CJK run becomes a spaced phrase, and
 * a trailing asterisk makes a prefix. bound_query and bound_terms limit how many bytes are read
 * and how many terms are kept. The cases check exact output, that typed text never escapes its
 * quotes, exact behaviour at and beyond the bounds, and that reading stops at kMaxQueryBytes.
 */
#include "quarn_core/cjk.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_text.hpp"

namespace {

using quarn_core::cjk::bound_query;
using quarn_core::cjk::bound_terms;
using quarn_core::cjk::build_match_query;
using quarn_core::cjk::kMaxQueryBytes;
using quarn_core::cjk::kMaxQueryTerms;
using quarn_core::cjk::kMaxTermBytes;
using quarn_core::cjk::quote_segment;

struct MatchCase {
    const char* query;
    // nullopt means the query has nothing to search.
    std::optional<std::string> expected;
};

class BuildMatchQuery : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BuildMatchQuery, GivesExpression) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(build_match_query(c.query), c.expected) << "query: " << c.query;
}

// The forms appear in byte order ("ed" < "es" < "ing" < "s"). "door" ends in 'r' and so gets no
// "es" form, while "box" does.
const std::string kDoor = R"(("door" OR "doored" OR "dooring" OR "doors"))";
const std::string kBox = R"(("box" OR "boxed" OR "boxes" OR "boxing" OR "boxs"))";

// Case is kept but the suffixes stay lowercase ("BOXes"). Digit-only pieces get no forms, while
// "mp3" has a letter and does. CJK characters are spaced into a phrase. Full-width commas and
// ideographic spaces separate pieces, and "OR" is only a word. A leading or lone asterisk is
// dropped, several trailing ones collapse to one prefix, and an inner one stays inside the word.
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

// "es" is matched without regard to ASCII case ("BUSHes"). A piece without a letter, such as
// "1\"2", gets no forms, and an empty piece is still quoted as "".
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
    // Operators, column filters, brackets, stray quotes and control bytes, none of which may reach
    // the expression as syntax.
    const char* inputs[] = {"NEAR(a b)", "col:x", "-x +y ^z", "a AND NOT b", "\"unclosed", "x\"y\"z*", "{a b}: c",
                            "a* * *b", "雷\"声*", "\x01\x02 end"};
    for (const char* in : inputs) {
        auto q = build_match_query(in);
        ASSERT_TRUE(q) << in;
        std::string outside;
        bool quoted = false;
        // Tracks whether each byte is inside a quoted string and collects the bytes outside; a
        // doubled quote inside a string neither closes nor opens one.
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
        // Every quote must be closed by the end of the expression.
        EXPECT_FALSE(quoted) << in;
        // Each byte outside the quotes must be a parenthesis, a letter of AND or OR, a space or an
        // asterisk.
        for (char ch : outside) EXPECT_NE(std::string("()ANDOR *").find(ch), std::string::npos) << in << " -> " << *q;
    }
}

// ------------------------------------------------------------------ bounds

// The group of a word whose last letter takes no "es".
std::string word_group(const std::string& w) {
    // For "rain" this gives ("rain" OR "rained" OR "raining" OR "rains").
    return "(\"" + w + "\" OR \"" + w + "ed\" OR \"" + w + "ing\" OR \"" + w + "s\")";
}

// n copies of s joined by sep: ("a", 3, " ") gives "a a a".
std::string repeat_text(std::string_view s, std::size_t n, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += sep;
        out += s;
    }
    return out;
}

// n words "w<from>" onwards, and the AND of the groups of the first n from "w0".
std::string numbered_words(std::size_t n, std::size_t from = 0) {
    std::string out;
    // numbered_words(3, 2) gives "w2 w3 w4".
    for (std::size_t i = from; i < from + n; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
}
std::string numbered_word_groups(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " AND " : "") + word_group("w" + std::to_string(i));
    return out;
}

// cjk_run_phrase("雷", 3) gives ("雷 雷 雷").
std::string cjk_run_phrase(std::string_view c, std::size_t n) { return "(\"" + repeat_text(c, n, " ") + "\")"; }

struct BoundCase {
    const char* name;
    std::string query;
    std::string expected;
};

// Searches as people type or paste them build the expression they always did, up to and
// including the bounds themselves.
TEST(BuildMatchQuery, WithinTheBoundsEveryQueryIsBuiltAsTyped) {
    // Suffixes are appended without dropping a final 'e' ("Closeed"). "01" has no letter, so it
    // gets no forms. The last case is "door" padded with spaces to exactly kMaxQueryBytes bytes.
    const BoundCase cases[] = {
        {"words", "door slam", kDoor + " AND " + word_group("slam")},
        {"a pasted file name", "Door_Slam_Heavy_Wood_Interior_Close_01.wav",
         word_group("Door") + " AND " + word_group("Slam") + " AND " + word_group("Heavy") + " AND " + word_group("Wood") + " AND " +
             word_group("Interior") + R"( AND ("Close" OR "Closeed" OR "Closeing" OR "Closes") AND ("01") AND )" +
             word_group("wav")},
        {"a pasted sentence", "heavy rain on a tin roof, distant thunder rumbling at night",
         word_group("heavy") + " AND " + word_group("rain") + " AND " + word_group("on") + " AND " + word_group("a") + " AND " +
             word_group("tin") + " AND " + word_group("roof") + " AND " + word_group("distant") + " AND " + word_group("thunder") +
             " AND " + word_group("rumbling") + " AND " + word_group("at") + " AND " + word_group("night")},
        {"a prefix", "explo* glass",
         R"(("explo"*) AND ("glass" OR "glassed" OR "glasses" OR "glassing" OR "glasss"))"},
        {"a Chinese sentence", "远处雷声隆隆，大雨倾盆", R"(("远 处 雷 声 隆 隆") AND ("大 雨 倾 盆"))"},
        {"Chinese and English", "暴雨 heavy rain 屋顶",
         R"(("暴 雨") AND )" + word_group("heavy") + " AND " + word_group("rain") + R"( AND ("屋 顶"))"},
        {"letters and digits", "钢琴 piano C4 88key",
         R"(("钢 琴") AND )" + word_group("piano") + " AND " + word_group("C4") + " AND " + word_group("88key")},
        {"a repeated word stays repeated", "door door", kDoor + " AND " + kDoor},
        {"a repeated Chinese word", "门 木门 门", R"(("门") AND ("木 门") AND ("门"))"},
        {"as many words as kept", numbered_words(kMaxQueryTerms), numbered_word_groups(kMaxQueryTerms)},
        {"as many words as kept, all the same", repeat_text("door", kMaxQueryTerms, " "), repeat_text(kDoor, kMaxQueryTerms, " AND ")},
        {"the longest word kept whole", std::string(kMaxTermBytes, 'k'), word_group(std::string(kMaxTermBytes, 'k'))},
        {"the longest Chinese run kept whole", repeat_text("雷", kMaxTermBytes / 3), cjk_run_phrase("雷", kMaxTermBytes / 3)},
        {"as long as a query is read", "door" + std::string(kMaxQueryBytes - 4, ' '), kDoor},
    };
    for (const BoundCase& c : cases) {
        EXPECT_EQ(build_match_query(c.query), c.expected) << c.name;
        // Within the bounds, bound_query returns its input unchanged.
        EXPECT_EQ(bound_query(c.query), c.query) << c.name;
    }
}

// A pasted text beyond the bounds is searched for its first distinct words, each cut short
// as a prefix, from the first kMaxQueryBytes bytes.
TEST(BuildMatchQuery, BeyondTheBoundsTheFirstDistinctWordsAreKept) {
    // A word past the term bound is cut to kMaxTermBytes - 1 bytes and searched as a prefix.
    const std::string cut_k = "(\"" + std::string(kMaxTermBytes - 1, 'k') + "\"*)";
    // A repeated w0 does not use up a term, so the last distinct word still fits. The cut never
    // splits a two-byte "é". A CJK run that is too long stays a phrase, not a prefix. A word
    // straddling the read bound becomes a prefix ("door"*), while one ending exactly there stays
    // whole.
    const BoundCase cases[] = {
        {"one word, many times", repeat_text("a", 100000, " "), R"(("a" OR "aed" OR "aing" OR "as"))"},
        {"many words", numbered_words(100000), numbered_word_groups(kMaxQueryTerms)},
        {"one word more than kept", numbered_words(kMaxQueryTerms + 1), numbered_word_groups(kMaxQueryTerms)},
        {"repeats count once", numbered_words(kMaxQueryTerms - 1) + " w0 " + numbered_words(1, kMaxQueryTerms - 1),
         numbered_word_groups(kMaxQueryTerms)},
        {"a word one byte too long", std::string(kMaxTermBytes + 1, 'k'), cut_k},
        {"a word of a megabyte", std::string(1 << 20, 'k'), cut_k},
        {"a prefix too long", std::string(300, 'k') + "*", cut_k},
        {"digits too long", std::string(300, '1'), "(\"" + std::string(kMaxTermBytes - 1, '1') + "\"*)"},
        {"cut between characters", repeat_text("é", 128), "(\"" + repeat_text("é", 127) + "\"*)"},
        {"a Chinese run too long", repeat_text("雷", 1000), cjk_run_phrase("雷", kMaxTermBytes / 3)},
        {"Chinese, many times", repeat_text("雷声", 50000, " "), R"(("雷 声"))"},
        {"a word cut off by the end of what is read", std::string(kMaxQueryBytes - 4, ' ') + "doorbell",
         R"(("door"*))"},
        {"a word that ends where reading stops", std::string(kMaxQueryBytes - 4, ' ') + "door bell", kDoor},
        {"words after what is read", "door" + std::string(kMaxQueryBytes, ' ') + "bell", kDoor},
    };
    for (const BoundCase& c : cases) {
        EXPECT_EQ(build_match_query(c.query), c.expected) << c.name;
        // The bounded text builds the same expression and is itself within the bounds.
        const std::string bounded = bound_query(c.query);
        EXPECT_LE(bounded.size(), kMaxQueryBytes) << c.name;
        EXPECT_EQ(build_match_query(bounded), c.expected) << c.name;
        EXPECT_EQ(bound_query(bounded), bounded) << c.name;
    }
    // The bounded text keeps the kept words themselves, each once, so 50,000 copies of "雷声" shrink
    // to one.
    EXPECT_EQ(bound_query(numbered_words(100000)), numbered_words(kMaxQueryTerms));
    EXPECT_EQ(bound_query(repeat_text("雷声", 50000, " ")), "雷声");
}

// However long the query, only its first kMaxQueryBytes bytes (and the rest of a character
// that starts there) are read.
TEST(BuildMatchQuery, ReadsNoFurtherThanTheBound) {
    const quarn_core::testing::GuardedText hostile(200u << 20, kMaxQueryBytes + 4, "rain    ");
    // Only the single word "rain" comes out of the huge text.
    EXPECT_EQ(build_match_query(hostile.view()), word_group("rain"));
    EXPECT_EQ(bound_query(hostile.view()), "rain");
    const quarn_core::testing::GuardedText word(200u << 20, kMaxQueryBytes + 4, "k");
    // A word that runs past the read bound is cut like any overlong word.
    EXPECT_EQ(build_match_query(word.view()), "(\"" + std::string(kMaxTermBytes - 1, 'k') + "\"*)");
}

TEST(BoundTerms, KeepsTheFirstDistinctTermsOnlyBeyondTheBound) {
    std::vector<std::string> typed{"door", "slam", "door"};
    // Within the bound, duplicates are kept and order is unchanged.
    EXPECT_EQ(bound_terms(typed), typed);
    std::vector<std::string> many;
    // Cycles through kMaxQueryTerms + 1 names, so the first kMaxQueryTerms entries are all
    // distinct, and they are what is kept.
    for (std::size_t i = 0; i < 3 * kMaxQueryTerms; ++i) many.push_back("t" + std::to_string(i % (kMaxQueryTerms + 1)));
    std::vector<std::string> first(many.begin(), many.begin() + kMaxQueryTerms);
    EXPECT_EQ(bound_terms(many), first);
    // 1000 copies exceed the bound, so they fold to a single "x".
    EXPECT_EQ(bound_terms(std::vector<std::string>(1000, "x")), std::vector<std::string>{"x"});
}

}  // namespace
