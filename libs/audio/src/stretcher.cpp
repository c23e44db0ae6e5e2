#include "quarn_audio/stretcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <rubberband/RubberBandStretcher.h>

#include "quarn_audio/playback_texts.hpp"

namespace quarn_audio::stretcher {

namespace {

std::uint8_t clamp_channels(std::uint8_t channels) {
    return std::clamp<std::uint8_t>(channels, 1, static_cast<std::uint8_t>(channels::kMaxChannels));
}

std::uint64_t ceil_saturating(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::ceil(x));
}

// Drops the first `frames` frames of `buf` once they make up more than half of it, so a
// buffer read from the front stays short without moving memory on every read.
void compact(std::vector<float>& buf, std::size_t& pos_frames, std::size_t channels) {
    const std::size_t used = pos_frames * channels;
    if (used == buf.size()) {
        buf.clear();
        pos_frames = 0;
    } else if (used > buf.size() / 2) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
        pos_frames = 0;
    }
}

// Copies up to `want` frames from `src` (from frame `pos`) to the front of `dest`.
std::size_t hand_out(const std::vector<float>& src, std::size_t& pos, std::span<float> dest, std::size_t want,
                     std::size_t channels) {
    const std::size_t left = src.size() / channels - pos;
    const std::size_t n = std::min(want, left);
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(pos * channels), n * channels, dest.begin());
    pos += n;
    return n;
}

// What follows the output handed out so far once `finish` has settled the stream at `total`
// frames (cutting a surplus, making up a shortfall).
std::uint64_t left_of(std::uint64_t total, std::uint64_t produced, std::size_t ready_left) {
    const std::uint64_t handed = produced - ready_left;
    return total > handed ? total - handed : 0;
}

}  // namespace

// ---- ResamplingStretcher ----

ResamplingStretcher::ResamplingStretcher(resampler::Resampler conv, std::uint8_t channels)
    : conv_(std::move(conv)), startup_skip_(conv_.delay_frames()), channels_(channels) {}

std::expected<std::unique_ptr<ResamplingStretcher>, std::string> ResamplingStretcher::create(std::uint32_t,
                                                                                           std::uint8_t channels) {
    const std::uint8_t ch = clamp_channels(channels);
    auto conv = resampler::Resampler::create_variable(ch, 1.0);
    if (!conv) return std::unexpected(fmt::format(texts::RESAMPLER_BUILD_FAILED, conv.error()));
    return std::unique_ptr<ResamplingStretcher>(new ResamplingStretcher(std::move(*conv), ch));
}

void ResamplingStretcher::set_speed_ratio(double speed) {
    const double s = sane_ratio(speed);
    if (std::abs(s - speed_) < 1e-9) return;
    speed_ = s;
    const double ratio = 1.0 / s;
    if (conv_.in_range(ratio)) {
        // Glide over the output of the next pass; before the stream has begun there is
        // nothing to glide from, and a glide would shift the whole stream.
        const auto slew =
            frames_pushed_ == 0 ? 0 : static_cast<std::size_t>(std::ceil(static_cast<double>(kChunk) * ratio));
        if (conv_.set_ratio(ratio, slew)) conv_speed_ = s;
        return;
    }
    auto rebuilt = resampler::Resampler::create_variable(channels_, ratio);
    if (!rebuilt) return;  // the old converter keeps its ratio
    conv_ = std::move(*rebuilt);
    conv_speed_ = s;
    if (startup_skip_ != 0) startup_skip_ = conv_.delay_frames();
}

std::size_t ResamplingStretcher::ready_frames_left() const { return ready_.size() / channels_ - read_pos_; }

bool ResamplingStretcher::pump() {
    const std::size_t ch = channels_;
    if (pending_.size() / ch < kChunk) return false;
    const std::size_t room = std::max<std::size_t>(conv_.output_frames_max(), 1) * ch;
    if (area_.size() < room) area_.resize(room);
    auto done = conv_.convert(std::span<const float>(pending_.data(), kChunk * ch), std::span<float>(area_.data(), room));
    const std::size_t consumed = done ? done->first : kChunk;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed * ch));
    if (!done || done->second == 0) return false;
    const std::size_t produced = done->second;
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(produced, startup_skip_));
    startup_skip_ -= skip;
    ready_.insert(ready_.end(), area_.begin() + static_cast<std::ptrdiff_t>(skip * ch),
                  area_.begin() + static_cast<std::ptrdiff_t>(produced * ch));
    frames_produced_ += produced - skip;
    return true;
}

std::size_t ResamplingStretcher::push(std::span<const float> samples) {
    const std::size_t frames = samples.size() / channels_;
    frames_pushed_ += frames;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return frames;
}

std::size_t ResamplingStretcher::drain_output(std::span<float> dest) {
    const std::size_t ch = channels_;
    const std::size_t want = dest.size() / ch;
    std::size_t written = 0;
    while (written < want) {
        if (ready_frames_left() == 0) {
            if (!pump()) break;
            continue;
        }
        written += hand_out(ready_, read_pos_, dest.subspan(written * ch), want - written, ch);
        if (read_pos_ * ch == ready_.size()) {
            ready_.clear();
            read_pos_ = 0;
        }
    }
    return written;
}

void ResamplingStretcher::pad_pending_to(std::size_t frames) {
    if (pending_.size() < frames * channels_) pending_.resize(frames * channels_, 0.0f);
}

void ResamplingStretcher::finish() {
    if (finished_) return;
    finished_ = true;
    while (pump()) {
    }
    const std::uint64_t expected = ceil_saturating(static_cast<double>(frames_pushed_) / conv_speed_);
    if (pending_.size() >= channels_) {
        // The last real frames, completed with silence to one pass.
        pad_pending_to(kChunk);
        pump();
    }
    // The converter's tail: silence through it until the total is reached.
    for (int passes = 0; frames_produced_ < expected && passes < 8192; ++passes) {
        pad_pending_to(kChunk);
        const std::uint64_t before = frames_produced_;
        pump();
        if (frames_produced_ == before) break;
    }
    if (frames_produced_ > expected) {
        const std::uint64_t surplus = frames_produced_ - expected;
        if (ready_frames_left() >= surplus) {
            ready_.resize(ready_.size() - static_cast<std::size_t>(surplus) * channels_);
            frames_produced_ = expected;
        }
    }
    pending_.clear();
}

std::uint64_t ResamplingStretcher::frames_to_come(std::uint64_t more_input) const {
    if (finished_) return ready_frames_left();
    const std::uint64_t total = ceil_saturating(static_cast<double>(frames_pushed_ + more_input) / conv_speed_);
    return left_of(total, frames_produced_, ready_frames_left());
}

void ResamplingStretcher::reset() {
    pending_.clear();
    ready_.clear();
    read_pos_ = 0;
    frames_pushed_ = 0;
    frames_produced_ = 0;
    finished_ = false;
    conv_.reset();
    conv_speed_ = 1.0 / conv_.base_ratio();
    if (conv_.in_range(1.0 / speed_) && conv_.set_ratio(1.0 / speed_, 0)) conv_speed_ = speed_;
    startup_skip_ = conv_.delay_frames();
}

std::size_t ResamplingStretcher::take_tail_into(std::vector<float>& out) {
    const std::size_t n = ready_frames_left();
    if (n == 0) return 0;
    out.insert(out.end(), ready_.begin() + static_cast<std::ptrdiff_t>(read_pos_ * channels_), ready_.end());
    ready_.clear();
    read_pos_ = 0;
    return n;
}

// ---- SpectralStretcher ----

namespace {

// The pitch method that keeps the input's timing whatever the pitch: with the faster one the
// engine resamples ahead of the stretch when transposing up, which shifts its output against
// the start delay it reports and loses the end of the signal (a short sound vanishes).
constexpr RubberBand::RubberBandStretcher::Options kSpectralOptions =
    RubberBand::RubberBandStretcher::OptionProcessRealTime | RubberBand::RubberBandStretcher::OptionEngineFiner |
    RubberBand::RubberBandStretcher::OptionPitchHighConsistency;

}  // namespace

SpectralStretcher::SpectralStretcher(std::uint32_t sample_rate, std::uint8_t channels)
    : channels_(clamp_channels(channels == 0 ? 1 : channels)) {
    processor_ = std::make_unique<RubberBand::RubberBandStretcher>(sample_rate == 0 ? 1 : sample_rate, channels_,
                                                                   kSpectralOptions, 1.0, 1.0);
    processor_->setMaxProcessSize(kChunk);
    in_planes_.assign(channels_, std::vector<float>(kChunk, 0.0f));
    out_planes_.assign(channels_, std::vector<float>(kChunk, 0.0f));
    for (std::size_t c = 0; c < channels_; ++c) {
        in_ptrs_.push_back(in_planes_[c].data());
        out_ptrs_.push_back(out_planes_[c].data());
    }
}

SpectralStretcher::~SpectralStretcher() = default;

void SpectralStretcher::set_speed(float speed) {
    const double s = sane_ratio(speed);
    if (s == speed_) return;
    speed_ = s;
    processor_->setTimeRatio(1.0 / s);
}

void SpectralStretcher::set_pitch(float pitch) {
    const float p = sane_ratio_f32(pitch);
    if (std::abs(p - pitch_) < 1.1920929e-7f) return;
    pitch_ = p;
    processor_->setPitchScale(p);
}

std::size_t SpectralStretcher::pending_frames() const { return pending_.size() / channels_ - pending_pos_; }

std::size_t SpectralStretcher::ready_frames_left() const { return ready_.size() / channels_ - read_pos_; }

std::size_t SpectralStretcher::push(std::span<const float> samples) {
    compact(pending_, pending_pos_, channels_);
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return samples.size() / channels_;
}

void SpectralStretcher::prime() {
    // The processor wants this much silence ahead of the signal; its output then lines up
    // with the input once the start delay is dropped. Both depend on the ratios now set.
    std::size_t pad = processor_->getPreferredStartPad();
    for (auto& plane : in_planes_) std::fill(plane.begin(), plane.end(), 0.0f);
    while (pad > 0) {
        const std::size_t n = std::min(pad, kChunk);
        processor_->process(in_ptrs_.data(), n, false);
        pad -= n;
    }
    delay_left_ = processor_->getStartDelay();
    primed_ = true;
}

void SpectralStretcher::collect() {
    const std::size_t ch = channels_;
    for (;;) {
        const int avail = processor_->available();
        if (avail <= 0) return;
        const std::size_t got = processor_->retrieve(out_ptrs_.data(), std::min<std::size_t>(avail, kChunk));
        if (got == 0) return;
        const std::size_t skip = std::min(got, delay_left_);
        delay_left_ -= skip;
        const std::size_t base = ready_.size();
        ready_.resize(base + (got - skip) * ch);
        float* d = ready_.data() + base;
        for (std::size_t i = skip; i < got; ++i)
            for (std::size_t c = 0; c < ch; ++c) *d++ = out_planes_[c][i];
        frames_produced_ += got - skip;
    }
}

void SpectralStretcher::process_chunk(std::size_t n, bool last) {
    if (!primed_) prime();
    const std::size_t ch = channels_;
    const float* s = pending_.data() + pending_pos_ * ch;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < ch; ++c) in_planes_[c][i] = s[i * ch + c];
    pending_pos_ += n;
    expected_frames_ += static_cast<double>(n) / speed_;
    processor_->process(in_ptrs_.data(), n, last);
    collect();
}

std::size_t SpectralStretcher::drain_output(std::span<float> dest) {
    const std::size_t ch = channels_;
    const std::size_t want = dest.size() / ch;
    if (want == 0) return 0;
    if (!finished_) {
        // The last pushed frame stays pending: the end of the input must reach the processor
        // as real frames marked final, or it never hands out its tail.
        while (ready_frames_left() < want && pending_frames() > 1)
            process_chunk(std::min(pending_frames() - 1, kChunk), false);
    }
    const std::size_t n = hand_out(ready_, read_pos_, dest, want, ch);
    compact(ready_, read_pos_, ch);
    return n;
}

void SpectralStretcher::finish() {
    if (finished_) return;
    finished_ = true;
    if (pending_frames() == 0) return;  // nothing was pushed
    // The rest of the input, its last block marked final: the processor then puts out all
    // it holds, and collecting takes it.
    while (pending_frames() > kChunk) process_chunk(kChunk, false);
    process_chunk(pending_frames(), true);
    // Settle the total at the frames the speeds in force ask for. The processor hands out
    // more than that (the decay after the last frame); a shortfall is filled with silence
    // only so that the length stays exact.
    const auto target = static_cast<std::uint64_t>(std::llround(expected_frames_));
    if (frames_produced_ > target) {
        const std::size_t cut = std::min<std::uint64_t>(frames_produced_ - target, ready_frames_left());
        ready_.resize(ready_.size() - cut * channels_);
        frames_produced_ -= cut;
    } else if (frames_produced_ < target) {
        ready_.resize(ready_.size() + static_cast<std::size_t>(target - frames_produced_) * channels_, 0.0f);
        frames_produced_ = target;
    }
    pending_.clear();
    pending_pos_ = 0;
}

std::uint64_t SpectralStretcher::frames_to_come(std::uint64_t more_input) const {
    if (finished_) return ready_frames_left();
    const double unprocessed = static_cast<double>(pending_frames()) + static_cast<double>(more_input);
    if (unprocessed == 0.0) return ready_frames_left();  // finish has nothing to settle
    const auto total = static_cast<std::uint64_t>(std::llround(expected_frames_ + unprocessed / speed_));
    return left_of(total, frames_produced_, ready_frames_left());
}

void SpectralStretcher::reset() {
    pending_.clear();
    pending_pos_ = 0;
    ready_.clear();
    read_pos_ = 0;
    processor_->reset();
    primed_ = false;
    delay_left_ = 0;
    expected_frames_ = 0.0;
    frames_produced_ = 0;
    finished_ = false;
}

// ---- factory and helpers ----

std::expected<std::unique_ptr<TimeStretcher>, std::string> make_stretcher(bool linked, std::uint32_t sample_rate,
                                                                          std::uint8_t channels) {
    if (linked) {
        auto r = ResamplingStretcher::create(sample_rate, channels);
        if (!r) return std::unexpected(r.error());
        return std::unique_ptr<TimeStretcher>(std::move(*r));
    }
    return std::make_unique<SpectralStretcher>(sample_rate, channels);
}

std::pair<std::size_t, bool> pull_from_clip(TimeStretcher& stretcher, const decode::DecodedClip& clip,
                                            std::size_t& cursor, std::span<float> scratch, std::span<float> out,
                                            std::uint8_t channels, bool finish_at_end) {
    const std::size_t c = std::max<std::size_t>(channels, 1);
    const std::size_t want = out.size() / c;
    if (want == 0) return {0, false};
    const std::size_t k = std::max<std::size_t>(clip.channels, 1);
    const std::size_t clip_frames = clip.samples.size() / k;
    std::size_t written = 0;
    for (;;) {
        if (written < want) written += stretcher.drain_output(out.subspan(written * c, (want - written) * c));
        if (written == want) return {written, false};
        if (cursor >= clip_frames) break;
        const std::size_t chunk = std::min({clip_frames - cursor, scratch.size() / c, scratch.size() / k,
                                            std::size_t{1024}});
        if (chunk == 0) break;
        std::copy_n(clip.samples.begin() + static_cast<std::ptrdiff_t>(cursor * k), chunk * k, scratch.begin());
        stretcher.push(scratch.first(chunk * k));
        cursor += chunk;
    }
    if (finish_at_end) {
        stretcher.finish();
        written += stretcher.drain_output(out.subspan(written * c, (want - written) * c));
    }
    return {written, written == 0};
}

std::size_t interleaved_to_pcm_frames(std::span<const float> samples, std::span<channels::PcmFrame> frames,
                                      std::uint8_t channels) {
    const std::size_t ch = std::clamp<std::size_t>(channels, 1, channels::kMaxChannels);
    const std::size_t n = std::min(frames.size(), samples.size() / ch);
    for (std::size_t i = 0; i < n; ++i) {
        channels::PcmFrame& f = frames[i];
        for (std::size_t s = 0; s < channels::kMaxChannels; ++s) f.samples[s] = s < ch ? samples[i * ch + s] : 0.0f;
        f.channels = static_cast<std::uint8_t>(ch);
    }
    return n;
}

}  // namespace quarn_audio::stretcher
