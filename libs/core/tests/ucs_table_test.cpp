/*
 * Checks the UCS data built into the library and the index made from it. The raw table texts are
 * read through extern declarations and checked for layout: field counts, spelling, order and the
 * known exceptions. ucs::index() is then checked for map sizes and sample rows. build_index,
 * parse_ucs_table and split_lines are run on small inputs that show how duplicates, short lines
 * and comments are handled. The last tests cover one-time index construction across threads, the
 * normal form and the main-category lookups.
 */
#include "quarn_core/ucs_table.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarn_core/ucs.hpp"

namespace quarn_core::data {
// The raw table text, declared here so its layout can be checked directly.
extern const std::string_view ucs_table;
extern const std::string_view ucs_main_categories;
extern const std::string_view ucs_vendor_categories;
}  // namespace quarn_core::data

namespace {

using namespace quarn_core;
using ucs_table::UcsFullEntry;

// Number of entries in a list: separators plus one, so an empty list counts as one.
std::size_t count_of(std::string_view list, char sep) {
    return static_cast<std::size_t>(std::ranges::count(list, sep)) + 1;
}

// --- the built-in tables -------------------------------------------------------------------

TEST(UcsTableData, UcsTableShape) {
    std::string_view text = data::ucs_table;
    // 752 lines, each ending in LF with no CR, matching the 752 parsed entries.
    EXPECT_EQ(std::ranges::count(text, '\n'), 752);
    EXPECT_TRUE(text.ends_with('\n'));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);

    auto entries = ucs_table::ucs_full_entries();
    ASSERT_EQ(entries.size(), 752u);

    std::set<std::string> upper_ids;
    std::vector<std::string_view> categories;  // in first-appearance order
    std::map<std::string_view, std::string_view> first_cn;
    std::vector<std::string_view> general;
    // Every line has exactly seven fields.
    for (std::string_view line : ucs_table::split_lines(text)) {
        EXPECT_EQ(std::ranges::count(line, '|'), 6) << line;
    }
    for (const UcsFullEntry& e : entries) {
        for (std::string_view f : {e.cat_id, e.category, e.subcategory, e.synonyms, e.category_cn, e.subcategory_cn,
                                   e.synonyms_cn}) {
            EXPECT_FALSE(f.empty()) << e.cat_id;
            EXPECT_NE(f.front(), ' ') << e.cat_id;
            EXPECT_NE(f.back(), ' ') << e.cat_id;
        }
        // CatIDs are 2 to 11 ASCII letters or digits and are unique once upper-cased, so
        // row_by_cat_id, keyed by the upper-cased id, can hold all 752.
        EXPECT_GE(e.cat_id.size(), 2u);
        EXPECT_LE(e.cat_id.size(), 11u);
        EXPECT_TRUE(std::ranges::all_of(e.cat_id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
        EXPECT_TRUE(upper_ids.insert(ucs::upper(e.cat_id)).second) << e.cat_id;
        EXPECT_EQ(ucs::upper(e.category), e.category);
        EXPECT_EQ(ucs::upper(e.subcategory), e.subcategory);
        for (std::string_view list : {e.synonyms, e.synonyms_cn}) {
            EXPECT_EQ(list.find(",,"), std::string_view::npos) << e.cat_id;
            EXPECT_FALSE(list.ends_with(',')) << e.cat_id;
            EXPECT_FALSE(list.starts_with(',')) << e.cat_id;
        }
        EXPECT_LE(count_of(e.synonyms, ','), 102u);
        EXPECT_LE(count_of(e.synonyms_cn, ','), 32u);
        // A Category is pushed only when it differs from the previous line's, so sortedness plus
        // the count of 82 shows that each Category is one contiguous run, in alphabetical order.
        if (categories.empty() || categories.back() != e.category) categories.push_back(e.category);
        // try_emplace keeps the Chinese name from each Category's first line.
        first_cn.try_emplace(e.category, e.category_cn);
        // Lines whose Chinese SubCategory is 通用 are the general CatIDs.
        if (e.subcategory_cn == "通用") general.push_back(e.cat_id);
    }
    ASSERT_EQ(categories.size(), 82u);
    EXPECT_TRUE(std::ranges::is_sorted(categories));
    EXPECT_EQ(general, (std::vector<std::string_view>{"BEEP", "RAIN", "WIND"}));

    // One Chinese category per Category, except three lines.
    const std::map<std::string_view, std::string_view> exceptions = {
        {"BOATInt", "小船"}, {"GUNHndl", "枪支"}, {"WHSH", "呼呼声"}};
    // Every other line must carry the same Chinese name as its Category's first line.
    for (const UcsFullEntry& e : entries) {
        auto ex = exceptions.find(e.cat_id);
        EXPECT_EQ(e.category_cn, ex != exceptions.end() ? ex->second : first_cn[e.category]) << e.cat_id;
    }
    EXPECT_EQ(first_cn["AIR"], "气体");
    EXPECT_EQ(first_cn["SWOOSHES"], "嗖嗖声");

    // SubCategories run alphabetically within a Category, with two fixed exceptions.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto& a = entries[i - 1];
        const auto& b = entries[i];
        if (a.category != b.category) continue;
        // RHYTHMIC after RUMBLE and DIESEL after DOOR are the only allowed inversions, and pos
        // below pins both pairs to adjacent lines.
        bool exception = (a.subcategory == "RUMBLE" && b.subcategory == "RHYTHMIC") ||
                         (a.subcategory == "DOOR" && b.subcategory == "DIESEL");
        EXPECT_TRUE(a.subcategory < b.subcategory || exception) << a.cat_id << " before " << b.cat_id;
    }
    auto pos = [&](std::string_view id) {
        return std::ranges::find(entries, id, &UcsFullEntry::cat_id) - entries.begin();
    };
    EXPECT_EQ(pos("DSGNRythm"), pos("DSGNRmbl") + 1);
    EXPECT_EQ(pos("TRNDiesl"), pos("TRNDoor") + 1);
    // The first line's start and one full line pin the field order: CatID, Category, SubCategory,
    // synonyms, then the three Chinese fields.
    EXPECT_EQ(text.substr(0, text.find('\n')).substr(0, 15), "AIRBrst|AIR|BUR");
    EXPECT_NE(text.find("\nDOORMisc|DOORS|MISC|miscellaneous|门|其它|各种各样的\n"), std::string_view::npos);
}

TEST(UcsTableData, IndexSizes) {
    const ucs::UcsIndex& ix = ucs::index();
    // main_by_key also holds short keys such as DIRT and COMMS, so it is larger than main_by_norm.
    // The Category maps hold one entry per Category, 82. index() returns one shared object.
    EXPECT_EQ(ix.main_by_key.size(), 94u);
    EXPECT_EQ(ix.main_by_norm.size(), 84u);
    EXPECT_EQ(ix.row_by_cat_id.size(), 752u);
    EXPECT_EQ(ix.category_by_norm.size(), 82u);
    EXPECT_EQ(ix.rows_by_category.size(), 82u);
    EXPECT_EQ(ix.refs_by_subcategory.size(), 453u);
    EXPECT_EQ(ix.vendor_by_norm.size(), 97u);
    EXPECT_EQ(&ix, &ucs::index());
}

TEST(UcsTableData, MainAndVendorTables) {
    // 74 main-category lines. With the ten rows the index makes from the UCS table, this gives the
    // 84 entries of main_by_norm.
    EXPECT_EQ(std::ranges::count(data::ucs_main_categories, '\n'), 74);

    std::string_view vendor = data::ucs_vendor_categories;
    EXPECT_EQ(vendor.size(), 3494u);
    // The vendor file starts with a UTF-8 byte order mark and a comment line. 34 of its indexed
    // words map to no category.
    EXPECT_TRUE(vendor.starts_with("\xEF\xBB\xBF#"));
    const auto& by_norm = ucs::index().vendor_by_norm;
    auto ignored = std::ranges::count_if(by_norm, [](const auto& e) { return !e.second.has_value(); });
    EXPECT_EQ(ignored, 34);
    // Every mapped word names a main category the index knows.
    for (const auto& [word, main] : by_norm) {
        if (main) {
            EXPECT_TRUE(ucs::index().main_by_norm.contains(ucs::norm(*main))) << word;
        }
    }

    // Stop words come back in this fixed order.
    EXPECT_EQ(ucs_table::vote_stop_words(),
              (std::vector<std::string_view>{"DESIGNED", "OBJECTS", "EQUIPMENT", "ARCHIVED"}));
}

TEST(UcsTableData, IndexRows) {
    const ucs::UcsIndex& ix = ucs::index();
    // Ten Categories have no main-category row: the index makes one from the UCS table.
    const std::map<std::string, std::string_view> made = {
        {"ARCHIVED", "归档"}, {"CHEMICALS", "化学"}, {"GEOTHERMAL", "地热"}, {"MAGIC", "魔法"},
        {"NATURALDISASTER", "自然灾害"}, {"VOICES", "语音"}, {"WEAPONS", "武器"}, {"WEATHER", "天气"},
        {"WHISTLES", "哨音"}, {"WINGS", "翅膀"}};
    for (const auto& [n, cn] : made) {
        // A made row uses the Category as both name and key, with the Chinese name taken from the
        // UCS table.
        const ucs::MainRow& row = ix.main_by_norm.at(n);
        EXPECT_EQ(row.name, row.key) << n;
        EXPECT_EQ(row.cn, cn) << n;
    }
    // The short key and the full name are separate entries: DIRT gives a row keyed DIRT and named
    // DIRT & SAND, while DIRT & SAND gives a row keyed by its own name.
    EXPECT_EQ(ix.main_by_key.at("DIRT").name, "DIRT & SAND");
    EXPECT_EQ(ix.main_by_key.at("DIRT").key, "DIRT");
    EXPECT_EQ(ix.main_by_key.at("DIRT & SAND").key, "DIRT & SAND");
    EXPECT_EQ(ix.main_by_key.at("SCIFI").name, "SCI-FI");
    EXPECT_EQ(ix.main_by_key.at("COMMUNICATIONS").key, "COMMUNICATIONS");
    EXPECT_EQ(ix.main_by_key.at("COMMS").name, "COMMUNICATIONS");
    EXPECT_EQ(ix.main_by_norm.at("SCIFI").name, "SCI-FI");
    EXPECT_EQ(ix.category_by_norm.at("DIRTSAND"), "DIRT & SAND");

    // rows_by_category keeps table order within a Category. row_by_cat_id is keyed by the
    // upper-cased CatID, and BOATINT shows that the per-line Chinese exception survives indexing.
    const auto& watr = ix.rows_by_category.at("WATER");
    ASSERT_EQ(watr.size(), 20u);
    EXPECT_EQ(watr.front().cat_id, "WATRBubl");
    EXPECT_EQ(watr.back().cat_id, "WATRWave");
    EXPECT_EQ(ix.row_by_cat_id.at("WATRFIZZ").subcategory_cn, "气泡");
    EXPECT_EQ(ix.row_by_cat_id.at("WATRBUBL").subcategory_cn, "气泡");
    EXPECT_EQ(ix.row_by_cat_id.at("BOATINT").category_cn, "小船");

    std::vector<std::string_view> creak;
    // refs_by_subcategory names every Category that uses a SubCategory, in table order.
    for (const auto& r : ix.refs_by_subcategory.at("CREAK")) creak.push_back(r.category);
    EXPECT_EQ(creak, (std::vector<std::string_view>{"CARTOON", "DOORS", "LEATHER", "ROPE"}));
}

// --- parsing -------------------------------------------------------------------------------

TEST(UcsTableParse, Lines) {
    using V = std::vector<std::string_view>;
    // Lines split on LF. A CR is removed only before an LF, empty inner lines are kept, and the
    // empty piece after a final LF is dropped.
    EXPECT_EQ(ucs_table::split_lines(""), V{});
    EXPECT_EQ(ucs_table::split_lines("a\nb"), (V{"a", "b"}));
    EXPECT_EQ(ucs_table::split_lines("a\r\nb\n"), (V{"a", "b"}));
    EXPECT_EQ(ucs_table::split_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
}

TEST(UcsTableParse, UcsLines) {
    // Fields beyond seven are ignored, lines with fewer than three fields are dropped, and missing
    // later fields come back empty.
    auto e = ucs_table::parse_ucs_table(
        "A1|CAT|SUB|x,y|类|子|词|extra\n"
        "one|bar\n"
        "\n"
        "B2|CAT|\n"
        "C3|CAT|SUB2\r\n");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].synonyms_cn, "词");
    EXPECT_EQ(e[1].cat_id, "B2");
    EXPECT_EQ(e[1].subcategory, "");
    EXPECT_EQ(e[2].subcategory, "SUB2");
    EXPECT_EQ(e[2].synonyms, "");
    EXPECT_EQ(e[2].synonyms_cn, "");
}

TEST(UcsTableParse, BuildIndexFromFixtures) {
    const std::string ucs_text =
        "CatA1|CAT A|SUB|a|甲|子一|x\n"
        "CATA1|CAT A|OTHER|a|甲乙|子二|x\n"  // same upper-cased CatID: the later line wins
        "NoSub|CAT A|\n"                      // no SubCategory: nothing in refs_by_subcategory
        "B1|BEE|SUB|b|乙|子三|y\n";
    const std::string main_text =
        "Cat-A|CA|猫\n"
        "CAT A|CA2|猫二\n"  // same norm: replaces; key CA2 is new
        "Other|CA|别\n"     // key CA taken: first row keeps it
        "bad line\n";
    const std::string vendor_text =
        "\xEF\xBB\xBF# header, no TAB\n"
        "# comment\tx\n"
        "Plain\tBEE\n"
        "Empty\t \tignored\n"
        "Bare\t\n"  // trailing white space goes first, so no TAB is left
        "General \t - \t extra\n"
        "  # indented\tBEE\n"
        "no tab here\n"
        "\tBEE\n"
        "plain\tCAT A\n";  // same norm as Plain: replaces
    ucs::UcsIndex ix = ucs::build_index(ucs_text, main_text, vendor_text);

    // CatA1 and CATA1 share an upper-cased id, so row_by_cat_id holds three rows. rows_by_category
    // and refs_by_subcategory keep every line, giving CATA three rows, and SUB lists both CAT A
    // and BEE.
    EXPECT_EQ(ix.row_by_cat_id.size(), 3u);
    EXPECT_EQ(ix.row_by_cat_id.at("CATA1").subcategory_cn, "子二");
    EXPECT_EQ(ix.rows_by_category.at("CATA").size(), 3u);
    EXPECT_EQ(ix.refs_by_subcategory.size(), 2u);
    ASSERT_EQ(ix.refs_by_subcategory.at("SUB").size(), 2u);
    EXPECT_EQ(ix.refs_by_subcategory.at("SUB")[1].category, "BEE");

    EXPECT_EQ(ix.main_by_norm.at("CATA").key, "CA2");  // later main row replaced the earlier one
    EXPECT_EQ(ix.main_by_key.at("CA").cn, "猫");       // first row kept the key
    EXPECT_EQ(ix.main_by_key.at("CAT A").cn, "甲");    // made from the Category's first line
    EXPECT_EQ(ix.main_by_norm.at("BEE").cn, "乙");
    EXPECT_EQ(ix.category_by_norm.at("CATA"), "CAT A");

    // Comment lines are dropped, as are lines without a TAB, with an empty word, or reduced to
    // Bare. An indented "#" line is not a comment and normalises to INDENTED. A blank value stays
    // an empty category, a "-" value maps to nullopt, and plain replaces Plain.
    ASSERT_EQ(ix.vendor_by_norm.size(), 4u);
    EXPECT_EQ(ix.vendor_by_norm.at("PLAIN"), std::optional<std::string_view>("CAT A"));
    EXPECT_EQ(ix.vendor_by_norm.at("EMPTY"), std::optional<std::string_view>(""));
    EXPECT_EQ(ix.vendor_by_norm.at("GENERAL"), std::nullopt);
    EXPECT_EQ(ix.vendor_by_norm.at("INDENTED"), std::optional<std::string_view>("BEE"));
}

TEST(UcsTableParse, IndexIsBuiltOnceAcrossThreads) {
    std::vector<const ucs::UcsIndex*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads call index() at once and all must see the same address, so the index is built
    // once and shared.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &ucs::index(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
}

// --- normal form and main-category lookups ---------------------------------------------------

TEST(UcsNorm, Cases) {
    // norm keeps only ASCII letters and digits, upper-cased, and drops spaces, punctuation and
    // every non-ASCII byte. upper changes ASCII letters only.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Dirt & Sand", "DIRTSAND"}, {"Sci-Fi", "SCIFI"}, {"雨 Rain 2", "RAIN2"}, {"", ""},
        {"通用", ""},               {"a_b-c.d", "ABCD"},  {"\xFF" "x", "X"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(ucs::norm(in), want) << in;
    EXPECT_EQ(ucs::upper(" aZ&é "), " AZ&é ");
}

TEST(UcsMainLookups, Cases) {
    struct Case {
        std::string_view name;
        std::string_view key;
        std::optional<std::string_view> cn;
        std::optional<std::string_view> stored;
    };
    const Case cases[] = {
        {"Sci-Fi", "SCIFI", "科幻", "SCIFI"},
        {"sci fi", "SCIFI", "科幻", "SCIFI"},
        {"dirt-sand", "DIRT & SAND", "泥土沙砾", "DIRT"},
        {"wipe", "WIPE", "擦过", "WIPE"},
        {"Nature", "NATURE", "自然", "NATURE"},
        {"foo bar", "foo bar", std::nullopt, std::nullopt},
        {"", "", std::nullopt, std::nullopt},
        {"AIR", "AIR", "空气", "AIR"},
        {"WEAPONS", "WEAPONS", "武器", "WEAPONS"},
        {"weapons", "WEAPONS", "武器", "WEAPONS"},
        {"Food & Drink", "FOOD & DRINK", "食物饮料", "FOOD"},
        {"User Interface", "USER INTERFACE", "用户界面", "UI"},
        {"natural disaster", "NATURAL DISASTER", "自然灾害", "NATURAL DISASTER"},
        {"Communications", "COMMUNICATIONS", "通讯", "COMMS"},
        {"xyz", "xyz", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // main_key returns the canonical name, or the input unchanged for an unknown name, and
        // main_cn and main_stored_id give nullopt for such a name. The stored id is the short key
        // where one exists, as with DIRT, FOOD, UI and COMMS.
        EXPECT_EQ(ucs::main_key(c.name), c.key) << c.name;
        EXPECT_EQ(ucs::main_cn(c.name), c.cn) << c.name;
        EXPECT_EQ(ucs::main_stored_id(c.name), c.stored) << c.name;
    }
}

TEST(UcsMainLookups, HitFromMainName) {
    // The hit carries the main name, its stored id, the Chinese name and the given number
    // unchanged. "dirt and sand" normalises to DIRTANDSAND and finds nothing.
    EXPECT_EQ(ucs::hit_from_main_name("Sci-Fi", 3), (ucs::UcsHit{"SCI-FI", "SCIFI", "科幻", 3}));
    EXPECT_EQ(ucs::hit_from_main_name("dirt and sand", 4), std::nullopt);
    EXPECT_EQ(ucs::hit_from_main_name("Dirt & Sand", 4), (ucs::UcsHit{"DIRT & SAND", "DIRT", "泥土沙砾", 4}));
    EXPECT_EQ(ucs::hit_from_main_name("magic", 0), (ucs::UcsHit{"MAGIC", "MAGIC", "魔法", 0}));
    EXPECT_EQ(ucs::hit_from_main_name("", 0), std::nullopt);
    // The vendor word "Nature" (ambience) has nothing to do with the main category NATURE.
    EXPECT_EQ(ucs::hit_from_main_name("Nature", 2), (ucs::UcsHit{"NATURE", "NATURE", "自然", 2}));
}

}  // namespace
