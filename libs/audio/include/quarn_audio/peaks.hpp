// Computing a file's waveform peaks: one sequential decode of the whole file, every decoded
// buffer folded into the buckets as it comes, so memory stays at one buffer plus the pairs.
#pragma once

#include <cstddef>
#include <filesystem>

#include "quarn_core/peaks.hpp"

namespace quarn_audio::peaks {

// Aims at `target_buckets` buckets per channel when the container states the frame count
// (between the target and twice it, or one bucket per frame for a shorter file); otherwise
// one bucket per 10 ms. A packet that fails to decode is passed over; a file in which
// nothing decodes gives empty peaks, not an error.
quarn_core::Result<quarn_core::PeakData> compute_peaks(const std::filesystem::path& path, std::size_t target_buckets);

class DecoderPeakComputer final : public quarn_core::PeakComputer {
public:
    explicit DecoderPeakComputer(std::size_t target_buckets = 1000) : target_buckets_(target_buckets) {}
    quarn_core::Result<quarn_core::PeakData> compute(const std::filesystem::path& path) const override {
        return compute_peaks(path, target_buckets_);
    }

private:
    std::size_t target_buckets_;
};

}  // namespace quarn_audio::peaks
