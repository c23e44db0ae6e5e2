/*
 * Reads editing descriptions from JSON arguments and turns them into the audio engine's EditSpec.
 * A description may be an array, whose elements fill the fields by position in kSpecKeys order, or
 * an object keyed by those names. Both forms go through read_field, which converts one field by
 * its index. Curve points likewise accept [t, value] or an object with t and value. into_spec then
 * moves the checked fields into an EditSpec.
 */
#include "corvane_desktop/edit_spec_arg.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace corvane_desktop {

namespace {

template <typename T>
using Conv = std::expected<T, std::string>;
using Pair = std::pair<double, double>;

constexpr std::string_view kSpecName = "struct EditSpecDto";
constexpr std::string_view kPointName = "struct EditCurvePointDto";
constexpr std::size_t kSpecFields = 6;
// This order is both the positional order of the array form and the index read_field switches on,
// so reordering it changes both.
constexpr std::array<std::string_view, kSpecFields> kSpecKeys = {"cuts",        "speedCurve",   "pitchCurve",
                                                                 "volumeCurve", "crossfadeSec", "exportRange"};

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

// Exactly two numbers: [1, 2] gives {1, 2}, [1] or [1, 2, 3] fails with a length error, and a
// non-array fails with a type error.
Conv<Pair> number_pair(const Json& v) {
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_array()) return std::unexpected(args::invalid_type(v, expected));
    if (v.size() != 2) return std::unexpected(args::invalid_length(v.size(), expected));
    auto a = ArgTraits<double>::from_json(v[0]);
    if (!a) return std::unexpected(a.error());
    auto b = ArgTraits<double>::from_json(v[1]);
    if (!b) return std::unexpected(b.error());
    return Pair{*a, *b};
}

Conv<std::vector<EditCurvePointDto>> curve(const Json& v) {
    return args::sequence<EditCurvePointDto>(v, [](const Json& p) { return ArgTraits<EditCurvePointDto>::from_json(p); });
}

// Reads field `index` (in kSpecKeys order) of the description into `dto`.
Conv<void> read_field(EditSpecDto& dto, std::size_t index, const Json& v) {
    auto take = [](auto&& converted, auto& into) -> Conv<void> {
        if (!converted) return std::unexpected(converted.error());
        into = std::move(*converted);
        return {};
    };
    switch (index) {
        case 0: return take(args::sequence<Pair>(v, number_pair), dto.cuts);
        case 1: return take(curve(v), dto.speed_curve);
        case 2: return take(curve(v), dto.pitch_curve);
        case 3: return take(curve(v), dto.volume_curve);
        case 4: return take(ArgTraits<double>::from_json(v), dto.crossfade_sec);
        // Index 5, exportRange: null clears the optional range, and anything else must be a number
        // pair.
        default:
            if (v.is_null()) {
                dto.export_range.reset();
                return {};
            }
            return take(number_pair(v), dto.export_range);
    }
}

}  // namespace

Conv<EditCurvePointDto> ArgTraits<EditCurvePointDto>::from_json(const Json& v) {
    if (v.is_array()) {
        if (v.size() != 2)
            return std::unexpected(args::invalid_length(v.size(), "struct EditCurvePointDto with 2 elements"));
        auto t = ArgTraits<double>::from_json(v[0]);
        if (!t) return std::unexpected(t.error());
        // The value is read through F32AsGiven, while t is read as a plain double.
        auto value = ArgTraits<F32AsGiven>::from_json(v[1]);
        if (!value) return std::unexpected(value.error());
        return EditCurvePointDto{*t, value->value};
    }
    if (!v.is_object()) return std::unexpected(args::invalid_type(v, kPointName));
    std::optional<double> t;
    std::optional<double> value;
    // Members in their order, the first bad one deciding; a member given twice is refused.
    for (const auto& [name, member] : v.items()) {
        // Members other than t and value are passed over and ignored.
        if ((name == "t" && t) || (name == "value" && value)) return std::unexpected(duplicate_field(name));
        if (name == "t") {
            auto got = ArgTraits<double>::from_json(member);
            if (!got) return std::unexpected(got.error());
            t = *got;
        } else if (name == "value") {
            auto got = ArgTraits<F32AsGiven>::from_json(member);
            if (!got) return std::unexpected(got.error());
            value = got->value;
        }
    }
    // When both are missing, t is reported first.
    if (!t) return std::unexpected(missing_field("t"));
    if (!value) return std::unexpected(missing_field("value"));
    return EditCurvePointDto{*t, *value};
}

Conv<EditSpecDto> ArgTraits<EditSpecDto>::from_json(const Json& v) {
    EditSpecDto dto;
    if (v.is_array()) {
        // Takes up to six elements. A shorter array fills the leading fields and leaves the rest
        // at their defaults, so [[[0, 1]]] sets only cuts.
        if (v.size() > kSpecFields) return std::unexpected(args::invalid_length(v.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = read_field(dto, i, v[i]); !r) return std::unexpected(r.error());
        return dto;
    }
    if (!v.is_object()) return std::unexpected(args::invalid_type(v, kSpecName));
    std::array<bool, kSpecFields> seen{};
    // Unknown names are skipped and absent ones keep their defaults; unlike a curve point, no spec
    // field is required.
    for (const auto& [name, member] : v.items()) {
        for (std::size_t i = 0; i < kSpecFields; ++i) {
            if (name != kSpecKeys[i]) continue;
            if (seen[i]) return std::unexpected(duplicate_field(name));
            seen[i] = true;
            if (auto r = read_field(dto, i, member); !r) return std::unexpected(r.error());
        }
    }
    return dto;
}

// Consumes the DTO: cuts is moved out, and the curves are converted point by point. linked is set
// to true whatever the description held.
quarn_audio::edit::EditSpec EditSpecDto::into_spec() && {
    auto points = [](std::vector<EditCurvePointDto>& from) {
        std::vector<quarn_audio::edit::CurvePoint> out;
        out.reserve(from.size());
        for (const auto& p : from) out.push_back({p.t, p.value});
        return out;
    };
    quarn_audio::edit::EditSpec spec;
    spec.cuts = std::move(cuts);
    spec.speed_curve = points(speed_curve);
    spec.pitch_curve = points(pitch_curve);
    spec.volume_curve = points(volume_curve);
    spec.crossfade_sec = crossfade_sec;
    spec.export_range = export_range;
    spec.linked = true;
    return spec;
}

}  // namespace corvane_desktop
