// The waveform editor's edit description as a command argument, and its conversion into the
// renderer's EditSpec.
//
// EditSpecDto is an object with the camelCase keys cuts, speedCurve, pitchCurve,
// volumeCurve, crossfadeSec (0.02 when absent) and exportRange (null or absent: none), every
// key optional, unknown keys ignored; or an array of at most six elements in that order. A
// curve point is {"t": number, "value": number} or [t, value]; cuts and the export range are
// [start, end] pairs.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "corvane_desktop/command_args.hpp"
#include "quarn_audio/edit.hpp"

namespace corvane_desktop {

struct EditCurvePointDto {
    double t = 0.0;
    double value = 1.0;  // as given: the speed and pitch limits are tested on it unnarrowed
};

struct EditSpecDto {
    std::vector<std::pair<double, double>> cuts;
    std::vector<EditCurvePointDto> speed_curve;
    std::vector<EditCurvePointDto> pitch_curve;
    std::vector<EditCurvePointDto> volume_curve;
    double crossfade_sec = 0.02;
    std::optional<std::pair<double, double>> export_range;

    // The fields unchanged, with `linked` true; callers set `linked` afterwards.
    quarn_audio::edit::EditSpec into_spec() &&;
};

template <>
struct ArgTraits<EditCurvePointDto> {
    static std::expected<EditCurvePointDto, std::string> from_json(const Json& value);
};

template <>
struct ArgTraits<EditSpecDto> {
    static std::expected<EditSpecDto, std::string> from_json(const Json& value);
};

}  // namespace corvane_desktop
