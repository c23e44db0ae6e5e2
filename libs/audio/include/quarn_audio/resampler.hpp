// Sample-rate conversion of interleaved float audio on libsoxr.
//
// libsoxr removes its own filter delay: output frame k always lies at input time k / ratio,
// and the first call that has enough input already yields output aligned with the first
// input frame. So callers neither feed a pre-roll of silence nor drop leading output; the
// last call flushes the filter, after which the stream has produced round(frames × ratio)
// frames (give or take one, which callers settle themselves).
//
// A variable-rate converter (libsoxr's VR engine, for varispeed) is built around a base
// ratio and may then glide anywhere within base ÷ 8 … base × 8 without being rebuilt. Its
// output is aligned with its input too, so it reports no delay to skip.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct soxr;

namespace quarn_audio::resampler {

class Resampler {
public:
    // Frames a stream gathers before it hands a block to the converter.
    static constexpr std::size_t kInputBlock = 1024;

    // How far a variable-rate converter's ratio may move from its base either way.
    static constexpr double kVariableRange = 8.0;

    // ratio = to_rate / from_rate. Fails with libsoxr's message.
    static std::expected<Resampler, std::string> create(unsigned channels, double from_rate, double to_rate);
    // A variable-rate converter starting at base_ratio (output frames per input frame).
    static std::expected<Resampler, std::string> create_variable(unsigned channels, double base_ratio);

    std::size_t input_frames_next() const { return kInputBlock; }
    // The most output one block of kInputBlock frames can yield.
    std::size_t output_frames_max() const;
    double ratio() const { return ratio_; }
    double base_ratio() const { return base_ratio_; }
    bool variable() const { return variable_; }
    unsigned channels() const { return channels_; }
    // Output frames the converter holds back before its output lines up with its input.
    std::size_t delay_frames() const { return 0; }
    // Whether a variable-rate converter can reach `ratio` without a rebuild.
    bool in_range(double ratio) const;

    // Converts every whole frame of `in` and appends the output to `out`. With `last` the
    // converter is then flushed; it takes no further input until `reset`.
    std::expected<void, std::string> process(std::span<const float> in, bool last, std::vector<float>& out);
    // Forgets the history: ready for a fresh signal at the same ratio (a variable-rate
    // converter returns to its base ratio).
    void reset();

    // Variable-rate only. Moves to `ratio` (within range) by a linear glide over the next
    // `slew_frames` output frames; 0 changes it at once.
    std::expected<void, std::string> set_ratio(double ratio, std::size_t slew_frames);
    // Variable-rate only. Converts what `out` has room for, never flushing. Answers the
    // input frames consumed and the output frames written.
    std::expected<std::pair<std::size_t, std::size_t>, std::string> convert(std::span<const float> in,
                                                                            std::span<float> out);

private:
    struct Deleter {
        void operator()(soxr* s) const;
    };
    Resampler(std::unique_ptr<soxr, Deleter> s, unsigned channels, double ratio, bool variable)
        : soxr_(std::move(s)),
          channels_(channels),
          ratio_(ratio),
          base_ratio_(ratio),
          glide_from_(ratio),
          variable_(variable) {}

    std::unique_ptr<soxr, Deleter> soxr_;
    unsigned channels_ = 1;
    double ratio_ = 1.0;
    double base_ratio_ = 1.0;
    double glide_from_ = 1.0;  // the ratio a glide in progress started from
    bool variable_ = false;
    bool flushed_ = false;
};

}  // namespace quarn_audio::resampler
