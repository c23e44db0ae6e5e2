/*
 * Tests the helpers that pick and check text for translation. comparison_form folds white space
 * and letter case. translation_source prefers a non-blank description and otherwise builds words
 * from the file name. has_real_english_source judges whether that chosen source holds usable
 * English words. looks_like_prompt_echo judges an output against the script of the target
 * language.
 */
#include <gtest/gtest.h>

#include "quarn_core/translate.hpp"

namespace tr = quarn_core::translate;

namespace {

TEST(ComparisonForm, CollapsesWhiteSpaceAndLowerCases) {
    // Runs of mixed white space become one space, and both ends are trimmed.
    EXPECT_EQ(tr::comparison_form("  Door \t\n SLAM  "), "door slam");
    EXPECT_EQ(tr::comparison_form("ÉCLAIR\u3000Sound"), "éclair sound");  // ideographic space is white space
    EXPECT_EQ(tr::comparison_form(""), "");
    EXPECT_EQ(tr::comparison_form("门 关"), "门 关");
}

TEST(TranslationSource, DescriptionElseFileNameWords) {
    struct Case {
        std::optional<std::string> description;
        const char* file_name;
        std::optional<std::string> source;
    };
    // A blank description falls back to the file name. The extension is dropped and camel case and
    // underscores become spaces; a name with no words left gives nullopt.
    const Case cases[] = {
        {"  Door slam \n", "x.wav", "Door slam"},
        {"   ", "DoorSlam_01.wav", "Door Slam 01"},
        {std::nullopt, "wind.wav", "wind"},
        {"\t", "__.wav", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tr::translation_source(c.description, c.file_name), c.source) << c.file_name;
}

TEST(HasRealEnglishSource, Table) {
    struct Case {
        std::optional<std::string> description;
        const char* file_name;
        bool real;
    };
    // A description that is present decides the answer even when it holds no real words; only a
    // blank one lets the file name decide.
    const Case cases[] = {
        {"Door slam", "x.wav", true},
        {"Stereo SFX", "Door.wav", false},  // the description wins even when it is only filler
        {"SFX 01 wav", "x.wav", false},
        {"门 关", "x.wav", false},
        {"   ", "0001_02.wav", false},
        {"   ", "DoorSlam.wav", true},
        {"ab", "x.wav", false},              // two letters are too few
        {"café", "x.wav", false},            // not ASCII letters only
        {"2door", "x.wav", false},           // a piece with a digit
        {"THE and FOR", "x.wav", false},
        {"SFXLibrary", "x.wav", true},        // camel case split: "library"
        {"the-dog", "x.wav", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tr::has_real_english_source(c.description, c.file_name), c.real)
            << (c.description ? *c.description : "(none)") << " / " << c.file_name;
}

TEST(LooksLikePromptEcho, Table) {
    struct Case {
        const char* output;
        const char* target;
        bool echo;
    };
    // A blank output counts as an echo. Otherwise the cases expect text in a script other than the
    // target's, or Chinese instruction wording, to count as one.
    const Case cases[] = {
        {"  ", "zh", true},
        {"狗叫", "zh", false},
        {"狗叫", "zh-CN", false},
        {"dog bark", "zh-CN", true},
        {"dog bark", "en", false},
        {"dog bark", "en-US", false},
        {"要求：狗叫", "en", true},
        {"要求:dog", "en", true},
        {"请严格逐词翻译", "zh", true},
        {"犬の鳴き声", "ja", false},  // kana
        {"犬", "ja-JP", true},
        {"개 짖는 소리", "ko", false},
        {"\u1100", "ko-KR", false},
        {"dog", "ko", true},
        {"лай собаки", "ru", false},
        {"สุนัข", "th", false},
        {"狗叫", "th", true},
        {"狗叫", "zh-Hant", false},
        {"㐀", "fr", true},  // extension A is outside the unified block the test asks for
    };
    for (const auto& c : cases) EXPECT_EQ(tr::looks_like_prompt_echo(c.output, c.target), c.echo) << c.output;
}

}  // namespace
