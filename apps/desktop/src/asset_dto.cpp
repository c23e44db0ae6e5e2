/*
 * Turns catalogue asset rows into the objects sent to the front end and writes them as JSON with
 * camel-case keys in a fixed order. asset_dtos maps a whole query result and passes its error
 * through unchanged. to_json writes each optional field as its value or null, so each key is
 * present on every asset.
 */
#include "corvane_desktop/asset_dto.hpp"

namespace corvane_desktop {

namespace {

// Wraps a present value as its JSON form and an absent one as JSON null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

AssetDto AssetDto::from(const quarn_core::AssetFile& a) {
    return AssetDto{
        StableIdDto{a.id.volume_uuid, a.id.rel_path},
        a.file_name,
        a.ext,
        // A size is never negative; a corrupt row must not show as 18 exabytes.
        a.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(a.size_bytes),
        a.duration_sec,
        a.sample_rate,
        a.channels,
        a.bit_depth,
        a.codec,
        a.description,
        a.description_zh,
        a.category,
        a.cat_id,
        a.has_bwf,
        a.abs_path,
    };
}

// On success the output has one entry per row, in the rows' order; an error is returned as it
// came.
std::expected<std::vector<AssetDto>, quarn_core::Error> asset_dtos(
    const quarn_core::Result<std::vector<quarn_core::AssetFile>>& rows) {
    if (!rows) return std::unexpected(rows.error());
    std::vector<AssetDto> out;
    out.reserve(rows->size());
    for (const auto& a : *rows) out.push_back(AssetDto::from(a));
    return out;
}

void to_json(nlohmann::ordered_json& j, const StableIdDto& id) {
    j = nlohmann::ordered_json{{"volumeUuid", id.volume_uuid}, {"relPath", id.rel_path}};
}

void to_json(nlohmann::ordered_json& j, const AssetDto& a) {
    // Starting from an empty ordered_json object makes the keys come out in the order of the
    // assignments below.
    j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["fileName"] = a.file_name;
    j["ext"] = a.ext;
    j["sizeBytes"] = a.size_bytes;
    j["durationSec"] = or_null(a.duration_sec);
    j["sampleRate"] = or_null(a.sample_rate);
    j["channels"] = or_null(a.channels);
    j["bitDepth"] = or_null(a.bit_depth);
    j["codec"] = or_null(a.codec);
    j["description"] = or_null(a.description);
    j["descriptionZh"] = or_null(a.description_zh);
    j["category"] = or_null(a.category);
    j["catId"] = or_null(a.cat_id);
    j["hasBwf"] = a.has_bwf;
    j["absPath"] = a.abs_path;
}

}  // namespace corvane_desktop
