#include <gtest/gtest.h>

#include "quarn_core/translate.hpp"

namespace tr = quarn_core::translate;

namespace {

using Phrases = std::vector<std::string>;

// Small tables so that presence and absence of rows are under the test's control.
struct Fixture {
    tr::ZhEnTable primary{tr::zh_en_records("枪\tgun\n冲锋枪\tsubmachine gun\n雷\tthunder\n雨\train\n喷气\tjet\n"
                                            "喷气\tpuff\n声\tsound\n机\tmachine\n飞机起飞了\ttakeoff\n")};
    tr::ZhEnTable secondary{tr::zh_en_records("喷气机\tjetliner\n雷声\tthunderclap\n飞机\tairplane\n")};
    tr::ZhEnTables tables{primary, secondary};
};

TEST(TranslateCjkRun, GreedyLongestWindow) {
    Fixture f;
    struct Case {
        const char* run;
        std::optional<std::string> en;
    };
    const Case cases[] = {
        {"冲锋枪", "submachine gun"},      // the three-character window beats its parts
        {"枪枪", "gun gun"},
        {"喷气", "jet"},                   // first of a repeated record
        {"雷声", "thunderclap"},           // secondary table when primary has no such window
        {"喷气机", "jetliner"},            // a longer secondary window beats a shorter primary one
        {"雷雨声", "thunder rain sound"},
        {"飞机起飞了", std::nullopt},      // five-character records are never reached
        {"枪炮", std::nullopt},            // one unknown character loses the whole run
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::translate_cjk_run(c.run, f.tables), c.en) << c.run;
}

TEST(ZhToEnPhrases, RunsInQueryOrder) {
    Fixture f;
    struct Case {
        const char* query;
        Phrases phrases;
    };
    const Case cases[] = {
        {"", {}},
        {"gun shot", {}},                        // no CJK ideograph at all
        {"12345", {}},
        {"枪 AK47", {"gun", "AK47"}},
        {"AK47枪M4", {"AK47", "gun", "M4"}},    // a change of kind ends a run
        {"炮 雷", {"thunder"}},                  // the unknown run is dropped, the other kept
        {"雷，雨", {"thunder", "rain"}},         // full-width punctuation ends a run
        {"雷。雨!枪", {"thunder", "rain", "gun"}},
        {"猫 ネコ", {"ネコ"}},                   // kana is a word, not CJK; 猫 is unknown here
        {"枪ネコ", {"gun", "ネコ"}},
        {"Ümlaut 雷", {"Ümlaut", "thunder"}},   // case and letters kept as written
        {"炮", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::zh_to_en_phrases(c.query, f.tables), c.phrases) << c.query;
}

TEST(ZhToEnDict, JoinsPhrasesOrAnswersNothing) {
    Fixture f;
    EXPECT_EQ(tr::zh_to_en_dict("雷声 loud 冲锋枪", f.tables), "thunderclap loud submachine gun");
    EXPECT_EQ(tr::zh_to_en_dict("thunder", f.tables), std::nullopt);
    EXPECT_EQ(tr::zh_to_en_dict("炮", f.tables), std::nullopt);
    EXPECT_EQ(tr::zh_to_en_dict("", f.tables), std::nullopt);
}

TEST(ZhToEnBuiltin, WeaponAndWeatherRows) {
    EXPECT_EQ(tr::translate_cjk_run("冲锋枪"), "submachine gun");
    EXPECT_EQ(tr::zh_to_en_phrases("枪 AK47"), (Phrases{"gun", "AK47"}));
    EXPECT_EQ(tr::zh_to_en_phrases("雷，雨"), (Phrases{"thunder", "rain"}));
    EXPECT_EQ(tr::zh_to_en_dict("手枪 步枪"), "pistol rifle");
    EXPECT_EQ(tr::zh_to_en_dict("AK47"), std::nullopt);
}

TEST(QueryHasSearchSynonym, FanWords) {
    for (const char* q : {"电风扇", "电扇", "台扇", "吊扇", "落地扇", "排气扇", "排风扇", "换气扇", "老式落地扇 转动",
                          "ceiling 吊扇 loop"})
        EXPECT_TRUE(tr::query_has_search_synonym(q)) << q;
    for (const char* q : {"风扇", "扇子", "fan", "", "落地 扇"}) EXPECT_FALSE(tr::query_has_search_synonym(q)) << q;
}

}  // namespace
