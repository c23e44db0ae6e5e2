/*
 * Turns peak data and backfill progress into JSON objects with camelCase keys, writing float
 * samples with their shortest digits.
 */
#include "corvane_desktop/peak_dto.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "corvane_desktop/json.hpp"

namespace corvane_desktop {

namespace {

// The float's own shortest digits, carried in a double, so that 0.50001526f is written as
// 0.50001526 and not as the 17 digits of its double expansion.
Json float_json(float v) {
    // NaN and the infinities become null, which JSON can carry.
    if (!std::isfinite(v)) return nullptr;
    char buf[32];
    // One byte is held back for the terminator strtod needs. to_chars on a float gives the
    // shortest digits that read back as that float, and strtod turns them into the nearest double.
    auto end = std::to_chars(buf, buf + sizeof buf - 1, v).ptr;
    *end = '\0';
    return std::strtod(buf, nullptr);
}

}  // namespace

PeakDto PeakDto::from(const quarn_core::PeakData& data) {
    // Bucket values are copied into BucketDto so that to_json writes them through float_json.
    PeakDto dto{data.sample_rate, data.channels, data.frames, {}};
    dto.buckets.reserve(data.buckets.size());
    for (const auto& p : data.buckets) dto.buckets.push_back(BucketDto{p.min, p.max});
    return dto;
}

void to_json(Json& j, const BucketDto& b) {
    j = Json::object();
    j["min"] = float_json(b.min);
    j["max"] = float_json(b.max);
}

void to_json(Json& j, const PeakDto& p) {
    j = Json::object();
    j["sampleRate"] = p.sample_rate;
    j["channels"] = p.channels;
    j["frames"] = p.frames;
    j["buckets"] = p.buckets;
}

void to_json(Json& j, const BackfillProgressDto& d) {
    const quarn_core::PeakBackfillProgress& p = d.progress;
    j = Json::object();
    j["computed"] = p.computed;
    j["skipped"] = p.skipped;
    j["errors"] = p.errors;
    j["offline"] = p.offline;
    j["lastError"] = p.last_error;
    j["missing"] = p.missing;
    // null when there is no current item.
    j["current"] = p.current ? Json(p.current->key()) : Json(nullptr);
    j["done"] = p.done;
    j["run"] = d.run;
    j["stopped"] = d.stopped;
}

}  // namespace corvane_desktop
