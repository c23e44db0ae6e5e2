/*
 * These tests turn a file name into words and check each step: split_camel breaks camel case,
 * filename_words strips the extension and punctuation, and alnum_words splits what remains.
 * known_phrases then keeps the longest known runs from the left, and key_words_from_name
 * lower-cases the words and joins the phrases it keeps. Stop words and the UCS word table decide
 * which words may count. Each test builds its own known-phrase test except the one on the built-in
 * UCS table.
 */
#include "quarn_core/filename_words.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quarn_core;
using V = std::vector<std::string>;

// The lambda owns its set. The transparent comparator lets contains take the string_view without
// building a string, and matching is exact, including letter case.
translate::KnownPhraseTest known(std::set<std::string, std::less<>> phrases) {
    return [p = std::move(phrases)](std::string_view s) { return p.contains(s); };
}

TEST(SplitCamel, Cases) {
    // Breaks fall between lower and upper case, before the last capital of an acronym that starts
    // a word ("SFXLibrary") and between letters and digits. A digit followed by lower case stays
    // joined ("3d", "24bit"). Underscores, double spaces and bytes that are not valid UTF-8 stay
    // as they were.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"DoorSlam", "Door Slam"}, {"SFXLibrary", "SFX Library"}, {"wood2", "wood 2"},
        {"Take2B", "Take 2 B"},    {"MP3File", "MP3 File"},       {"96kHz", "96k Hz"},
        {"3d", "3d"},              {"24bit", "24bit"},            {"MP3", "MP3"},
        {"DOOR_SLAM", "DOOR_SLAM"}, {"", ""},                     {"ÀBCdef", "ÀB Cdef"},
        {"a  B", "a  B"},          {"x\xFF" "Y", "x\xFF" "Y"},  // invalid byte kept as it was
    };
    for (auto [in, want] : cases) EXPECT_EQ(translate::split_camel(in), want) << in;
}

TEST(FilenameWords, Cases) {
    // The text after the last dot is taken as an extension, so "1.5 Sec" keeps only "1". A leading
    // dot is no extension. Punctuation and an invalid byte become separators, and "x²y" stays one
    // word.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"DoorSlam_01.wav", "Door Slam 01"},
        {"footsteps-gravel (3).aif", "footsteps gravel 3"},
        {"金属撞击_01.wav", "金属撞击 01"},
        {"SFXLibrary.wav", "SFX Library"},
        {"Take2B.wav", "Take 2 B"},
        {"ÀBCdef", "ÀB Cdef"},
        {"Door.Slam.Heavy.wav", "Door Slam Heavy"},
        {"Gun Shot 1.5 Sec", "Gun Shot 1"},
        {"wood2.5.wav", "wood 2 5"},
        {"Vol.1", "Vol"},
        {".hidden", "hidden"},
        {"A&B", "A B"},
        {"x²y", "x²y"},
        {"__", ""},
        {"", ""},
        {"---.wav", ""},
        {"  lead and trail__ .wav", "lead and trail"},
        {"door\xFFslam.wav", "door slam"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(translate::filename_words(in), want) << in;
}

TEST(AlnumWords, Cases) {
    EXPECT_EQ(translate::alnum_words("Door Slam 01"), (V{"Door", "Slam", "01"}));
    // Non-ASCII letters and '²' stay inside words, and every other character splits them.
    EXPECT_EQ(translate::alnum_words("x²y-金属, ok"), (V{"x²y", "金属", "ok"}));
    EXPECT_EQ(translate::alnum_words(" -- "), V{});
    EXPECT_EQ(translate::alnum_words(""), V{});
}

TEST(StopWords, Cases) {
    // Stop words are single words, trimmed and compared without regard to case, so "of the" and
    // "from" are not stop words.
    for (std::string_view w : {"a", " The ", "WITH", "and", "\tfor\n"}) EXPECT_TRUE(translate::is_stop_word(w)) << w;
    for (std::string_view w : {"of the", "ant", "from", "", "th e"}) EXPECT_FALSE(translate::is_stop_word(w)) << w;
}

TEST(UcsWords, BuiltInTable) {
    const auto& words = translate::ucs_words();
    EXPECT_EQ(words.size(), 9898u);
    // Each call returns the same table object.
    EXPECT_EQ(&words, &translate::ucs_words());
    EXPECT_TRUE(words.contains("room tone"));
    EXPECT_TRUE(words.contains("co2"));
    EXPECT_FALSE(words.contains("co"));
    EXPECT_FALSE(words.contains("360"));
}

TEST(UcsWords, PiecesFromFixture) {
    // The fourth '|' field is a comma list. Its pieces are trimmed, and "123", "ab", "x" and the
    // empty piece give no word. A set compares the result, so duplicate entries are not tested.
    auto entries = ucs_table::parse_ucs_table("A|C|S| spaced ,ab,123,co2,,x\nB|C|S|dup,spaced\n");
    auto words = translate::ucs_words_of(entries);
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()), (std::set<std::string>{"spaced", "co2", "dup"}));
}

TEST(KnownPhrases, LongestFromTheLeft) {
    auto door = known({"door slam", "heavy", "wood"});
    // "01" is unknown and dropped.
    EXPECT_EQ(translate::known_phrases({"door", "slam", "heavy", "wood", "01"}, door), (V{"door slam", "heavy", "wood"}));
    // A three-word phrase is taken whole; its later words are not tried alone.
    auto xyz = known({"x y z", "x", "y", "z"});
    EXPECT_EQ(translate::known_phrases({"x", "y", "z", "z"}, xyz), (V{"x y z", "z"}));
    // Known stop words are dropped; letter case is significant.
    auto room = known({"room tone", "of", "the", "Future"});
    // "of" and "the" are known but are stop words. "future" does not match "Future".
    EXPECT_EQ(translate::known_phrases({"room", "tone", "of", "the", "future"}, room), (V{"room tone"}));
    EXPECT_EQ(translate::known_phrases({}, room), V{});
}

TEST(KeyWordsFromName, Cases) {
    // The name is lower-cased, with full Unicode mapping, before matching, so the known entries
    // are lower case.
    auto k = known({"door slam", "heavy", "wood", "room tone", "office", "of", "the", "future", "àb", "cdef"});
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"DoorSlam_Heavy_Wood_01.wav", "door slam heavy wood"},
        {"RoomTone_Office_Of_The_Future.wav", "room tone office future"},
        {"ÀBCdef.wav", "àb cdef"},  // full lower-case mapping
        {"XYZ_123.wav", std::nullopt},
        {"The_Of.wav", std::nullopt},  // only stop words known
        {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(translate::key_words_from_name(name, k), want) << name;
}

}  // namespace
