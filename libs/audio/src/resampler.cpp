#include "quarn_audio/resampler.hpp"

#include <cmath>

#include <soxr.h>

namespace quarn_audio::resampler {

namespace {
// Passband up to 95 % of the lower Nyquist frequency: bright enough for effects libraries,
// with the transition band still above the audible range at 44.1 kHz and more.
constexpr double kPassbandEnd = 0.95;
}  // namespace

void Resampler::Deleter::operator()(soxr* s) const { soxr_delete(s); }

std::expected<Resampler, std::string> Resampler::create(unsigned channels, double from_rate, double to_rate) {
    if (channels == 0) return std::unexpected(std::string("channel count is 0"));
    if (!(from_rate > 0.0) || !(to_rate > 0.0) || !std::isfinite(from_rate) || !std::isfinite(to_rate))
        return std::unexpected(std::string("sample rates must be finite and positive"));
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    q.passband_end = kPassbandEnd;
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_t s = soxr_create(from_rate, to_rate, channels, &err, &io, &q, &rt);
    if (err || !s) {
        if (s) soxr_delete(s);
        return std::unexpected(std::string(err ? err : "libsoxr could not be created"));
    }
    return Resampler(std::unique_ptr<soxr, Deleter>(s), channels, to_rate / from_rate);
}

std::size_t Resampler::output_frames_max() const {
    return static_cast<std::size_t>(std::ceil(static_cast<double>(kInputBlock) * ratio_)) + 1;
}

std::expected<void, std::string> Resampler::process(std::span<const float> in, bool last, std::vector<float>& out) {
    if (flushed_) return {};
    const std::size_t ch = channels_;
    const std::size_t frames = in.size() / ch;
    std::size_t pos = 0;
    while (pos < frames) {
        const std::size_t left = frames - pos;
        const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(left) * ratio_)) + 64;
        const std::size_t base = out.size();
        out.resize(base + room * ch);
        std::size_t idone = 0, odone = 0;
        soxr_error_t err = soxr_process(soxr_.get(), in.data() + pos * ch, left, &idone, out.data() + base, room, &odone);
        out.resize(base + odone * ch);
        if (err) return std::unexpected(std::string(err));
        pos += idone;
        if (idone == 0 && odone == 0) break;  // cannot happen with room to spare; never spin
    }
    if (last) {
        flushed_ = true;
        const std::size_t room = output_frames_max() + 64;
        for (;;) {
            const std::size_t base = out.size();
            out.resize(base + room * ch);
            std::size_t odone = 0;
            soxr_error_t err = soxr_process(soxr_.get(), nullptr, 0, nullptr, out.data() + base, room, &odone);
            out.resize(base + odone * ch);
            if (err) return std::unexpected(std::string(err));
            if (odone == 0) break;
        }
    }
    return {};
}

void Resampler::reset() {
    soxr_clear(soxr_.get());
    flushed_ = false;
}

}  // namespace quarn_audio::resampler
