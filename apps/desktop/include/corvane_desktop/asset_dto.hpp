// An asset row and its key as the front end receives them. Every key is always written, in
// contract order, with null for an absent value. The UCS and workspace listings answer with
// the same records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/model.hpp"

namespace corvane_desktop {

struct StableIdDto {
    std::string volume_uuid;
    std::string rel_path;

    bool operator==(const StableIdDto&) const = default;
};

struct AssetDto {
    StableIdDto id;
    std::string file_name;
    std::string ext;
    std::uint64_t size_bytes = 0;
    std::optional<double> duration_sec;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint16_t> bit_depth;
    std::optional<std::string> codec;
    std::optional<std::string> description;
    std::optional<std::string> description_zh;
    std::optional<std::string> category;
    std::optional<std::string> cat_id;
    bool has_bwf = false;
    std::string abs_path;

    // The fields above, copied; the modification time and keywords stay behind.
    static AssetDto from(const quarn_core::AssetFile& asset);

    bool operator==(const AssetDto&) const = default;
};

// Every row of a listing as the front end receives it, or the listing's error.
std::expected<std::vector<AssetDto>, quarn_core::Error> asset_dtos(
    const quarn_core::Result<std::vector<quarn_core::AssetFile>>& rows);

void to_json(nlohmann::ordered_json& j, const StableIdDto& id);
void to_json(nlohmann::ordered_json& j, const AssetDto& a);

}  // namespace corvane_desktop
