// Sample-rate conversion of interleaved float audio on libsoxr.
//
// libsoxr removes its own filter delay: output frame k always lies at input time k / ratio,
// and the first call that has enough input already yields output aligned with the first
// input frame. So callers neither feed a pre-roll of silence nor drop leading output; the
// last call flushes the filter, after which the stream has produced round(frames × ratio)
// frames (give or take one, which callers settle themselves).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct soxr;

namespace quarn_audio::resampler {

class Resampler {
public:
    // Frames a stream gathers before it hands a block to the converter.
    static constexpr std::size_t kInputBlock = 1024;

    // ratio = to_rate / from_rate. Fails with libsoxr's message.
    static std::expected<Resampler, std::string> create(unsigned channels, double from_rate, double to_rate);

    std::size_t input_frames_next() const { return kInputBlock; }
    // The most output one block of kInputBlock frames can yield.
    std::size_t output_frames_max() const;
    double ratio() const { return ratio_; }
    unsigned channels() const { return channels_; }

    // Converts every whole frame of `in` and appends the output to `out`. With `last` the
    // converter is then flushed; it takes no further input until `reset`.
    std::expected<void, std::string> process(std::span<const float> in, bool last, std::vector<float>& out);
    // Forgets the history: ready for a fresh signal at the same ratio.
    void reset();

private:
    struct Deleter {
        void operator()(soxr* s) const;
    };
    Resampler(std::unique_ptr<soxr, Deleter> s, unsigned channels, double ratio)
        : soxr_(std::move(s)), channels_(channels), ratio_(ratio) {}

    std::unique_ptr<soxr, Deleter> soxr_;
    unsigned channels_ = 1;
    double ratio_ = 1.0;
    bool flushed_ = false;
};

}  // namespace quarn_audio::resampler
