/*
 * Renders an edited copy of an audio file. Cut ranges are normalised and turned into the ranges
 * that are kept. Each kept range is decoded and joined to the previous one with an equal-power
 * crossfade. An optional export window then trims the result. Speed, pitch and volume curves drive
 * a time stretcher before the samples are written as WAV. Curves are point lists over a 0..1
 * position, read by linear interpolation. Cancellation is checked before the probe, before each
 * range decode and inside the stretcher run.
 */
#include "quarn_audio/edit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "quarn_audio/metadata.hpp"
#include "quarn_audio/render_texts.hpp"
#include "quarn_audio/stretcher.hpp"
#include "render_stretch.hpp"

namespace quarn_audio::edit {

namespace {

using render::RenderError;

// NaN and negatives become 0; positive infinity passes through and is later capped by the
// duration.
double non_negative(double v) { return std::isnan(v) || v < 0.0 ? 0.0 : v; }

}  // namespace

// Clamps cuts to [0, duration], drops empty or reversed ones, sorts them by start, and merges
// ranges that overlap or touch. Example with duration 10 and cuts (8,12), (1,3), (2,5): (8,12)
// becomes (8,10); after sorting, (1,3) and (2,5) merge into (1,5); the result is (1,5), (8,10).
std::vector<Range> normalize_cuts(std::span<const Range> cuts, double duration) {
    std::vector<Range> valid;
    valid.reserve(cuts.size());
    for (auto [start, end] : cuts) {
        start = non_negative(start);
        end = non_negative(end);
        // Checked before clamping, so a range reversed in the input is dropped; a cut that starts
        // past the duration fails the next check instead.
        if (!(end > start)) continue;
        end = std::min(end, duration);
        if (!(start < end)) continue;
        valid.emplace_back(start, end);
    }
    std::stable_sort(valid.begin(), valid.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> merged;
    for (const auto& cut : valid) {
        // Uses <=, so a cut starting exactly where the previous one ends is merged into it.
        if (!merged.empty() && cut.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, cut.second);
        else
            merged.push_back(cut);
    }
    return merged;
}

// Blends the last d frames of a with the first d frames of b, where d is the smallest of a's
// frames, b's frames and crossfade_frames, then appends the rest of b. Example: a has 100 frames,
// b has 50, crossfade is 10; the result has 140 frames.
void crossfade_append(std::vector<float>& a, std::span<const float> b, std::uint8_t channels,
                      std::uint64_t crossfade_frames) {
    if (b.empty()) return;
    if (a.empty()) {
        a.assign(b.begin(), b.end());
        return;
    }
    // Zero channels are treated as one, so the frame arithmetic never divides by zero.
    const std::size_t c = channels ? channels : 1;
    const std::size_t a_frames = a.size() / c;
    const auto d = static_cast<std::size_t>(
        std::min<std::uint64_t>({a_frames, b.size() / c, crossfade_frames}));
    const std::size_t base = (a_frames - d) * c;
    for (std::size_t t = 0; t < d; ++t) {
        // (t+1)/(d+1) keeps both gains away from exactly 0 and 1. Because cos² + sin² = 1, power
        // stays constant; for d = 1, theta is pi/4 and both gains are about 0.707.
        const double theta = static_cast<double>(t + 1) / static_cast<double>(d + 1) * (std::numbers::pi / 2.0);
        const auto g_out = static_cast<float>(std::cos(theta));
        const auto g_in = static_cast<float>(std::sin(theta));
        float* dst = a.data() + base + t * c;
        const float* src = b.data() + t * c;
        for (std::size_t k = 0; k < c; ++k) dst[k] = dst[k] * g_out + src[k] * g_in;
    }
    a.insert(a.end(), b.begin() + static_cast<std::ptrdiff_t>(d * c), b.end());
}

// Same blend as crossfade_append, applied to a copy of a so the inputs stay untouched.
std::vector<float> crossfade_concat(std::span<const float> a, std::span<const float> b, std::uint8_t channels,
                                    std::uint64_t crossfade_frames) {
    std::vector<float> out;
    out.reserve(a.size() + b.size());
    out.assign(a.begin(), a.end());
    crossfade_append(out, b, channels, crossfade_frames);
    return out;
}

// An empty curve is unity, and a single point is constant. x is clamped to [0,1], held flat
// outside the first and last t, and interpolated between the first pair in order that brackets it.
// Example: points (0,1), (1,2) at x = 0.25 give 1.25.
double curve_value(std::span<const CurvePoint> points, double x) {
    if (points.empty()) return 1.0;
    if (points.size() == 1) return points.front().value;
    x = std::clamp(x, 0.0, 1.0);
    if (x <= points.front().t) return points.front().value;
    if (x >= points.back().t) return points.back().value;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const CurvePoint& p = points[i];
        const CurvePoint& q = points[i + 1];
        if (p.t <= x && x <= q.t) {
            // Two points at the same t give f = 0, which takes the left value and avoids dividing
            // by zero.
            const double f = std::fabs(q.t - p.t) < 1e-12 ? 0.0 : (x - p.t) / (q.t - p.t);
            return p.value + (q.value - p.value) * f;
        }
    }
    // Reached only when no adjacent pair brackets x, which happens if the points are not in
    // ascending t.
    return 1.0;
}

// True for an empty curve, or when every value is within 0.001 of 1.
bool curve_is_unity(std::span<const CurvePoint> points) {
    return std::all_of(points.begin(), points.end(),
                       [](const CurvePoint& p) { return std::fabs(p.value - 1.0) < 0.001; });
}

render::RenderResult<render::RenderSummary> render_edited(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          const EditSpec& spec, render::RenderFormat format,
                                                          const std::optional<render::BwfMetadata>& bext,
                                                          const render::CancelFlag* cancel,
                                                          const render::ProgressHook& progress) {
    using render::detail::cancelled;
    if (cancelled(cancel, progress)) return std::unexpected(RenderError::Cancelled{});
    auto props = metadata::AudioFileProbe{}.probe(source);
    if (!props) return std::unexpected(RenderError::Other{props.error().display()});
    // The duration must be finite, because cuts are clamped to it and the last kept range ends at
    // it.
    if (!props->duration_sec || !std::isfinite(*props->duration_sec))
        return std::unexpected(RenderError::Other{std::string(texts::UNKNOWN_DURATION)});
    const double duration = *props->duration_sec;

    std::vector<Range> kept;
    double cursor = 0.0;
    // Kept ranges are the gaps between cuts. Example: duration 10 with cuts (1,5), (8,10) keeps
    // (0,1) and (5,8); the cursor ends at 10, so no tail range is added.
    for (const auto& [start, end] : normalize_cuts(spec.cuts, duration)) {
        if (start > cursor) kept.emplace_back(cursor, start);
        cursor = std::max(cursor, end);
    }
    if (duration > cursor) kept.emplace_back(cursor, duration);
    // Everything was cut.
    if (kept.empty()) return std::unexpected(RenderError::EmptySelection{});

    // A sample rate of 0 means the source's rate, or 48000 when the probe reports none.
    if (format.sample_rate == 0) format.sample_rate = props->sample_rate.value_or(48000);
    const std::uint32_t rate = format.sample_rate;
    // A negative crossfade becomes 0 frames, so ranges are simply butted together.
    const std::uint64_t crossfade_frames = render::seconds_to_frames(std::max(spec.crossfade_sec, 0.0), rate);

    std::vector<float> clip;
    std::uint8_t channels = 0;
    std::uint32_t source_rate = 0;
    for (const auto& [start, end] : kept) {
        if (cancelled(cancel, progress)) return std::unexpected(RenderError::Cancelled{});
        auto range = decode::decode_file_to_clip_inner(source, rate, true, start, end - start);
        if (!range) return std::unexpected(RenderError::Decode{range.error()});
        const std::size_t rc = range->channels ? range->channels : 1;
        // Ranges shorter than one frame are skipped.
        if (range->samples.size() < rc) continue;
        // The first non-empty range fixes the channel count and source rate for the whole render;
        // later ranges are interleaved using that count.
        if (channels == 0) {
            channels = range->channels;
            source_rate = range->source_rate;
            clip = std::move(range->samples);
        } else {
            crossfade_append(clip, range->samples, channels, crossfade_frames);
        }
    }
    if (clip.empty()) return std::unexpected(RenderError::NoAudio{});

    const std::size_t c = channels ? channels : 1;
    const std::size_t total = clip.size() / c;
    std::size_t curve_offset = 0;
    // The window is in seconds of the joined clip. If it does not overlap the clip, it is ignored
    // and the whole clip is kept. curve_offset keeps curve positions measured against the full
    // joined length.
    if (spec.export_range) {
        const auto [s, e] = *spec.export_range;
        const std::uint64_t first = render::seconds_to_frames(std::max(s, 0.0), rate);
        const std::uint64_t last = render::seconds_to_frames(std::max(e, s), rate);
        if (first < total && last > first) {
            const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(last, total));
            clip.resize(end * c);
            clip.erase(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(first * c));
            curve_offset = static_cast<std::size_t>(first);
        }
    }

    // Pitch is ignored when linked; with every curve at unity, the stretcher is skipped entirely.
    const bool unity = curve_is_unity(spec.speed_curve) && (spec.linked || curve_is_unity(spec.pitch_curve)) &&
                       curve_is_unity(spec.volume_curve);
    if (!unity && clip.size() >= c) {
        auto made = stretcher::make_stretcher(spec.linked, rate, channels);
        if (!made) return std::unexpected(RenderError::Other{made.error()});
        TimeStretcher& s = **made;
        // position counts frames within the trimmed clip, and x measures it against the full
        // joined length. The returned speed feeds the expected-length sum in run_stretcher.
        auto before_push = [&](std::size_t position, std::span<float> staged) {
            const double x = static_cast<double>(curve_offset + position) / static_cast<double>(total);
            // The stretcher and the expected length take the same speed.
            const float speed = sane_ratio_f32(curve_value(spec.speed_curve, x));
            const float pitch = sane_ratio_f32(curve_value(spec.pitch_curve, x));
            const double g = curve_value(spec.volume_curve, x);
            // Volume is clamped to 0..8, and NaN mutes.
            const float gain = std::isnan(g) ? 0.0f : static_cast<float>(std::clamp(g, 0.0, 8.0));
            s.set_speed(speed);
            if (!spec.linked) s.set_pitch(pitch);
            if (std::fabs(gain - 1.0f) > 0.000001f)
                for (float& v : staged) v *= gain;
            return speed;
        };
        auto expected = render::detail::run_stretcher(s, clip, c, cancel, progress, before_push);
        if (!expected) return std::unexpected(expected.error());
        // The output is trimmed to the rounded expected length, never padded.
        const double target = std::max(std::round(*expected), 0.0);
        if (static_cast<double>(clip.size() / c) > target) clip.resize(static_cast<std::size_t>(target) * c);
    }

    if (auto w = render::write_wav(destination, format, channels, clip, bext); !w)
        return std::unexpected(RenderError::Io{w.error()});
    render::RenderSummary summary;
    summary.frames = clip.size() / c;
    summary.duration_sec = static_cast<double>(summary.frames) / rate;
    summary.sample_rate = rate;
    summary.source_rate = source_rate;
    summary.channels = channels;
    // No channel conversion happens, so the source and output channel counts are the same.
    summary.source_channels = channels;
    return summary;
}

}  // namespace quarn_audio::edit
