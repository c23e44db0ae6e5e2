// Library tags, folder key words and the description modes, on small made-up tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "quarn_core/desc_words.hpp"

namespace quarn_core::translate {
namespace {

using ::testing::ElementsAre;
using Strs = std::vector<std::string>;

// Rows are key, English and an optional Chinese field, split by TAB. The lines cover a CRLF
// ending, a row with no Chinese field, an empty English field, a leading TAB and a last line with
// no newline. The cases in LibraryTagsMatchTheLeadingWords check each of these.
constexpr std::string_view kTagTable =
    "\xEF\xBB\xBF# tags: key, English and Chinese text\n"
    "Alpha Beta\tab tag\t甲乙\r\n"
    "Alpha Beta Gamma Delta\tlonger\t更长\n"
    "Dolby Surround\tsurround tag\t环绕\n"
    "Omega\tomega tag\n"
    "Sigma\t\t空\n"
    "\tTau Key\ttau tag\t陶\n"
    "Deep Cut\tdeep tag\t深";

// The first test expects blank lines, the '#' line and "---" to give no entry, and the surrounding
// spaces of "Gamma FX" to be trimmed. "Alpha Beta Sound" also gives the core key "alpha beta",
// while "Gamma FX" gives none.
constexpr std::string_view kLibraryList =
    "\xEF\xBB\xBF# known libraries\r\n"
    "\n"
    "Alpha Beta Sound\r\n"
    "  Gamma FX  \n"
    "# Not A Label\n"
    "---\n"
    "Zeta Works";

// A small dictionary: its keys are the known phrases, its values the translations.
const std::map<std::string, std::string, std::less<>> kDict{
    {"door", "门"},     {"slam", "砰"},    {"door slam", "关门"}, {"heavy", "重"},   {"wood", "木"},
    {"archive", "档案"}, {"impacts", "撞击"}, {"slams", "砰砰"},   {"creaks", "吱吱"}, {"of", "的"},
    {"zen", "禅"},      {"trix", "戏法"},   {"fish", "鱼"},       {"big", "大"},     {"rain", "雨"},
    {"hit", "击"}};

// Builds every table once per test from the made-up texts above, so no case depends on the
// built-in tables.
class DescWords : public ::testing::Test {
protected:
    // Members are built in declaration order, so tables_ is declared last and sees libraries_ and
    // tags_ already built. The second lambda reads translate_ at each call, not at construction,
    // so a test can switch translation off afterwards.
    DescWords()
        : libraries_(known_library_index(kLibraryList)),
          tags_(library_tag_entries(kTagTable)),
          tables_{libraries_, tags_, [](std::string_view p) { return kDict.contains(p); },
                  [this](std::string_view en) -> std::optional<std::string> {
                      // Translation switched off gives no Chinese text at all, not an empty one.
                      if (!translate_) return std::nullopt;
                      std::string out;
                      // Translates word by word, so "door slam" becomes "门 砰" and not the phrase
                      // entry "关门". KeyModeDescriptions expects exactly that.
                      for (const auto& w : alnum_words(en)) {
                          auto it = kDict.find(w);
                          // Unknown words pass through unchanged, and a space goes only between
                          // words. For example, "door wood creaks" gives "门 木 吱吱".
                          out += (out.empty() ? "" : " ") + (it == kDict.end() ? w : it->second);
                      }
                      return out;
                  }} {}

    KnownLibraryIndex libraries_;
    std::vector<LibraryTagEntry> tags_;
    // Read by the translator lambda at call time; KeyModeDescriptions sets it to false part-way
    // through.
    bool translate_ = true;
    DescTables tables_;
};

TEST_F(DescWords, LibraryTagsMatchTheLeadingWords) {
    struct Case {
        const char* layer;
        std::optional<LibraryTag> want;
    };
    // The middle field matches the key's word count in every expectation here: 2 for "Alpha Beta",
    // 1 for "Omega".
    const LibraryTag ab{"ab tag", 2, "甲乙"};
    // Matching ignores case, joins "AlphaBeta" at the camel-case boundary and treats '_', '-' and
    // spaces alike. The key must form whole leading words: "Alphabet Beta" and "Gamma Alpha Beta"
    // give nothing.
    const std::vector<Case> cases{
        {"Alpha Beta 5.1 Surround", ab},
        {"ALPHA_BETA_2", ab},
        {"alpha-beta demos", ab},
        {"AlphaBeta", ab},
        // The earlier row wins although the later key is longer.
        {"Alpha Beta Gamma Delta", ab},
        {"Alpha", std::nullopt},
        {"Alphabet Beta", std::nullopt},
        {"Gamma Alpha Beta", std::nullopt},
        {"", std::nullopt},
        {"--- ", std::nullopt},
        {"Omega One", LibraryTag{"omega tag", 1, ""}},  // no Chinese field
        {"Sigma", std::nullopt},                        // empty English field: no row
        {"Tau Key", LibraryTag{"tau tag", 2, "陶"}},     // a leading TAB is trimmed away
        {"tags", std::nullopt},                         // the first line is no row
    };
    for (const Case& c : cases) {
        // Names the failing layer in the output, since every case shares one EXPECT line.
        SCOPED_TRACE(c.layer);
        EXPECT_EQ(library_tag_of(c.layer, tags_), c.want);
    }
    // Splits at camel case and letter-digit boundaries as well as at '_', and lower-cases each
    // word.
    EXPECT_THAT(library_phrase_of("SFXLibrary_Vol2"), ElementsAre("sfx", "library", "vol", "2"));
}

TEST_F(DescWords, TechnicalLayers) {
    // A separate unit ("96 kHz") and a decimal rate with its unit attached ("44.1kHz") both count
    // as technical. "96kHz 24bit" and "48k" do not.
    for (const char* layer : {"WAV", "Stereo", "96 kHz 24 bit", "5.1", "Dolby 5.1", "44.1kHz", "WAV 24 bit 96 kHz Stereo"})
        EXPECT_TRUE(is_tech_dir_layer(layer)) << layer;
    for (const char* layer : {"96kHz 24bit", "48k", "Sound Effects Vol 2", "Doors", "---", ""})
        EXPECT_FALSE(is_tech_dir_layer(layer)) << layer;
}

TEST_F(DescWords, KnownLibraryLayersAreDroppedByExactOrCoreKey) {
    // Exact keys are lower-cased, trimmed list lines. Core keys exist only for "alpha beta" and
    // "zeta works".
    EXPECT_EQ(libraries_.exact, (std::unordered_set<std::string>{"alpha beta sound", "gamma fx", "zeta works"}));
    EXPECT_EQ(libraries_.core, (std::unordered_set<std::string>{"alpha beta", "zeta works"}));
    const Strs layers{"Alpha Beta Sound", "AlphaBeta_Sound", "ALPHA BETA SFX", "Alpha Beta Audio Library",
                      "Alpha Beta Sound Vol 2", "Alpha Beta Impacts", "Alpha", "Gamma FX", "Gamma", "Gamma SFX",
                      "Sound Library", "WAV", "Zeta Works"};
    // Dropped: an exact match after normalising ("AlphaBeta_Sound"), a core key followed by
    // generic words ("ALPHA BETA SFX", "Alpha Beta Audio Library") and a technical layer ("WAV").
    // Layers with other words, a lone "Alpha" and "Gamma" (no core key) stay, in their order.
    EXPECT_THAT(info_dir_layers(layers, libraries_),
                ElementsAre("Alpha Beta Sound Vol 2", "Alpha Beta Impacts", "Alpha", "Gamma", "Gamma SFX",
                            "Sound Library"));
}

TEST_F(DescWords, NoisyWordsOfAVolume) {
    // With no paths, or only files at the root, just the generic words come back, sorted.
    const Strs generic = noisy_dir_words({}, tables_);
    ASSERT_EQ(generic.size(), 32u);
    EXPECT_TRUE(std::ranges::is_sorted(generic));
    EXPECT_EQ(noisy_dir_words({"a.wav", "b.wav"}, tables_), generic);

    // Adds extra words to the generic ones and sorts them, because the results compare as sorted
    // vectors.
    auto with = [&](Strs extra) {
        Strs out = generic;
        out.insert(out.end(), extra.begin(), extra.end());
        std::ranges::sort(out);
        return out;
    };
    // Of four paths: "zentrix" (camel case not split) in two, "door" (known) in all,
    // "qux" in one, "kappa" twice in one path only; a path at the root counts in the total.
    EXPECT_EQ(noisy_dir_words({"ZenTrix/Door/a.wav", "zentrix door/b.wav", "Qux/Door/c.wav", "Kappa/Door/Kappa/d.wav",
                               "e.wav"},
                              tables_),
              with({}));
    // Here "zentrix" is in 2 of 4 paths and becomes noisy. Above it was in 2 of 5, because the
    // root file raised the total, and it stayed out.
    EXPECT_EQ(noisy_dir_words({"ZenTrix/Door/a.wav", "zentrix door/b.wav", "Qux/Door/c.wav", "Door/d.wav"}, tables_),
              with({"zentrix"}));
    // A known-library layer gives no words at all.
    EXPECT_EQ(noisy_dir_words({"Alpha Beta Sound/x.wav", "Alpha Beta Sound/y.wav"}, tables_), with({}));
}

TEST_F(DescWords, KeyWordsOfFolders) {
    // The noisy list is the generic words plus "zentrix", standing in for a volume where that
    // folder word recurs.
    const Strs noisy = [&] {
        Strs n = noisy_dir_words({}, tables_);
        n.push_back("zentrix");
        return n;
    }();
    struct Case {
        const char* name;
        Strs layers, library;
        std::optional<std::string> want;
    };
    // In the first case "zentrix" is noisy, "big fish" is a run of library words and "sfx" is
    // generic. "audio" is in the library but in no layer, so it changes nothing.
    const std::vector<Case> cases{
        {"noise, a shared run and generic words go",
         {"Zentrix Archive", "Big Fish Impacts", "SFX Door Slams"},
         {"big", "fish", "audio"},
         "archive impacts door slams"},
        {"camel case is split here, so it is not noise", {"ZenTrix Door"}, {}, "zen trix door"},
        {"tag words go", {"Alpha Beta Impacts"}, {}, "impacts"},
        {"a one-word tag takes its word although it is known", {"Omega Rain"}, {}, "rain"},
        {"only the first of two equal runs goes", {"Big Fish Door Big Fish"}, {"big", "fish"}, "door big fish"},
        {"one library word removes nothing", {"Fish Door"}, {"fish"}, "fish door"},
        {"a one-word layer keeps its word", {"Fish"}, {"big", "fish"}, "fish"},
        {"phrases never span layers", {"Door", "Slam"}, {}, "door slam"},
        {"stop words and unknown words go", {"Of Heavy Wood Qux"}, {}, "heavy wood"},
        {"no layers", {}, {}, std::nullopt},
        {"nothing known", {"Qux Quux"}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is nullopt when no layers are given or when no known word is left.
        EXPECT_EQ(key_words_from_dirs(c.layers, noisy, c.library, tables_), c.want);
    }
    // Within one layer the longest known phrase wins.
    EXPECT_EQ(key_words_from_dirs({"Door Slam"}, {}, {}, tables_), "door slam");
}

TEST_F(DescWords, KeyModeDescriptions) {
    // plain has no library. tagged's library name starts with "Alpha Beta", so its tag is "ab
    // tag".
    const ExtractCtx plain{"", {}, noisy_dir_words({}, tables_)};
    const ExtractCtx tagged{"Alpha Beta Drive", {"alpha", "beta", "drive"}, plain.noisy_words};
    struct Case {
        const char* name;
        const char* file;
        Strs segments;
        const ExtractCtx* ctx;
        std::optional<DescPair> want;
    };
    // Without a usable tag, the Chinese side is the translator's word-by-word output. With a tag,
    // its Chinese field is added, and nothing is added when that field is empty (the Omega row).
    const std::vector<Case> cases{
        {"two name words: folders unused", "DoorSlam_Heavy.wav", {"Wood"}, &plain, DescPair{"door slam heavy", "门 砰 重"}},
        {"one name word topped up, repeats dropped", "Door_01.wav", {"Wood Door Creaks"}, &plain,
         DescPair{"door wood creaks", "门 木 吱吱"}},
        {"only the library tag", "XYZ_01.wav", {"Qux"}, &tagged, DescPair{"ab tag", "甲乙"}},
        {"a folder tag beats the library's", "Rain.wav", {"Omega"}, &tagged, DescPair{"rain omega tag", "雨"}},
        {"the deeper folder's tag", "Rain.wav", {"Omega", "Deep Cut"}, &plain, DescPair{"rain deep tag", "雨 深"}},
        {"a technical layer still tags", "Rain.wav", {"Dolby Surround 5.1"}, &plain,
         DescPair{"rain surround tag", "雨 环绕"}},
        {"nothing at all", "XYZ.wav", {"Qux"}, &plain, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case whose name, folders and library give nothing yields nullopt, not an empty pair.
        EXPECT_EQ(key_desc_from_name_and_dirs(c.file, c.segments, *c.ctx, tables_), c.want);
    }

    // Chinese repeats of the tag are dropped.
    EXPECT_EQ(key_desc_from_name_and_dirs("Rain.wav", {"Sigma Alpha Beta"}, tagged, tables_),
              (DescPair{"rain ab tag", "雨 甲乙"}));

    // Switches the fixture's translator off for the calls below. The tables stay the same.
    translate_ = false;
    EXPECT_EQ(key_desc_from_name_and_dirs("Rain.wav", {}, plain, tables_), (DescPair{"rain", std::nullopt}));
    // The tag's Chinese still appears, since it comes from the tag row and not from the
    // translator.
    EXPECT_EQ(key_desc_from_name_and_dirs("Rain.wav", {}, tagged, tables_), (DescPair{"rain ab tag", "甲乙"}));
}

TEST_F(DescWords, NameOnlyAndFullModeDescriptions) {
    // Unknown "Qux" is dropped. A name with no known word gives nullopt.
    EXPECT_EQ(key_desc_from_name("Heavy_Door_Qux.wav", tables_), (DescPair{"heavy door", "重 门"}));
    EXPECT_EQ(key_desc_from_name("Qux.wav", tables_), std::nullopt);

    struct Case {
        const char* file;
        Strs segments;
        std::optional<std::string> want;
    };
    // Full mode keeps every word in its original case, name first and then folders. Dots act as in
    // filename_words, so "Vol.2" gives "Vol" and ".hidden" gives "hidden". Punctuation-only parts
    // add nothing.
    const std::vector<Case> cases{
        {"DoorSlam_01.wav", {"Door", "Vol.2", ".hidden"}, "Door Slam 01 Door Vol hidden"},
        {"---.wav", {}, std::nullopt},
        {"---.wav", {"Rain", "__"}, "Rain"},
        {"rain.wav", {}, "rain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto got = full_desc_from_name_and_dirs(c.file, c.segments, tables_);
        // Only the English side is compared.
        EXPECT_EQ(got ? std::optional(got->first) : std::nullopt, c.want);
    }
    EXPECT_EQ(dir_words({"__", "-"}), std::nullopt);

    // Splits on '/', trims each segment and drops the empty ones.
    EXPECT_THAT(dir_path_segments("/A//B/ \t/ C "), ElementsAre("A", "B", "C"));
    // The last component is taken as the file name and left out. A bare file name gives no
    // segments.
    EXPECT_THAT(rel_path_segments("Lib/ Sub /x.wav"), ElementsAre("Lib", "Sub"));
    EXPECT_TRUE(rel_path_segments("x.wav").empty());
}

TEST(DescWordEdits, ReplaceWords) {
    struct Case {
        const char* text;
        const char* find;
        const char* rep;
        const char* want;
    };
    // Matching is by whole word and ignores case, including 'É', and runs left to right without
    // overlaps. The replacement is trimmed, and an empty one removes the word and its space. A
    // find of only whitespace leaves the text untouched, yet the second case comes back with
    // single spaces even though nothing matched.
    const std::vector<Case> cases{
        {"Door SLAM slam", "slam", "hit", "Door hit hit"},
        {"Big door  Slam, close", "door slam", "impact", "Big door Slam, close"},
        {"Wind howling", "wind", "", "howling"},
        {"  keep  me ", " \t ", "x", "  keep  me "},
        {"a a a", "a a", " b ", "b a"},
        {"ÉCLAT sourd", "éclat", "burst", "burst sourd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replace_words(c.text, c.find, c.rep), c.want);
    }
}

// The built-in tables: the real dictionary, UCS words and library list.
TEST(DescWordsBuiltin, KnownPhrasesAndTheLibraryList) {
    // Uses the real dictionary, where "door slam" is a known phrase. Phrase lookup is
    // case-sensitive, so "Door" is not known.
    EXPECT_EQ(key_words_from_name("DoorSlam_Heavy_Wood_01.wav"), "door slam heavy wood");
    EXPECT_EQ(key_words_from_name("XYZ_123.wav"), std::nullopt);
    EXPECT_TRUE(is_known_phrase("door slam"));
    EXPECT_FALSE(is_known_phrase("Door"));

    const auto& idx = known_library_index();
    // The built-in list holds more than 250 exact labels.
    EXPECT_GT(idx.exact.size(), 250u);
    // Every label drops a layer spelt as printed; ordinary folders of sounds stay.
    EXPECT_TRUE(info_dir_layers({"Sound Ideas", "BOOM Library", "Tonsturm Collection"}).empty());
    const Strs ordinary{"Doors", "Footsteps", "Impacts", "Explosions", "Ambience", "Guns", "Rain", "Trailer",
                        "Whooshes", "Cartoon", "Orchestra", "Collection", "Cars", "Engines", "Hollywood"};
    // Ordinary folder names come back unchanged and in order.
    EXPECT_EQ(info_dir_layers(ordinary), ordinary);
}

}  // namespace
}  // namespace quarn_core::translate
