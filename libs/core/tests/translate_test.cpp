/*
 * Tests the translation front end. It covers normalize_age_phrases, the default translator that
 * answers from dictionaries until another is installed, DictTranslator's batch and target
 * operations, and set_default_translator. Tests that install a translator run through in_child,
 * and FakeTranslator counts its own destruction so a test can tell which translator was released.
 * en_to_zh and en_to_target are checked to trim and normalise answers, while zh_to_en and the
 * batch calls pass answers through unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "quarn_core/translate.hpp"

namespace tr = quarn_core::translate;

namespace {

using Answers = std::vector<std::optional<std::string>>;

// Only an ASCII number, a space and a unit followed by the whole word "old" convert. Singular and
// plural units both match and case is ignored. Whitespace runs collapse and the ends are trimmed.
// A digit glued to a letter, a misspelled unit, a missing "old" or "older" leave the phrase alone.
TEST(NormalizeAgePhrases, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"3 Days OLD kitten", "3天大 kitten"},
        {"1 years old", "1岁"},
        {"6 month old", "6个月大"},
        {"2 weeks", "2 weeks"},
        {"5 monthss old", "5 monthss old"},
        {"  two \t words  \n", "two words"},
        {"", ""},
        {"dog 2 week old 10 days old", "dog 2周大 10天大"},
        {"x2 days old", "x2 days old"},
        {"２ days old", "２ days old"},  // full-width digits are not ASCII digits
        {"2 days older", "2 days older"},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::normalize_age_phrases(c.in), c.out) << c.in;
}

// Installation is process-wide and permanent, so every test that installs a translator
// runs in a child process of its own.
void in_child(const std::function<std::string()>& body) {
    // The threadsafe style re-executes the test binary for the child, so each child starts with
    // nothing installed. It also copes with the threads one test starts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty regex accepts any stderr. A failure message reaches stderr and exit code 1 fails
    // the ExitedWithCode(0) check, so gtest reports the message.
    EXPECT_EXIT(
        {
            std::string failure = body();
            std::fputs(failure.c_str(), stderr);
            std::exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Answers fixed texts and records its own release.
class FakeTranslator : public tr::Translator {
public:
    // With a null counter, destruction records nothing.
    FakeTranslator(std::string zh, std::atomic<int>* released = nullptr) : zh_(std::move(zh)), released_(released) {}
    ~FakeTranslator() override {
        if (released_) ++*released_;
    }
    std::optional<std::string> en_to_zh(std::string_view) override { return zh_; }
    // The leading spaces let a test see whether zh_to_en trims its answer.
    std::optional<std::string> zh_to_en(std::string_view text) override { return "  en of " + std::string(text); }
    std::optional<std::string> en_to_target(std::string_view, std::string_view target) override {
        // The embedded age phrase shows whether en_to_target normalises.
        return zh_ + " 2 weeks old " + std::string(target);
    }

private:
    std::string zh_;
    std::atomic<int>* released_;
};

// This runs in the parent process, so it relies on installations happening only in children.
TEST(DefaultTranslator, DictionaryUntilInstalled) {
    EXPECT_NE(dynamic_cast<tr::DictTranslator*>(&tr::default_translator()), nullptr);
    EXPECT_EQ(&tr::default_translator(), &tr::default_translator());
    // What the commands `en_to_zh` and `translate_query` answer for texts with nothing to offer.
    EXPECT_EQ(tr::en_to_zh(""), std::nullopt);
    EXPECT_EQ(tr::en_to_zh("   "), std::nullopt);
    // "gun shot" holds no CJK ideograph, so zh_to_en answers nothing.
    EXPECT_EQ(tr::zh_to_en("gun shot"), std::nullopt);
    // The capitalised query still finds the lowercase dictionary entry.
    EXPECT_EQ(tr::en_to_zh("Gun shot"), "枪声");
    EXPECT_EQ(tr::zh_to_en("冲锋枪"), "submachine gun");
}

TEST(DefaultTranslator, FreeFunctionsNormaliseEnglishToChineseAnswers) {
    // The ASCII comma comes back as a full-width one and the age phrase is converted.
    EXPECT_EQ(tr::en_to_zh("dog, 3 days old"), "狗，3天大");
    // The dictionary translator ignores the target language and answers in Chinese.
    EXPECT_EQ(tr::en_to_target("Explosion", "ja"), "爆炸");
}

TEST(DictTranslator, DefaultOperations) {
    tr::DictTranslator dict;
    EXPECT_EQ(dict.en_to_target("Gun shot / Explosion", "ja"), dict.en_to_zh("Gun shot / Explosion"));
    EXPECT_EQ(dict.en_to_zh_batch({}), Answers{});
    std::vector<std::string> texts{"Explosion", " ", "dog"};
    // There is one answer per input, in order, and the whitespace-only text gets nullopt in its
    // slot.
    EXPECT_EQ(dict.en_to_zh_batch(texts), (Answers{"爆炸", std::nullopt, "狗"}));
    EXPECT_EQ(dict.en_to_target_batch(texts, "zh-CN"), (Answers{"爆炸", std::nullopt, "狗"}));
    // Tokens without an ideograph, such as "AK47", pass through.
    EXPECT_EQ(dict.zh_to_en("枪 AK47"), "gun AK47");
}

TEST(SetDefaultTranslatorDeathTest, FirstInstallationStays) {
    in_child([]() -> std::string {
        // The counters are static because the installed translator keeps a pointer to its counter
        // until the process ends.
        static std::atomic<int> first_released{0}, second_released{0};
        tr::set_default_translator(std::make_unique<FakeTranslator>("第一", &first_released));
        tr::Translator* installed = &tr::default_translator();
        tr::set_default_translator(std::make_unique<FakeTranslator>("第二", &second_released));
        // The rejected translator must be destroyed inside set_default_translator, not later.
        if (second_released != 1) return "the surplus translator was not released during the call";
        if (first_released != 0) return "the installed translator was released";
        if (&tr::default_translator() != installed) return "the default changed";
        if (tr::en_to_zh("anything") != "第一") return "free function did not use the installed translator";
        return "";
    });
}

TEST(SetDefaultTranslatorDeathTest, FreeFunctionsShapeTheInstalledAnswers) {
    in_child([]() -> std::string {
        tr::set_default_translator(std::make_unique<FakeTranslator>("  \t "));
        // A whitespace-only answer from an installed translator becomes the engaged empty text,
        // not nullopt.
        if (tr::en_to_zh("x") != "") return "whitespace-only answer did not become the empty text";
        // "  \t " plus " 2 weeks old fr" collapses and trims to "2 weeks old fr", and the age
        // phrase then gives "2周大 fr".
        if (tr::en_to_target("x", "fr") != "2周大 fr") return "en_to_target not normalised: " + *tr::en_to_target("x", "fr");
        if (tr::zh_to_en("枪") != "  en of 枪") return "zh_to_en changed the answer";
        // The batch operations are not normalised.
        std::vector<std::string> one{"x"};
        // The batch answer keeps its raw whitespace.
        if (tr::default_translator().en_to_target_batch(one, "de") != Answers{"  \t  2 weeks old de"})
            return "batch answer was changed";
        return "";
    });
}

TEST(SetDefaultTranslatorDeathTest, ConcurrentInstallationsKeepExactlyOne) {
    in_child([]() -> std::string {
        static std::atomic<int> released{0};
        constexpr int kThreads = 8;
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(
                [i] { tr::set_default_translator(std::make_unique<FakeTranslator>(std::to_string(i), &released)); });
        for (auto& t : threads) t.join();
        // Eight threads race and exactly one installation wins, so seven translators must be
        // released.
        if (released != kThreads - 1) return "expected every translator but one to be released";
        if (dynamic_cast<FakeTranslator*>(&tr::default_translator()) == nullptr) return "no translator installed";
        return "";
    });
}

}  // namespace
