/*
 * Table-driven tests for the UCS classifier, which turns a sound file's name, embedded CatID,
 * folders, volume label, vendor category and description into a category hit. Each stage is
 * checked on its own as pairs of input and expected hit. classify is then checked for the order in
 * which it tries the stages. A hit carries main category, CatID, cn text and the stage that found
 * it, numbered 0 to 4 here. Two tests build a small index from text fixtures so that tie-breaking
 * and vendor fallback are pinned down apart from the built-in tables.
 */
#include "quarn_core/ucs.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quarn_core;
using ucs::UcsHit;
using Hit = std::optional<UcsHit>;

constexpr auto none = std::nullopt;

// Arguments follow UcsHit's member order (main, CatID, cn, source), so each expected hit fits on
// one line of a case table.
UcsHit hit(std::string main, std::string cat_id, std::string cn, std::uint8_t source) {
    return {std::move(main), std::move(cat_id), std::move(cn), source};
}

// --- stage 1: file name ----------------------------------------------------------------------

TEST(UcsFileName, Cases) {
    // The token is the part after the last "/" up to the first "_" or ".", trimmed and read
    // without regard to case. Only tokens of 3 to 16 bytes are looked up, so "UI" fails on length
    // alone. The 16-byte "DOORSLAMHEAVYXYZ" still reaches DOORS because it begins with that key.
    // Every hit from this stage has source 0.
    const std::pair<std::string_view, Hit> cases[] = {
        {"AMBForst_Birds Morning_01.wav", hit("AMBIENCE", "AMBForst", "森林", 0)},
        {"DOORWood_Creak Slow_ABC_Lib.wav", hit("DOORS", "DOORWood", "木门", 0)},
        {"ambforst_lower case.wav", hit("AMBIENCE", "AMBForst", "森林", 0)},
        {"Lib/Sub/METLImpt_Hit.wav", hit("METAL", "METLImpt", "打击", 0)},  // after the last "/"
        {"DOOR_wood_slam.wav", hit("DOORS", "DOORS", "门", 0)},               // singular finds plural
        {"Door.Slam_01.wav", hit("DOORS", "DOORS", "门", 0)},                 // before the first "."
        {" rain _heavy.wav", hit("RAIN", "RAIN", "通用", 0)},                 // the GENERAL CatID
        {"GUN_pistol.wav", hit("GUNS", "GUNS", "枪械", 0)},                   // 3 bytes: looked up
        {"DOORSLAMHEAVYXYZ_a.wav", hit("DOORS", "DOORS", "门", 0)},           // 16 bytes: looked up
        {"DOORSLAMHEAVYXYZW_a.wav", none},                                    // 17 bytes
        {"UI_click.wav", none},                                               // 2 bytes, even a key
        {"Footsteps Gravel 01.wav", none},                                    // 19 bytes, no "_"
        {".wav", none},
        {"", none},
        {"金属_01.wav", none},  // 6 bytes, looked up, nothing
        {"Dirt & Sand_x.wav", hit("DIRT & SAND", "DIRT & SAND", "泥土沙砾", 0)},
        {"SciFi_laser.wav", hit("SCI-FI", "SCIFI", "科幻", 0)},
        {"SCIEnrg_x.wav", hit("SCIFI", "SCIEnrg", "能量", 0)},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(ucs::from_file_name(name), want) << name;
}

// --- stage 2: embedded CatID -----------------------------------------------------------------

TEST(UcsOfficialCatId, Cases) {
    // The id is trimmed and compared to CatIDs without regard to case. Failing that, only its
    // first run of letters is tried as a main-category token. Absent, blank and letterless ids
    // find nothing, and hits carry source 1.
    const std::pair<std::optional<std::string_view>, Hit> cases[] = {
        {none, none},
        {"", none},
        {"   ", none},
        {"ambforst", hit("AMBIENCE", "AMBForst", "森林", 1)},
        {" DOORWood ", hit("DOORS", "DOORWood", "木门", 1)},
        {"Doors - Wood", hit("DOORS", "DOORS", "门", 1)},  // first run only
        {"amb-forest", none},                              // AMB names nothing; FOREST not tried
        {"---", none},
        {"雨", none},
        {"weapons", hit("WEAPONS", "WEAPONS", "武器", 1)},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(ucs::from_official_cat_id(id), want) << id.value_or("<none>");
}

// --- main-category token matching ------------------------------------------------------------

TEST(UcsMatchMainToken, Cases) {
    // An empty name means no row is expected; key is then left empty and never compared.
    struct Case {
        std::string_view token;
        std::optional<std::string_view> name;  // the row's name
        std::string_view key;
    };
    // A token is trimmed and matched without regard to case in one of three ways: as a singular of
    // a key (DOOR to DOORS), as a stem beginning a longer key (FOOT to FOOTSTEPS), or as a
    // compound beginning with a key (GUNSHOTS to GUNS). A row's name and key may differ, as
    // ELECTRICITY found through ELEC shows. "amb" is too short for a stem, yet "gun" still finds
    // GUNS.
    const Case cases[] = {
        {"DOOR", "DOORS", "DOORS"},
        {"gun", "GUNS", "GUNS"},
        {"Bird", "BIRDS", "BIRDS"},
        {"FOOT", "FOOTSTEPS", "FOOTSTEPS"},    // stem of a longer key
        {"Mach", "MACHINES", "MACHINES"},
        {"ELECTRIC", "ELECTRICITY", "ELEC"},
        {"DoorSlam", "DOORS", "DOORS"},       // begins with a key
        {"GUNSHOTS", "GUNS", "GUNS"},
        {"metals", "METAL", "METAL"},
        {" comms ", "COMMUNICATIONS", "COMMS"},  // short key
        {"elec", "ELECTRICITY", "ELEC"},
        {"COMMUNICATIONS", "COMMUNICATIONS", "COMMUNICATIONS"},  // Category row of main_by_key
        {"Sci-Fi", "SCI-FI", "SCIFI"},
        {"Rain Library", "RAIN", "RAIN"},
        {"amb", none, ""},  // too short for a stem, no key it begins with
        {"Forest", none, ""},
        {"", none, ""},
        {"雨", none, ""},
    };
    for (const Case& c : cases) {
        auto row = ucs::match_main_token(c.token);
        ASSERT_EQ(row.has_value(), c.name.has_value()) << c.token;
        if (!row) continue;
        EXPECT_EQ(row->name, *c.name) << c.token;
        EXPECT_EQ(row->key, c.key) << c.token;
    }
}

// Worked on the fixture. "abcd" begins all four first-column entries, and ABCDEFGH, at 8 bytes, is
// the longest. "abcdx" begins only ABCDX1 and ABCDX0, both 6 bytes; "0" sorts before "1".
// "ABCDEFGHIJ" begins with both ABCDEFGH and ABCDEFG and takes the longer, whose key is K8.
TEST(UcsMatchMainToken, StemTieBreakIsBytewiseOnFixture) {
    const std::string main_text =
        "ABCDX1|ABCDX1|一\n"
        "ABCDX0|ABCDX0|零\n"
        "ABCDEFGH|K8|八\n"
        "ABCDEFG|K7|七\n";
    // Only the main table is given, one row per line as name|key|cn, and matching runs on the
    // first column. ABCDX1 is listed before ABCDX0, so the tie result cannot come from line order.
    ucs::UcsIndex ix = ucs::build_index("", main_text, "");
    ucs::Classifier c(ix, {});
    // Longest key that begins with the stem wins...
    EXPECT_EQ(c.match_main_token("abcd")->name, "ABCDEFGH");
    // ...and among equally long ones the bytewise smallest, whatever the map's order.
    EXPECT_EQ(c.match_main_token("abcdx")->name, "ABCDX0");
    // A compound takes the longest key it begins with.
    EXPECT_EQ(c.match_main_token("ABCDEFGHIJ")->key, "K8");
}

// Each word yields itself in upper case. When it ends in "S" and is longer than one byte, it also
// yields a second key with its trailing run of S removed: "Glass" gives GLA and "SS" gives an
// empty key. "中文" yields a single empty key.
TEST(UcsSegKeys, Cases) {
    using V = std::vector<std::string>;
    const std::pair<std::string_view, V> cases[] = {
        {"Footsteps", {"FOOTSTEPS", "FOOTSTEP"}},
        {"Creaks", {"CREAKS", "CREAK"}},
        {"Glass", {"GLASS", "GLA"}},
        {"Bus", {"BUS", "BU"}},
        {"S", {"S"}},
        {"SS", {"SS", ""}},
        {"Door", {"DOOR"}},
        {"中文", {""}},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(ucs::seg_keys(name), want) << name;
}

// --- stage 3: folders and volume label -------------------------------------------------------

TEST(UcsDirectory, Cases) {
    struct Case {
        std::string_view path;
        std::string_view label;
        Hit want;
    };
    // Empty components are skipped, and the file name is never read as a folder. The deepest
    // folder naming a main category wins, and a folder below it is tried as a CatID of that
    // category. Next comes the label, as a main category only. After that comes a folder that is a
    // CatID of exactly one category: Urban gives AMBUrbn, while Knock, shared by two categories,
    // gives nothing. Hits carry source 2.
    const Case cases[] = {
        {"Ambience/Forest/a.wav", "", hit("AMBIENCE", "AMBForst", "森林", 2)},
        {"//Ambience//Forest//a.wav", "", hit("AMBIENCE", "AMBForst", "森林", 2)},
        {"Doors/Creaks/a.wav", "", hit("DOORS", "DOORCreak", "嘎吱", 2)},
        {"Doors/Wood/a.wav", "", hit("WOOD", "WOOD", "木头", 2)},        // deepest main wins
        {"Weapons/Guns/a.wav", "", hit("GUNS", "GUNS", "枪械", 2)},
        {"Ambience/Forest/Birds/a.wav", "", hit("BIRDS", "BIRDS", "鸟类", 2)},
        {"Dirt & Sand/a.wav", "", hit("DIRT & SAND", "DIRT & SAND", "泥土沙砾", 2)},
        {"Sci-Fi/Energy/a.wav", "", hit("SCI-FI", "SCIFI", "科幻", 2)},  // no SubRef has SCI-FI
        {"Library/Energy/a.wav", "", hit("SCIFI", "SCIEnrg", "能量", 2)},
        {"Vol 1/Urban/a.wav", "", hit("AMBIENCE", "AMBUrbn", "城市", 2)},
        {"Urban/Knock/a.wav", "", hit("AMBIENCE", "AMBUrbn", "城市", 2)},  // deeper folder ambiguous
        {"Vol 1/Knock/a.wav", "", none},                                    // DOORS and WINDOWS
        {"SFX/Misc/a.wav", "", none},
        {"Vol 1/Loops/a.wav", "", none},  // generic, though LOOP belongs to MUSICAL alone
        {"Vol 1/Raw/a.wav", "", none},
        {"Vol 1/a.wav", "Weapons", hit("WEAPONS", "WEAPONS", "武器", 2)},
        {"a.wav", "Rain Library", hit("RAIN", "RAIN", "雨", 2)},
        {"Forest/a.wav", "Ambience", hit("AMBIENCE", "AMBIENCE", "环境氛围", 2)},  // label: main only
        {"Doors/a.wav", "Weapons", hit("DOORS", "DOORS", "门", 2)},                // folder before label
        {"Urban/a.wav", "Weapons", hit("WEAPONS", "WEAPONS", "武器", 2)},          // label before fallback
        {"a.wav", "", none},
        {"", "", none},
    };
    for (const Case& c : cases) EXPECT_EQ(ucs::from_directory(c.path, c.label), c.want) << c.path << " / " << c.label;
}

// --- vendor words and phrases ----------------------------------------------------------------

TEST(UcsVendor, AliasAndUsable) {
    using ucs::AliasState;
    // Names are compared after folding case and separators, so "game-sounds" finds the same
    // Ignored entry as "Game Sounds". A default AliasState means no entry at all.
    EXPECT_EQ(ucs::alias_state("Game Sounds"), (AliasState{AliasState::Ignored, {}}));
    EXPECT_EQ(ucs::alias_state("game-sounds"), (AliasState{AliasState::Ignored, {}}));
    EXPECT_EQ(ucs::alias_state("ambient"), (AliasState{AliasState::Mapped, "AMBIENCE"}));
    EXPECT_EQ(ucs::alias_state("Sound Design"), (AliasState{AliasState::Mapped, "DESIGNED"}));
    EXPECT_EQ(ucs::alias_state("Nature"), (AliasState{AliasState::Mapped, "AMBIENCE"}));  // not NATURE
    EXPECT_EQ(ucs::alias_state("Forest"), AliasState{});
    EXPECT_EQ(ucs::alias_state(""), AliasState{});

    // "designed" is refused only when the stop list is passed, while "SFX" is refused even with an
    // empty list.
    const auto& stop = ucs_table::vote_stop_words();
    EXPECT_FALSE(ucs::word_usable("designed", stop));
    EXPECT_TRUE(ucs::word_usable("designed", {}));
    EXPECT_FALSE(ucs::word_usable("SFX", {}));
    EXPECT_TRUE(ucs::word_usable("rain", stop));
}

TEST(UcsVendor, PhraseHit) {
    const auto& stop = ucs_table::vote_stop_words();
    struct Case {
        std::string_view text;
        ucs::StopList stop;
        Hit want;
    };
    // Worked: in "Ambient Forest Birds", Birds names a category and so beats the synonym Ambient.
    // "Ambient Forest" has no category word, so Ambient maps to AMBIENCE. With the stop list,
    // "designed" is unusable and "whoosh" is read as a synonym of SWOOSHES.
    const Case cases[] = {
        // Every word is tried as a category before any as a vendor synonym.
        {"Ambient Forest Birds", {}, hit("BIRDS", "BIRDS", "鸟类", 3)},
        {"Ambient Forest", {}, hit("AMBIENCE", "AMBIENCE", "环境氛围", 3)},
        {"designed whoosh", {}, hit("DESIGNED", "DESIGNED", "设计音效", 3)},
        {"designed whoosh", stop, hit("SWOOSHES", "SWOOSH", "呼啸", 3)},
        {"SFX Rain", {}, hit("RAIN", "RAIN", "雨", 3)},
        {"a ok", {}, none},
        {"", {}, none},
    };
    for (const Case& c : cases) EXPECT_EQ(ucs::phrase_hit(c.text, 3, c.stop), c.want) << c.text;
}

TEST(UcsVendor, FromVendorCategory) {
    // The text is split on "|" and blank parts are skipped. A part may be an alias: "Game Sounds"
    // is ignored, while "Ambient" and "Swords" are mapped. "Metal - Hits" finds METAL through its
    // words. Every hit here has source 3.
    const std::pair<std::string_view, Hit> cases[] = {
        {"Game Sounds|Ambient", hit("AMBIENCE", "AMBIENCE", "环境氛围", 3)},
        {"Metal - Hits", hit("METAL", "METAL", "金属", 3)},
        {"SFX", none},
        {"|Ambient", hit("AMBIENCE", "AMBIENCE", "环境氛围", 3)},
        {" Ambient |", hit("AMBIENCE", "AMBIENCE", "环境氛围", 3)},
        {"A", none},
        {"", none},
        {"Misc|Water", hit("WATER", "WATER", "水", 3)},
        {"Design Elements", none},  // marked "-": its words are never searched
        {"Swords", hit("WEAPONS", "WEAPONS", "武器", 3)},
        {"Food", hit("FOOD & DRINK", "FOOD", "食物饮料", 3)},
        {"Alien", hit("SCI-FI", "SCIFI", "科幻", 3)},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ucs::from_vendor_category(text), want) << text;
}

TEST(UcsVendor, MappedNameUnknownFallsBackToPhraseOnFixture) {
    const std::string main_text = "ROOF|ROOF|屋顶\n";
    // Vendor lines read phrase, tab, target. "Tin Roof" maps to NOPE, which names no main
    // category, and "Tin Wall" is marked "-".
    const std::string vendor_text = "Tin Roof\tNOPE\nTin Wall\t-\n";
    ucs::UcsIndex ix = ucs::build_index("", main_text, vendor_text);
    ucs::Classifier c(ix, {});
    // Because NOPE is unknown, the phrase is searched word by word and "Roof" finds ROOF.
    EXPECT_EQ(c.from_vendor_category("Tin Roof"), hit("ROOF", "ROOF", "屋顶", 3));
    EXPECT_EQ(c.from_vendor_category("Tin Wall|Roof"), hit("ROOF", "ROOF", "屋顶", 3));
    // In the vote a mapped segment is read through its mapping alone.
    EXPECT_EQ(c.text_vote_hit("Tin Roof, Tin Roof"), none);
    // Both "Tin Roof" segments go through NOPE and vote for nothing. "roof tin" is no vendor
    // phrase, so ROOF gets one vote from each of the two segments and wins with source 4.
    EXPECT_EQ(c.text_vote_hit("roof tin, roof"), hit("ROOF", "ROOF", "屋顶", 4));
}

// --- stage 5: description vote ---------------------------------------------------------------

TEST(UcsTextVote, Cases) {
    const Hit rain = hit("RAIN", "RAIN", "雨", 4);
    // Text is cut into segments at commas, semicolons, slashes, bars and line breaks, and each
    // segment votes. A winner needs at least two votes and strictly more than the runner-up: three
    // to two wins, while two to two or three to three gives nothing. Votes count per key, so COMMS
    // and COMMUNICATIONS never add up.
    const std::pair<std::string_view, Hit> cases[] = {
        {"Heavy rain on a tin roof | rain, roof, storm", rain},
        {"Forest ambience, birds chirping", none},            // one vote each
        {"rain, wind, rain, wind", none},                     // two and two
        {"rain, rain, rain; wind/wind", rain},                // three and two
        {"wind, rain, rain, rain, wind, wind", none},         // three and three
        {"rain", none},                                       // a single vote
        {"comms radio chatter, communications", none},        // COMMS and COMMUNICATIONS differ
        {"comms, comms", hit("COMMUNICATIONS", "COMMS", "通讯", 4)},
        {"Ambient, Atmosphere", hit("AMBIENCE", "AMBIENCE", "环境氛围", 4)},  // mapped segments
        {"SFX, SFX, rain", none},                             // "-" segments cast no vote
        {"designed, designed", none},                         // stop list
        {"objects (objects)", none},
        {"a, ok, !!, .ok., rain!, ?rain.", rain},             // short segments dropped, ends stripped
        {"雨, rain\nrain", rain},
        {"Ambience T=\"rain, rain\" wind, wind, wind", rain},  // only the quotation votes
        {"T=\"Door slam, wood\" rain, rain", none},
        {"T=\"wind, wind", hit("WIND", "WIND", "风", 4)},      // no closing quote: whole text
        {"rain, rain T=\"\" rain", none},                      // empty quotation
        {"", none},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ucs::text_vote_hit(text), want) << text;
}

// --- the whole chain -------------------------------------------------------------------------

TEST(UcsClassify, StageOrder) {
    struct Case {
        const char* what;
        ucs::UcsInput in;
        Hit want;
    };
    const Hit rain_vote = hit("RAIN", "RAIN", "雨", 4);
    // Stages run in this order: file name (0), embedded CatID (1), folders and label (2), vendor
    // field (3) and vote (4). The vote runs only with use_text. Description and keywords are
    // joined with "|", so "rain" in each makes two votes where one alone would lose.
    const Case cases[] = {
        {"file name first",
         {.file_name = "DOORWood_x.wav", .rel_path = "Ambience/Forest/DOORWood_x.wav", .meta_cat_id = "AMBForst"},
         hit("DOORS", "DOORWood", "木门", 0)},
        {"embedded CatID before folders",
         {.file_name = "x.wav", .rel_path = "Doors/x.wav", .meta_cat_id = "AMBForst", .vendor_category = "Metal"},
         hit("AMBIENCE", "AMBForst", "森林", 1)},
        {"folders before vendor field",
         {.file_name = "x.wav", .rel_path = "Doors/x.wav", .vendor_category = "Metal"}, hit("DOORS", "DOORS", "门", 2)},
        {"vendor field",
         {.file_name = "x.wav", .rel_path = "Vol 1/x.wav", .vendor_category = "Metal", .description = "rain, rain",
          .use_text = true},
         hit("METAL", "METAL", "金属", 3)},
        {"empty vendor field finds nothing",
         {.file_name = "x.wav", .rel_path = "x.wav", .vendor_category = ""}, none},
        {"description only with use_text",
         {.file_name = "x.wav", .rel_path = "x.wav", .description = "rain, rain"}, none},
        {"description vote",
         {.file_name = "x.wav", .rel_path = "x.wav", .description = "rain, rain", .use_text = true}, rain_vote},
        {"keywords alone",
         {.file_name = "x.wav", .rel_path = "x.wav", .keywords = "rain, rain", .use_text = true}, rain_vote},
        {"description and keywords joined by a bar",
         {.file_name = "x.wav", .rel_path = "x.wav", .description = "rain", .keywords = "rain", .use_text = true},
         rain_vote},
        {"blank vote text",
         {.file_name = "x.wav", .rel_path = "x.wav", .description = "  ", .use_text = true}, none},
        {"label used after folders",
         {.file_name = "x.wav", .rel_path = "Vol 1/x.wav", .volume_label = "Rain Library"},
         hit("RAIN", "RAIN", "雨", 2)},
        {"nothing", {.file_name = "Take 12.wav", .rel_path = "Vol 1/Take 12.wav"}, none},
    };
    for (const Case& c : cases) EXPECT_EQ(ucs::classify(c.in), c.want) << c.what;
}

TEST(UcsClassify, UcsStyleNameAtImport) {
    // As the scanner fills the input: no volume label, no description vote.
    ucs::UcsInput in{.file_name = "DOORWood_Creak Slow_ABC_Lib.wav",
                     .rel_path = "SFX Libraries/ABC Lib/Doors/DOORWood_Creak Slow_ABC_Lib.wav",
                     .vendor_category = "Sound Effects",
                     .description = "Old wooden door creaks open slowly"};
    auto got = ucs::classify(in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cat_id, "DOORWood");
    EXPECT_EQ(got->main, "DOORS");
    // source::file_name is what the tables above write as stage 0.
    EXPECT_EQ(got->source, ucs::source::file_name);
}

}  // namespace
