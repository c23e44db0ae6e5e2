// A file's peaks and the backfill's progress as the front end receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/peaks.hpp"
#include "quarn_core/peaks_backfill.hpp"

namespace corvane_desktop {

// {"min", "max"}; a value that is not finite is written as null.
struct BucketDto {
    float min = 0.0f;
    float max = 0.0f;
};

// {"sampleRate", "channels", "frames", "buckets"}: the pairs interleaved by channel.
struct PeakDto {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t frames = 0;
    std::vector<BucketDto> buckets;

    static PeakDto from(const quarn_core::PeakData& data);
};

// The counters of the running backfill, with the run counter and the stopped flag.
struct BackfillProgressDto {
    quarn_core::PeakBackfillProgress progress;  // `current` is written as its key text
    std::uint64_t run = 0;
    bool stopped = false;
};

void to_json(nlohmann::ordered_json& j, const BucketDto& b);
void to_json(nlohmann::ordered_json& j, const PeakDto& p);
void to_json(nlohmann::ordered_json& j, const BackfillProgressDto& p);

}  // namespace corvane_desktop
