/*
 * Wraps a libsoxr converter that turns interleaved 32-bit float audio from one rate to another,
 * either at a fixed ratio (create) or at a ratio that can change later (create_variable, then
 * set_ratio). ratio_ is output frames per input frame, while libsoxr's I/O ratio is input per
 * output, so every call into it passes a reciprocal. process runs a whole stream and, once called
 * with last set, flushes and ignores further calls until reset; convert runs one bounded pass into
 * a caller's buffer, which output_frames_max sizes.
 */
#include "quarn_audio/resampler.hpp"

#include <algorithm>
#include <cmath>

#include <soxr.h>

namespace quarn_audio::resampler {

namespace {
// Passband up to 95 % of the lower Nyquist frequency: bright enough for effects libraries,
// with the transition band still above the audible range at 44.1 kHz and more.
constexpr double kPassbandEnd = 0.95;
}  // namespace

void Resampler::Deleter::operator()(soxr* s) const { soxr_delete(s); }

namespace {

// Both sides are interleaved float32 at high quality, with the passband raised to kPassbandEnd and
// a single worker thread; failures come back through err, so callers check both err and the
// handle.
soxr_t new_soxr(unsigned channels, double in_rate, double out_rate, unsigned long flags, soxr_error_t* err) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, flags);
    q.passband_end = kPassbandEnd;
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    return soxr_create(in_rate, out_rate, channels, err, &io, &q, &rt);
}

// NaN and infinity fail isfinite, so both are rejected along with zero and negatives.
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

std::expected<Resampler, std::string> Resampler::create(unsigned channels, double from_rate, double to_rate) {
    if (channels == 0) return std::unexpected(std::string("channel count is 0"));
    // The negated comparisons also reject NaN, because NaN > 0 is false.
    if (!(from_rate > 0.0) || !(to_rate > 0.0) || !std::isfinite(from_rate) || !std::isfinite(to_rate))
        return std::unexpected(std::string("sample rates must be finite and positive"));
    soxr_error_t err = nullptr;
    soxr_t s = new_soxr(channels, from_rate, to_rate, 0, &err);
    // A handle returned alongside an error is deleted here so it does not leak.
    if (err || !s) {
        if (s) soxr_delete(s);
        return std::unexpected(std::string(err ? err : "libsoxr could not be created"));
    }
    // Stored as output per input: 44100 to 48000 gives a ratio of about 1.088.
    return Resampler(std::unique_ptr<soxr, Deleter>(s), channels, to_rate / from_rate, false);
}

std::expected<Resampler, std::string> Resampler::create_variable(unsigned channels, double base_ratio) {
    if (channels == 0) return std::unexpected(std::string("channel count is 0"));
    // Checking the reciprocal also rejects a ratio so tiny that 1 / ratio overflows to infinity.
    if (!finite_positive(base_ratio) || !finite_positive(1.0 / base_ratio))
        return std::unexpected(std::string("ratio must be finite and positive"));
    // libsoxr's I/O ratio is input per output; a VR converter is created with the largest
    // one it will be asked for, which is where the ratio reaches its floor.
    soxr_error_t err = nullptr;
    soxr_t s = new_soxr(channels, kVariableRange / base_ratio, 1.0, SOXR_VR, &err);
    // SOXR_VR makes the ratio settable later; this sets the starting ratio to the base one.
    if (!err && s) err = soxr_set_io_ratio(s, 1.0 / base_ratio, 0);
    if (err || !s) {
        if (s) soxr_delete(s);
        return std::unexpected(std::string(err ? err : "libsoxr could not be created"));
    }
    return Resampler(std::unique_ptr<soxr, Deleter>(s), channels, base_ratio, true);
}

// Sizes the output of one convert pass of kInputBlock input frames, rounded up, with a margin.
std::size_t Resampler::output_frames_max() const {
    // A variable-rate pass may still be gliding from a higher ratio, and libsoxr may hand
    // out a little it held back from the pass before.
    if (variable_)
        return static_cast<std::size_t>(std::ceil(static_cast<double>(kInputBlock) * std::max(ratio_, glide_from_))) +
               256;
    return static_cast<std::size_t>(std::ceil(static_cast<double>(kInputBlock) * ratio_)) + 1;
}

// A fixed-rate converter never accepts a new ratio; the range is relative to base_ratio_, a factor
// of kVariableRange either side.
bool Resampler::in_range(double ratio) const {
    return variable_ && finite_positive(ratio) && ratio / base_ratio_ <= kVariableRange &&
           ratio / base_ratio_ >= 1.0 / kVariableRange;
}

std::expected<void, std::string> Resampler::set_ratio(double ratio, std::size_t slew_frames) {
    if (!in_range(ratio)) return std::unexpected(std::string("ratio out of range"));
    if (soxr_error_t err = soxr_set_io_ratio(soxr_.get(), 1.0 / ratio, slew_frames))
        return std::unexpected(std::string(err));
    // glide_from_ keeps the old ratio during a slew so output_frames_max leaves room for it; with
    // no slew the change is immediate and nothing is left to glide from.
    glide_from_ = slew_frames ? ratio_ : ratio;
    ratio_ = ratio;
    return {};
}

std::expected<std::pair<std::size_t, std::size_t>, std::string> Resampler::convert(std::span<const float> in,
                                                                                   std::span<float> out) {
    const std::size_t ch = channels_;
    std::size_t idone = 0, odone = 0;
    // Counts are in frames; a trailing partial frame in either span is ignored.
    soxr_error_t err =
        soxr_process(soxr_.get(), in.data(), in.size() / ch, &idone, out.data(), out.size() / ch, &odone);
    if (err) return std::unexpected(std::string(err));
    // After one pass the glide is taken as absorbed, so sizing uses the current ratio again.
    glide_from_ = ratio_;
    return std::pair{idone, odone};
}

std::expected<void, std::string> Resampler::process(std::span<const float> in, bool last, std::vector<float>& out) {
    if (flushed_) return {};
    const std::size_t ch = channels_;
    const std::size_t frames = in.size() / ch;
    std::size_t pos = 0;
    while (pos < frames) {
        const std::size_t left = frames - pos;
        // Room is the remaining input times the ratio, rounded up, plus 64 frames: 1000 frames at
        // ratio 1.5 give 1564.
        const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(left) * ratio_)) + 64;
        const std::size_t base = out.size();
        out.resize(base + room * ch);
        std::size_t idone = 0, odone = 0;
        soxr_error_t err = soxr_process(soxr_.get(), in.data() + pos * ch, left, &idone, out.data() + base, room, &odone);
        // Trimmed to what libsoxr wrote, so `out` holds only real samples, even when an error
        // follows.
        out.resize(base + odone * ch);
        if (err) return std::unexpected(std::string(err));
        pos += idone;
        if (idone == 0 && odone == 0) break;  // cannot happen with room to spare; never spin
    }
    if (last) {
        // Set before draining, so later calls return at once even if the drain fails.
        flushed_ = true;
        const std::size_t room = output_frames_max() + 64;
        for (;;) {
            const std::size_t base = out.size();
            out.resize(base + room * ch);
            std::size_t odone = 0;
            // Null input of zero length tells libsoxr the input has ended; the loop repeats until
            // a pass yields nothing.
            soxr_error_t err = soxr_process(soxr_.get(), nullptr, 0, nullptr, out.data() + base, room, &odone);
            out.resize(base + odone * ch);
            if (err) return std::unexpected(std::string(err));
            if (odone == 0) break;
        }
    }
    return {};
}

// Drops buffered samples and the flush state; a variable converter also goes back to its base
// ratio with no glide pending.
void Resampler::reset() {
    soxr_clear(soxr_.get());
    flushed_ = false;
    if (variable_) {
        soxr_set_io_ratio(soxr_.get(), 1.0 / base_ratio_, 0);
        ratio_ = glide_from_ = base_ratio_;
    }
}

}  // namespace quarn_audio::resampler
