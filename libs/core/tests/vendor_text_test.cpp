#include "quarn_core/vendor_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quarn_core::maintenance;
using namespace std::string_literals;

TEST(VendorTextTest, WorthlessDescriptions) {
    struct Case {
        std::string text;
        bool worthless;
    };
    const Case cases[] = {
        {"", true},
        {"   \t ", true},
        {"a", true},
        {"ab", false},
        {"AB", true},
        {"A1", true},
        {"a1", false},
        {"爆炸", true},
        {"爆炸声音", false},
        {"This is a great boom", true},
        {"this is an example", true},
        {"© 2020 Vendor", true},
        {"All Rights Reserved", true},
        {"Copyrighted sounds", true},
        {"  This effect was made", true},
        {"__CLEAR__", true},
        {"\0\0 __CLEAR__ boom"s, true},
        {"__clear__ boom", false},
        {"48kHz 24bit", true},
        {"2023", true},
        {"44.1 / 16", true},
        {"Boom 48kHz", false},
        {"24bit48khz", false},
        {"★★★★ boom", true},
        {"..,,;;\x01", true},
        {"..,,;;", false},
        {"Door slam, wooden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_vendor_garbage_description(c.text), c.worthless) << '"' << c.text << '"';
}

TEST(VendorTextTest, TechSpecOnlyDeletesDigitsBeforeSplitting) {
    EXPECT_TRUE(is_tech_spec_only("48kHz 24bit"));
    EXPECT_TRUE(is_tech_spec_only("96 kHz / 24 Bits, 2 Channels"));
    EXPECT_TRUE(is_tech_spec_only("2023"));
    EXPECT_FALSE(is_tech_spec_only("24bit48khz"));  // one piece: "bitkhz"
    EXPECT_FALSE(is_tech_spec_only("Stereo 48k"));
}

TEST(VendorTextTest, StripsVendorTails) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Explosion, big boom. Rights reserved by Vendor", "Explosion, big boom."},
        {"Door slam - www.vendor.com", "Door slam"},
        {"Boom, 48kHz - www.vendor.com", "Boom"},
        {"Gunshot, contact sales@vendor.com", "Gunshot"},
        {"Gunshot sales@vendor.com", std::nullopt},
        {"Gunshot, mail sales@vendor.c", "Gunshot, mail sales@vendor.c"},
        {"Gunshot, mail sales@vendor.com.", "Gunshot, mail sales@vendor.com."},
        {"Rain, 96kHz, 24 bit", "Rain"},
        {"Rain, 24bit48khz", "Rain"},
        {"Rain, 2020", "Rain, 2020"},
        {"Rain; Stereo 48k", "Rain; Stereo 48k"},
        {"https://vendor.com/sfx", std::nullopt},
        {"(C)2020 Vendor", "(C)2020 Vendor"},
        {"Boom (C) 2020 Vendor", "Boom"},
        {"Wind | All rights reserved", "Wind"},
        {"  Boom  ", "Boom"},
        {"Boom -", "Boom -"},
        {"雷声 © 2020 Vendor", "雷声"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_vendor_tail(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
