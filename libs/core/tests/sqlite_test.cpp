#include "quarn_core/sqlite.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using quarn_core::AssetFile;
using quarn_core::sqlite::norm_asset_stem;
using quarn_core::sqlite::norm_match_text;

TEST(NormMatchText, TrimsLowersAndDropsJoiners) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" Door-Slam_01.wav ", "doorslam01wav"},
        {"a\tB", "a\tb"},                       // inner tabs stay
        {"\u3000Door Slam\u00A0", "doorslam"},  // Unicode white space trimmed at the ends
        {"ÄÖÜ Straße", "äöüstraße"},
        {"ΣΑΣ", "σας"},                          // full mapping, final sigma included
        {"İ", "i\u0307"},                       // full mapping may change the length
        {"雷声 大", "雷声大"},
        {"", ""},
        {" - _ . ", ""},
        {"A\xFF-B", "a\xFF" "b"},                 // invalid bytes pass through
    };
    for (const auto& c : cases) EXPECT_EQ(norm_match_text(c.in), c.out) << c.in;
}

TEST(NormAssetStem, CutsTheExtensionCaseInsensitively) {
    struct Case {
        const char* name;
        const char* ext;
        const char* stem;
    } cases[] = {
        {"Door Slam.WAV", "wav", "doorslam"},
        {"Door Slam.WAV", "", "doorslamwav"},
        {"Door Slam.WAV", "aif", "doorslamwav"},
        {"Boom.wav", "WAV", "boom"},
        {"wav", "wav", "wav"},  // no dot before the extension
        {".wav", "wav", ""},
        {"a.b.wav", "wav", "ab"},
        // An extension whose lower-case form has another byte length must not cut inside a
        // character or read outside the name.
        {"x.İ", "İ", "xi\u0307"},
        {"İ", "İ", "i\u0307"},
    };
    for (const auto& c : cases) {
        AssetFile a;
        a.file_name = c.name;
        a.ext = c.ext;
        EXPECT_EQ(norm_asset_stem(a), c.stem) << c.name << " / " << c.ext;
    }
}

}  // namespace
