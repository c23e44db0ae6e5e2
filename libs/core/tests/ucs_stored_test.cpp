// Stored category values against the built-in tables, and the category tree.
#include "quarn_core/ucs_stored.hpp"
#include "quarn_core/ucs_table.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quarn_core;
using ucs::StoredCat;
using Strs = std::vector<std::string>;

// Expected value for a main category alone: main name and Chinese name set, CatID and sub Chinese
// name left empty.
StoredCat main_only(std::string main, std::string cn) { return {std::move(main), std::move(cn), {}, {}}; }

TEST(UcsResolveStored, Cases) {
    // Lookup ignores case and surrounding white space, including the full-width space, and matches
    // through the normal form, so " ambForst " and "dirt-sand" resolve. Blank, unknown and
    // Chinese-only values give nullopt.
    const std::pair<std::string_view, std::optional<StoredCat>> cases[] = {
        {" ambForst ", StoredCat{"AMBIENCE", "环境", "AMBForst", "森林"}},
        {"WATRFizz", StoredCat{"WATER", "水", "WATRFizz", "气泡"}},
        // A CatID names the UCS table's Chinese category, a main-only value the main table's.
        {"DIRTDust", StoredCat{"DIRT & SAND", "沙土", "DIRTDust", "灰尘"}},
        {"Dirt & Sand", main_only("DIRT & SAND", "泥土沙砾")},
        {"dirt-sand", main_only("DIRT & SAND", "泥土沙砾")},
        {"AMBIENCE", main_only("AMBIENCE", "环境氛围")},
        // The general CatIDs stand for their main category alone.
        {"BEEP", main_only("BEEPS", "哔声")},
        {"rain", main_only("RAIN", "雨")},
        {"comms", main_only("COMMUNICATIONS", "通讯")},
        {"SCI-FI", main_only("SCIFI", "科幻")},
        {"wipe", main_only("WIPE", "擦过")},
        {"", std::nullopt},
        {" \t\u3000", std::nullopt},
        {"xyz", std::nullopt},
        {"雨声", std::nullopt},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(ucs::resolve_stored(value), want) << value;
}

TEST(UcsCatIdsUnder, EveryStoredFormOfAMainCategory) {
    // Every stored spelling under a main category is listed: its CatIDs plus main forms such as
    // COMMS and COMMUNICATIONS, in byte order and without duplicates.
    const auto comms = ucs::cat_ids_under("COMMUNICATIONS");
    ASSERT_EQ(comms.size(), 15u);
    EXPECT_EQ(comms.front(), "COMAv");
    EXPECT_TRUE(std::ranges::is_sorted(comms));
    EXPECT_EQ(std::ranges::adjacent_find(comms), comms.end());
    for (const char* v : {"COMMS", "COMMUNICATIONS"}) EXPECT_TRUE(std::ranges::binary_search(comms, v)) << v;

    struct Case {
        std::string_view key;
        std::size_t size;
        Strs among;
    };
    // The key is matched loosely ("user interface", "Sci-Fi", "beeps"). NATURE has no CatIDs, so
    // only its own name is listed.
    const Case cases[] = {
        {"user interface", 9, {"UI", "USER INTERFACE"}},
        {"Sci-Fi", 13, {"SCIFI", "SCIEnrg"}},
        {"beeps", 7, {"BEEPS", "BEEP"}},
        {"RAIN", 10, {"RAIN"}},
        {"WEAPONS", 12, {"WEAPONS"}},
        {"NATURE", 1, {"NATURE"}},
        // A short key that differs from its name, and a CatID, name no main category.
        {"COMMS", 0, {}},
        {"AMBForst", 0, {}},
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        const auto got = ucs::cat_ids_under(c.key);
        EXPECT_EQ(got.size(), c.size) << c.key;
        EXPECT_TRUE(std::ranges::is_sorted(got)) << c.key;
        for (const auto& v : c.among) EXPECT_TRUE(std::ranges::binary_search(got, v)) << c.key << " " << v;
    }
    // The listing compares stored values exactly: only the table's spelling is listed.
    const auto amb = ucs::cat_ids_under("AMBIENCE");
    EXPECT_TRUE(std::ranges::binary_search(amb, std::string("AMBForst")));
    EXPECT_EQ(std::ranges::find_if(amb, [](const std::string& v) { return ucs::norm(v) == "AMBFORST" && v != "AMBForst"; }),
              amb.end());
    // SCIFI is both the main key and its stored form, yet it is listed once.
    EXPECT_EQ(std::ranges::count(ucs::cat_ids_under("Sci-Fi"), std::string("SCIFI")), 1);
}

TEST(UcsOfficialCatIds, UpperCasedSortedAndUnique) {
    // Values are upper-cased, so AMBFORST is present and AMBForst is not. The hyphenated SCI-FI is
    // absent, while DIRT & SAND keeps its spaces and ampersand.
    const auto all = ucs::all_official_cat_ids();
    EXPECT_EQ(all.size(), 844u);
    EXPECT_TRUE(std::ranges::is_sorted(all));
    EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
    for (const char* v : {"AMBFORST", "COMMS", "COMMUNICATIONS", "RAIN", "NATURE", "DIRT & SAND", "UI"})
        EXPECT_TRUE(std::ranges::binary_search(all, v)) << v;
    for (const char* v : {"SCI-FI", "AMBForst"}) EXPECT_FALSE(std::ranges::binary_search(all, v)) << v;
}

TEST(UcsTaxonomy, TreeOrderAndContent) {
    const auto tree = ucs::taxonomy();
    // 84 main categories carrying 749 subs, three fewer than the 752 table lines. RAIN's nine subs
    // show that a general CatID is not listed as a sub. Mains, and the subs within each main, are
    // sorted by the Chinese name's byte order.
    ASSERT_EQ(tree.size(), 84u);
    std::size_t subs = 0;
    for (const auto& m : tree) {
        subs += m.subs.size();
        EXPECT_TRUE(std::ranges::is_sorted(m.subs, {}, &ucs::UcsTaxoSub::cn)) << m.key;
    }
    EXPECT_EQ(subs, 749u);
    EXPECT_TRUE(std::ranges::is_sorted(tree, {}, &ucs::UcsTaxoMain::cn));

    Strs first, last;
    for (std::size_t i = 0; i < 5; ++i) first.push_back(tree[i].key + " " + tree[i].cn);
    for (std::size_t i = tree.size() - 2; i < tree.size(); ++i) last.push_back(tree[i].key + " " + tree[i].cn);
    EXPECT_EQ(first, (Strs{"HUMAN 人声", "CROWDS 人群", "SPORTS 体育", "ICE 冰", "ANIMALS 动物"}));
    EXPECT_EQ(last, (Strs{"MAGIC 魔法", "BIRDS 鸟类"}));

    auto find = [&](std::string_view key) -> const ucs::UcsTaxoMain& {
        auto it = std::ranges::find(tree, key, &ucs::UcsTaxoMain::key);
        EXPECT_NE(it, tree.end()) << key;
        return *it;
    };
    // Two WATER subs share the Chinese name 气泡, and both stay as separate subs.
    Strs bubbles;
    for (const auto& s : find("WATER").subs)
        if (s.cn == "气泡") bubbles.push_back(s.id);
    EXPECT_EQ(bubbles, (Strs{"WATRBubl", "WATRFizz"}));

    const auto& rain = find("RAIN");
    EXPECT_EQ(rain.subs.size(), 9u);
    EXPECT_EQ(std::ranges::find(rain.subs, "RAIN", &ucs::UcsTaxoSub::id), rain.subs.end());
    // As these pairs show, a main's id is the form stored for it: the short key where one exists,
    // otherwise the key itself.
    for (auto [key, id] : {std::pair{"COMMUNICATIONS", "COMMS"}, {"USER INTERFACE", "UI"}, {"DIRT & SAND", "DIRT"},
                           {"SCIFI", "SCIFI"}, {"ARCHIVED", "ARCHIVED"}, {"WEAPONS", "WEAPONS"}})
        EXPECT_EQ(find(key).id, id) << key;

    // Golden records: key order and compact form.
    EXPECT_EQ(nlohmann::ordered_json(find("NATURE")).dump(), R"({"key":"NATURE","id":"NATURE","cn":"自然","subs":[]})");
    EXPECT_EQ(nlohmann::ordered_json(find("WIPE")).dump(), R"({"key":"WIPE","id":"WIPE","cn":"擦过","subs":[]})");
    EXPECT_EQ(nlohmann::ordered_json(find("WATER").subs.front()).dump(),
              R"({"id":")" + find("WATER").subs.front().id + R"(","cn":")" + find("WATER").subs.front().cn + R"("})");
    // A second call builds an equal tree.
    EXPECT_EQ(ucs::taxonomy(), tree);
}

TEST(UcsAssignmentValue, StoredFormOfAKey) {
    // Keys are trimmed and matched without regard to case. CatIDs come back in table spelling
    // (ambair gives AMBAir), and main names come back as their stored id (Communications gives
    // COMMS).
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"ambair", "AMBAir"},
        {"  AMBAir\t", "AMBAir"},
        {"Communications", "COMMS"},
        {"User Interface", "UI"},
        {"AIR", "AIR"},
        {"RAIN", "RAIN"},
        {"sci-fi", "SCIFI"},
        {"Dirt & Sand", "DIRT"},
        // A main category is named by its name, not by a short key that differs from it,
        // nor by a general CatID that is no name.
        {"COMMS", std::nullopt},
        {"UI", std::nullopt},
        {"DIRT", std::nullopt},
        {"BEEP", std::nullopt},
        {"SCIFI", "SCIFI"},
        {"WIND", "WIND"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"xyz", std::nullopt},
    };
    for (const auto& [key, want] : cases) EXPECT_EQ(ucs::assignment_value(key), want) << key;
}

TEST(UcsAssignmentValue, EveryKeyOfTheTreeIsAcceptedAndAMainIdOnlyWhereItIsAName) {
    // Checked over the whole tree: each main key and each sub id is accepted as its stored form. A
    // main id is either returned as itself or collected as refused for the list below.
    std::vector<std::string> refused;
    for (const auto& m : ucs::taxonomy()) {
        EXPECT_EQ(ucs::assignment_value(m.key), m.id) << m.key;
        for (const auto& s : m.subs) EXPECT_EQ(ucs::assignment_value(s.id), s.id) << s.id;
        if (auto v = ucs::assignment_value(m.id))
            EXPECT_EQ(*v, m.id);
        else
            refused.push_back(m.id);
    }
    std::ranges::sort(refused);
    // The short keys whose normal form names no main category or UCS Category.
    EXPECT_EQ(refused, (Strs{"COMMS", "DIRT", "ELEC", "EQUIP", "EXPLOS", "FOOD", "LIQUID", "MECH", "SWOOSH", "UI"}));
}

}  // namespace
