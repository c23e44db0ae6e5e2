// The waveform editor's edit of one file rendered offline: the ranges left after the cuts
// are decoded one by one and joined by equal-power crossfades, an export range picks part
// of the result, and speed, pitch and volume curves along it run through a time stretcher
// in blocks of 1024 frames. The file is written like every render (render.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarn_audio/render.hpp"

namespace quarn_audio::edit {

// A point of a curve: a position on the edited timeline (0 its start, 1 its end) and a value,
// kept as given so that the speed and pitch limits are tested on it before any narrowing.
struct CurvePoint {
    double t = 0.0;
    double value = 1.0;
};

using Range = std::pair<double, double>;  // (start, end) in seconds

// The one output format of the commands' edited clips (into a folder, the preview, a send):
// 48 kHz, 24-bit integer, channels kept.
inline constexpr render::RenderFormat kEditedClipFormat{48000, 1, 0};

struct EditSpec {
    std::vector<Range> cuts;  // in the source, any order, may overlap
    std::vector<CurvePoint> speed_curve;
    std::vector<CurvePoint> pitch_curve;  // ignored when linked
    std::vector<CurvePoint> volume_curve;
    double crossfade_sec = 0.02;
    std::optional<Range> export_range;  // on the edited timeline
    bool linked = true;
};

// Cuts made valid (negatives and NaN to 0, ends limited to the duration, empty ones
// dropped), sorted by start and merged where they touch or overlap.
std::vector<Range> normalize_cuts(std::span<const Range> cuts, double duration);

// a followed by b, the last d frames of a and the first d of b overlapped by an equal-power
// crossfade; d = min(frames of a, frames of b, crossfade_frames).
std::vector<float> crossfade_concat(std::span<const float> a, std::span<const float> b, std::uint8_t channels,
                                    std::uint64_t crossfade_frames);
// The same, appending to `a` in place (a growing clip is not copied per join).
void crossfade_append(std::vector<float>& a, std::span<const float> b, std::uint8_t channels,
                      std::uint64_t crossfade_frames);

// The curve's value at x (limited to 0 … 1), linear between points; 1.0 without points.
double curve_value(std::span<const CurvePoint> points, double x);

// True when every point is within 0.001 of 1 (an empty curve is).
bool curve_is_unity(std::span<const CurvePoint> points);

// Renders the edit of `source` into `destination`. The format's channel mode is ignored:
// the result keeps the decoded channels.
render::RenderResult<render::RenderSummary> render_edited(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          const EditSpec& spec, render::RenderFormat format,
                                                          const std::optional<render::BwfMetadata>& bext,
                                                          const render::CancelFlag* cancel,
                                                          const render::ProgressHook& progress = {});

}  // namespace quarn_audio::edit
