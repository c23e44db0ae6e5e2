// Offline renders of a time range of one audio file into a WAV file: decoded at the output
// rate, optionally folded to two channels or one, reversed, stretched and faded, then
// written through the WAV writer, with a broadcast-wave chunk when one is given.
//
// Every render writes a temporary file beside the destination and renames it over the
// destination only when the file is complete, so a cancel or a failure never harms a file
// that was already there, and a reader never sees a half-written one.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_audio/decode.hpp"
#include "quarn_audio/wav.hpp"

namespace quarn_audio::render {

using wav::BwfMetadata;

// The cancel flag a caller may share with a render; the render only reads it.
using CancelFlag = std::atomic<bool>;
// Called on the render's thread once per step of work (at entry, before each decoded range,
// each block folded down and each block stretched), right before the cancel flag is read: a
// caller can show that the work goes on, or set the flag at a known point.
using ProgressHook = std::function<void()>;

struct RenderFormat {
    std::uint32_t sample_rate = 48000;  // 0: the source's own rate (48000 when it has none)
    std::uint8_t sample_format = 1;     // wav codes: 0 i16, 1 i24, 2 i32, 3 f32
    std::uint8_t channel_mode = 0;      // 0 keep, 1 stereo, any other value mono
};

struct StretchSettings {
    float speed = 1.0f;
    float pitch = 1.0f;
    bool linked = true;  // varispeed; false: speed and pitch independent
};

struct RenderSummary {
    std::uint64_t frames = 0;
    double duration_sec = 0.0;
    std::uint32_t sample_rate = 0;
    std::uint32_t source_rate = 0;
    std::uint8_t channels = 0;
    std::uint8_t source_channels = 0;
};

class RenderError {
public:
    struct Io {
        std::error_code error;
    };
    struct Decode {
        decode::DecodeError error;
    };
    struct Other {
        std::string text;
    };
    struct InPointBeyondDuration {
        double in_sec;
        double duration_sec;
    };
    struct OutNotAfterIn {
        double out_sec;
        double in_sec;
    };
    struct EmptySelection {};
    struct NoAudio {};
    struct Cancelled {};
    using Variant = std::variant<Io, Decode, Other, InPointBeyondDuration, OutNotAfterIn, EmptySelection, NoAudio,
                                 Cancelled>;

    // Implicit from any one variant, so `std::unexpected(RenderError::NoAudio{})` converts.
    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    RenderError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    const Variant& variant() const { return v_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    // The text the user sees.
    std::string display() const;

private:
    Variant v_;
};

template <typename T>
using RenderResult = std::expected<T, RenderError>;

RenderResult<RenderSummary> render_selection(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, RenderFormat format,
                                             double in_sec, double out_sec, double fade_sec,
                                             const std::optional<BwfMetadata>& bext, const CancelFlag* cancel,
                                             StretchSettings stretch, bool reverse,
                                             const ProgressHook& progress = {});

// Linear fades of fade_frames frames at both ends (at most half the whole frames each);
// nothing changes when that is fewer than 2 frames.
void apply_fade(std::span<float> samples, std::uint8_t channels, std::uint64_t fade_frames);

// Replaces the samples by their stretched form.
RenderResult<void> apply_time_stretch(std::vector<float>& samples, std::uint8_t channels, std::uint32_t sample_rate,
                                      StretchSettings stretch, const CancelFlag* cancel,
                                      const ProgressHook& progress = {});

// Writes the file through a temporary file beside it, renamed over it when complete; on
// failure the temporary file is gone and whatever stood at `path` is unchanged.
std::expected<void, std::error_code> write_wav(const std::filesystem::path& path, RenderFormat format,
                                               std::uint8_t channels, std::span<const float> samples,
                                               const std::optional<BwfMetadata>& bext);

// Removes the file; every error, a missing file included, is ignored.
void cleanup(const std::filesystem::path& path);

// seconds × rate rounded half away from zero; negative and NaN give 0, overflow saturates.
std::uint64_t seconds_to_frames(double seconds, std::uint32_t rate);

// True when a ratio differs from 1 by more than 0.001 (NaN never does).
bool ratio_differs(float ratio);

}  // namespace quarn_audio::render
