#include <gtest/gtest.h>

#include "quarn_core/filename_words.hpp"
#include "quarn_core/translate.hpp"

namespace tr = quarn_core::translate;

namespace {

using Words = std::vector<std::string>;
using Answer = std::optional<std::string>;

// Small tables so that presence and absence of entries are under the test's control.
struct Tables {
    std::vector<tr::DictPair> pairs = tr::en_zh_dict(
        R"({ "dog": "狗", "cat": "猫", "car": "汽车", "car door": "车门", "car door slam": "关车门", "door": "门",
             "bat": "球棒", "stop": "停止", "entry": "条目", "hush": "", "gun": "枪/枪械" })");
    tr::EnZhMap map = tr::en_zh_map(pairs);
    std::vector<tr::SenseRow> senses = tr::sense_table("cave\tbat\t蝙蝠\tnote\ncave\tbat\t球拍\ttwice\n");
    std::vector<tr::LibraryTagRow> tag_rows =
        tr::library_tag_rows("k1\tfoo bar\t甲乙\nk2\tbar\t丙\nk3\tfoo bar baz\t甲乙丙\n");
    std::vector<tr::TagEntry> tags = tr::tag_entries(tag_rows);
    tr::EnZhTables tables{map, senses, tags};
};

TEST(EnToZhDict, WorkedExamples) {
    // Each relies only on entries the built-in dictionary is known to hold (or lack).
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Gun shot / Explosion", "枪声/爆炸"},
        {"stopped", "停止"},
        {"accelerating", "加速"},
        {"quickly", "快速"},
        {"Dog barking, 2 weeks old", "狗 犬吠，2周大"},
        {"2 Weeks Old", "2周大"},
        {"Helicopter Fly By; Chopper", "直升机 飞掠，直升机"},
        {"Transitions / Choppers", "转场/过渡/斩波"},
        {"Chopper", "斩波"},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::en_to_zh_dict(c.in), Answer(c.out)) << c.in;
}

TEST(EnToZhDict, NothingTranslatable) {
    Tables t;
    for (const char* in : {"", "   \t\n", ",;/|", "a an the", "The, a / an", "--"})
        EXPECT_EQ(tr::en_to_zh_dict(in, t.tables), std::nullopt) << '"' << in << '"';
}

TEST(EnToZhDict, Segments) {
    Tables t;
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ZQX Blorp", "zqx blorp"},           // unknown words come back lower-cased
        {"狗叫 Dog", "狗叫 狗"},              // Chinese passes through as a word of its own
        {"Dog, ", "狗"},                      // no trailing separator
        {"Dog / Cat /", "狗/猫"},
        {"Dog / Cat", "狗/猫"},               // spaces around a slash vanish
        {"Dog, the, Cat", "狗，猫"},          // an all-article segment leaves no separator
        {"Dog|Cat;Door\nCar\rDoor", "狗，猫，门，汽车，门"},
        {"Car Door Slam", "关车门"},          // three-word key beats its prefixes
        {"Car Door", "车门"},
        {"Car Horn", "汽车 horn"},
        {"CarDoor", "车门"},                  // camel case split before lookup
        {"the Dog", "狗"},
        {"Cave bat", "cave 蝙蝠"},            // first sense row for the target wins over the entry
        {"bat, cave", "蝙蝠，cave"},          // the trigger counts from any segment
        {"Cave bats", "cave 球棒"},           // inflected forms ignore the overrides
        {"bat", "球棒"},
        {"entries", "条目"},
        {"3 days old dog", "3天大 狗"},
        {"Dog Dog", "狗"},                    // repeats removed at the end
        {"Gun, gun", "枪/枪械，枪/枪械"},      // one run around the comma, kept
        {"hush dog", " 狗"},                  // an empty entry gives an empty token
        {"hush", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tr::en_to_zh_dict(c.in, t.tables), c.out ? Answer(c.out) : std::nullopt) << c.in;
}

TEST(EnToZhCore, KeepsSpacingOfTokens) {
    Tables t;
    EXPECT_EQ(tr::en_to_zh_core("hush dog", t.tables), " 狗");
    EXPECT_EQ(tr::en_to_zh_core("dog hush", t.tables), "狗");
    EXPECT_EQ(tr::en_to_zh_core("a, b", t.tables), "b");
}

TEST(LibraryTags, BuiltinTagsInAnyCaseAndPunctuation) {
    EXPECT_EQ(tr::en_to_zh_dict("Explosion 5.1 SURROUND elements, Imaging-Composition drone_sounds trailers"),
              Answer("爆炸 5.1 环绕元素 影像元素 配乐 持续音 预告片"));
    // The longer tag claims the words, so the shorter one does not match inside it.
    auto peeled = tr::peel_library_tags("5.1 surround elements imaging composition drone sounds trailers");
    EXPECT_EQ(peeled.tags, (std::vector<std::string_view>{"5.1 环绕元素 影像元素 配乐 持续音 预告片"}));
    // A tag met twice contributes twice; the Chinese repeat is then removed.
    EXPECT_EQ(tr::en_to_zh_dict("Imaging Composition Drone Sounds Trailers / imaging composition drone sounds trailers"),
              Answer("影像元素 配乐 持续音 预告片"));
}

TEST(LibraryTags, PeelKeepsTheRestOfTheText) {
    Tables t;
    struct Case {
        const char* in;
        const char* rest;
        std::vector<std::string_view> tags;
    };
    const Case cases[] = {
        {"Dog Foo-Bar cat", "Dog   cat", {"甲乙"}},
        {"FOO bar BAZ!", " !", {"甲乙丙"}},             // longest tag first
        {"foo bar x foo bar", "  x  ", {"甲乙", "甲乙"}},
        {"bar foo", "bar foo", {}},                       // order matters
        {"bar", "bar", {}},                               // one-word tags are never entries
        {"", "", {}},
    };
    for (const auto& c : cases) {
        auto peeled = tr::peel_library_tags(c.in, t.tags);
        EXPECT_EQ(peeled.rest, c.rest) << c.in;
        EXPECT_EQ(peeled.tags, c.tags) << c.in;
    }
    EXPECT_EQ(tr::en_to_zh_dict("Foo Bar, Dog", t.tables), Answer("狗 甲乙"));
    EXPECT_EQ(tr::en_to_zh_dict("foo bar", t.tables), Answer("甲乙"));
}

TEST(TagEntries, MostWordsFirstThenTableOrder) {
    auto rows = tr::library_tag_rows("a\tone two\t一\nb\tthree four five\t二\nc\tsix seven\t三\nd\tsolo\t四\n");
    auto entries = tr::tag_entries(rows);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].zh, "二");
    EXPECT_EQ(entries[1].zh, "一");
    EXPECT_EQ(entries[2].zh, "三");
    EXPECT_EQ(entries[0].words, (Words{"three", "four", "five"}));
}

TEST(SenseOverrides, FirstRowPerTargetWhenTriggerPresent) {
    auto senses = tr::sense_table("night\tbat\t蝙蝠\tn\nnight\tbat\t球拍\tn\nnight\towl\t猫头鹰\tn\nday\tlark\t云雀\tn\n");
    EXPECT_EQ(tr::sense_overrides(Words{"bat", "night"}, senses),
              (std::vector<tr::SenseOverride>{{"bat", "蝙蝠"}, {"owl", "猫头鹰"}}));
    EXPECT_TRUE(tr::sense_overrides(Words{"bat", "Night"}, senses).empty());  // compared exactly
    EXPECT_EQ(tr::sense_overrides(Words{"helicopter"}),
              (std::vector<tr::SenseOverride>{{"chopper", "直升机"}, {"choppers", "直升机"}}));
}

TEST(InflectionCandidates, RulesInOrder) {
    struct Case {
        const char* word;
        Words candidates;
    };
    const Case cases[] = {
        {"entries", {"entry", "entri", "entrie"}},
        {"stopped", {"stopp", "stoppe", "stop"}},
        {"accelerating", {"accelerat", "accelerate"}},
        {"running", {"runn", "runne", "run"}},
        {"boxes", {"box", "boxe"}},
        {"quickly", {"quick"}},
        {"oddly", {}},              // a stem of three bytes is too short for -ly
        {"happily", {"happi"}},
        {"badly", {}},
        {"only", {}},
        {"is", {}},                 // stem of one byte
        {"sing", {}},
        {"ies", {"ie"}},            // only the plain -s rule has a long enough stem
        {"dog", {}},
        {"zzing", {"zz", "zze", "z"}},
        {"1122ed", {"1122", "1122e"}},  // doubled digits are not a doubled letter
    };
    for (const auto& c : cases) EXPECT_EQ(tr::inflection_candidates(c.word), c.candidates) << c.word;
}

TEST(WordSpans, LowerCasedRunsWithByteOffsets) {
    EXPECT_EQ(tr::word_spans("Hello, WORLD 42x"),
              (std::vector<tr::WordSpan>{{"hello", 0, 5}, {"world", 7, 12}, {"42x", 13, 16}}));
    EXPECT_EQ(tr::word_spans("Ärger-ÜBER"), (std::vector<tr::WordSpan>{{"ärger", 0, 6}, {"über", 7, 12}}));
    EXPECT_EQ(tr::word_spans("5.1 枪声"), (std::vector<tr::WordSpan>{{"5", 0, 1}, {"1", 2, 3}, {"枪声", 4, 10}}));
    EXPECT_TRUE(tr::word_spans(" -- ").empty());
}

TEST(DedupZhWords, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"枪 炮 枪", "枪 炮"},
        {"枪/枪械 枪/枪械", "枪/枪械"},
        {"gun gun", "gun gun"},
        {"枪，枪", "枪，枪"},
        {"  枪 炮  / ", "  枪 炮"},
        {"枪 gun 枪 gun", "枪 gun gun"},
        {"枪 枪 炮", "枪 炮"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::dedup_zh_words(c.in), c.out) << c.in;
}

TEST(SplitCamel, Boundaries) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"GunShot", "Gun Shot"},   {"gunShot2", "gun Shot 2"}, {"HTTPServer", "HTTP Server"},
        {"ABC", "ABC"},            {"mp3File", "mp 3 File"},   {"Take2B", "Take 2 B"},
        {"ÄrgerÜber", "Ärger Über"}, {"already spaced", "already spaced"}, {"", ""},
        {"24Bit", "24 Bit"},       {"x1y", "x 1y"},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::split_camel(c.in), c.out) << c.in;
}

TEST(AlnumWords, SplitsAtEverythingElse) {
    EXPECT_EQ(tr::alnum_words("Gun-Shot_01 (x)"), (Words{"Gun", "Shot", "01", "x"}));
    EXPECT_EQ(tr::alnum_words("枪声，Boom²"), (Words{"枪声", "Boom²"}));
    EXPECT_TRUE(tr::alnum_words(" ,. ").empty());
}

}  // namespace
