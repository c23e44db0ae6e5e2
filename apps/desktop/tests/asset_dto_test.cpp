/*
 * Checks the JSON an AssetDto writes: its keys in a fixed order, and absent values as null.
 */
#include <gtest/gtest.h>

#include "corvane_desktop/asset_dto.hpp"

namespace {

using corvane_desktop::AssetDto;
using Json = nlohmann::ordered_json;

TEST(AssetDto, EveryKeyInContractOrder) {
    quarn_core::AssetFile a;
    a.id = {"vol-1", "Rain/heavy 01.wav"};
    a.file_name = "heavy 01.wav";
    a.ext = "wav";
    a.size_bytes = 123456;
    a.mtime_ms = 1700000000000;
    a.duration_sec = 2.5;
    a.sample_rate = 48000;
    a.channels = 2;
    a.bit_depth = 24;
    a.codec = "pcm_s24le";
    a.description = "Heavy rain";
    a.description_zh = "大雨";
    a.category = "RAIN";
    a.cat_id = "RAINHvy";
    a.has_bwf = true;
    a.abs_path = "/Volumes/SFX/Rain/heavy 01.wav";
    a.meta_keywords = "rain, storm";
    // ordered_json keeps insertion order, so the dump checks the exact key order; mtime_ms and
    // meta_keywords are set but do not appear in the output.
    EXPECT_EQ(Json(AssetDto::from(a)).dump(),
              R"({"id":{"volumeUuid":"vol-1","relPath":"Rain/heavy 01.wav"},"fileName":"heavy 01.wav","ext":"wav",)"
              R"("sizeBytes":123456,"durationSec":2.5,"sampleRate":48000,"channels":2,"bitDepth":24,)"
              R"("codec":"pcm_s24le","description":"Heavy rain","descriptionZh":"大雨","category":"RAIN",)"
              R"("catId":"RAINHvy","hasBwf":true,"absPath":"/Volumes/SFX/Rain/heavy 01.wav"})");
}

TEST(AssetDto, AbsentValuesAreNull) {
    quarn_core::AssetFile a;
    a.id = {"v", "x"};
    a.file_name = "x";
    a.size_bytes = -5;  // a corrupt row
    // The negative size is written as 0 and unset optionals as null, while the unset ext and
    // absPath give "" and hasBwf gives false.
    EXPECT_EQ(Json(AssetDto::from(a)).dump(),
              R"({"id":{"volumeUuid":"v","relPath":"x"},"fileName":"x","ext":"","sizeBytes":0,"durationSec":null,)"
              R"("sampleRate":null,"channels":null,"bitDepth":null,"codec":null,"description":null,)"
              R"("descriptionZh":null,"category":null,"catId":null,"hasBwf":false,"absPath":""})");
}

}  // namespace
