// The end of a stretched sound: a steady sine run through a stretcher must keep its level
// up to its last frame instead of ending cut short or padded. Shared by the tests of the
// renders and of playback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>

#include "wav_bytes.hpp"

namespace stretch_tail {

struct Case {
    double secs;  // of input
    float speed;
    float pitch;
    std::size_t in_frames(std::uint32_t rate) const { return static_cast<std::size_t>(std::llround(secs * rate)); }
    // The frames a finished stream holds: round(input frames ÷ speed).
    std::size_t out_frames(std::uint32_t rate) const {
        return static_cast<std::size_t>(std::llround(static_cast<double>(in_frames(rate)) / speed));
    }
};

// From 10 ms to 5 s, among them the selections that used to end in silence (0.5 s at pitch
// 1.5, 0.1 s at speed 0.75 or at speed 1.25 with pitch 0.8, a 10 ms file).
inline constexpr Case kCases[] = {
    {0.01, 1.0f, 1.5f}, {0.1, 1.0f, 1.5f}, {0.1, 0.75f, 1.0f}, {0.1, 1.25f, 0.8f},
    {0.5, 1.0f, 1.5f},  {5.0, 0.5f, 1.0f}, {5.0, 2.0f, 2.0f},
};

// The sound is there (a 0.9-peak sine has an RMS of 0.64) and its last tenth keeps at least
// half the level of its middle: the processor blurs only the last few milliseconds of a
// sound that stops dead.
inline constexpr double kMinMiddleLevel = 0.3;
inline constexpr double kMinTailRatio = 0.5;

// 440 Hz at 0.9 peak.
inline float sine(std::size_t frame, std::uint32_t rate) {
    return 0.9f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(frame) / rate));
}

// A mono float WAV of the case's length of that sine.
inline std::string sine_wav(const Case& c, std::uint32_t rate) {
    return test_wav::float_wav(rate, 1, c.in_frames(rate), [rate](std::size_t i, unsigned) { return sine(i, rate); });
}

struct Levels {
    double middle;  // RMS of the middle fifth
    double tail;    // RMS of the last tenth
    bool ok() const { return middle >= kMinMiddleLevel && tail >= kMinTailRatio * middle; }
};

// The levels of the first channel of interleaved samples.
inline Levels levels(std::span<const float> samples, std::size_t channels) {
    const std::size_t frames = samples.size() / channels;
    auto rms = [&](std::size_t from, std::size_t to) {
        double sum = 0.0;
        for (std::size_t i = from; i < to; ++i) sum += double(samples[i * channels]) * samples[i * channels];
        return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
    };
    return {rms(frames * 4 / 10, frames * 6 / 10), rms(frames - frames / 10, frames)};
}

// Frames of exact silence that end interleaved samples. A sine never holds a run of them:
// they are what is left where a sound was cut off or padded out.
inline std::size_t silent_end(std::span<const float> samples, std::size_t channels) {
    std::size_t n = samples.size() / channels;
    while (n > 0) {
        const auto frame = samples.subspan((n - 1) * channels, channels);
        if (std::any_of(frame.begin(), frame.end(), [](float v) { return v != 0.0f; })) break;
        --n;
    }
    return samples.size() / channels - n;
}

// A mono stretched sine is whole: exactly `frames` long, its level kept to the end, and
// silent at its end for exactly `silent` frames (playback's fade-out ends on one; a render
// without a fade has none).
inline ::testing::AssertionResult whole(std::span<const float> mono, std::size_t frames, std::size_t silent) {
    const Levels level = levels(mono, 1);
    const std::size_t end = silent_end(mono, 1);
    if (mono.size() == frames && end == silent && level.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << mono.size() << " frames (" << frames << " expected), of which "
                                         << mono.size() - end << " heard and " << end << " silent at the end ("
                                         << silent << " expected); level of the middle " << level.middle
                                         << ", of the last tenth " << level.tail;
}

}  // namespace stretch_tail
