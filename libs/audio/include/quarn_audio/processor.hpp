// The one interface through which playback and the renders change speed and pitch.
//
// Audio is interleaved 32-bit float, 1 to 8 channels. Speed is a ratio of playing speeds
// (2.0 halves the duration), pitch a frequency ratio (2.0 is an octave up); a value that is
// not finite or not above 0.001 counts as 1.0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_audio {

// The one test of a speed or pitch, on the value as given: not finite or not above 0.001
// counts as 1.0. It must come before any narrowing, since 0.001 as a float is a little
// above 0.001 and would pass for a 1000-fold stretch.
inline double sane_ratio(double value) { return std::isfinite(value) && value > 0.001 ? value : 1.0; }

// The same for a setting kept as a float; a value too large for a float counts as 1.0 too.
inline float sane_ratio_f32(double value) {
    const auto narrowed = static_cast<float>(sane_ratio(value));
    return std::isfinite(narrowed) ? narrowed : 1.0f;
}

class TimeStretcher {
public:
    virtual ~TimeStretcher() = default;

    // Takes every sample (never refused, never processed here); answers the whole frames.
    virtual std::size_t push(std::span<const float> samples) = 0;
    // Writes at most dest.size() / channels whole frames; fewer, down to 0, when what is
    // buffered cannot yield more. Answers the frames written.
    virtual std::size_t drain_output(std::span<float> dest) = 0;
    // Declares the end of the input; draining then hands out the rest. Once only.
    virtual void finish() = 0;
    // The output frames still to be handed out when `more_input` further frames are pushed at
    // the settings now in force and the input then ends: what follows the output so far.
    // Exact once the input has ended; a speed changed later changes it.
    virtual std::uint64_t frames_to_come(std::uint64_t more_input) const = 0;
    // Forgets input, output and the end; speed and pitch stay as set.
    virtual void reset() = 0;
    virtual void set_speed(float speed) = 0;
    virtual void set_pitch(float pitch) = 0;
    // Moves the whole ready output into `out` where the implementation keeps one that can
    // be handed over at once; answers the frames moved.
    virtual std::size_t take_tail_into(std::vector<float>& out) = 0;
};

}  // namespace quarn_audio
