#include "quarn_audio/mixer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "quarn_audio/playback_texts.hpp"
#include "quarn_audio/stretcher.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_audio::engine {

namespace {

using namespace std::chrono_literals;
using messages::status::Error;
using messages::status::Paused;
using messages::status::Playing;
using messages::status::SampleRateConverted;
using messages::status::Stopped;
using messages::status::Warning;

constexpr auto kPendingTimeout = 300ms;
constexpr auto kRingFullSleep = 1ms;
// The pause after each step. At real-time priority, filling the ring in one go (a stretched
// step takes milliseconds) would hold its processor for tens of milliseconds, and whatever
// waits there with it: the sound server's answers to the output, which empties the device for
// the new sound, among them. Paused so, the mixer still makes some 20 times real time.
constexpr auto kStepPause = 1ms;
constexpr auto kWaitSleep = 2ms;
constexpr auto kIdleSleep = 5ms;
// Speed and pitch changes smaller than this are not passed to a running stretcher.
constexpr float kRetune = 0.003f;

class SystemClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::microseconds d) override { std::this_thread::sleep_for(d); }
};

std::string path_text(const std::filesystem::path& p) { return quarn_core::utf8::sanitize(p.native()); }

void scale(channels::PcmFrame& f, float factor) {
    for (std::size_t c = 0; c < f.channels && c < channels::kMaxChannels; ++c) f.samples[c] *= factor;
}

}  // namespace

Clock& system_clock() {
    // Never destroyed: engine threads may still be sleeping on it while the process exits.
    static Clock& clock = *new SystemClock;
    return clock;
}

bool rebuild_stretcher_if_needed(StretcherSlot& slot, bool linked, std::uint32_t rate, std::uint8_t channels,
                                 ring::Producer<EngineStatus>& statuses) {
    const StretchMode mode = linked ? StretchMode::Linked : StretchMode::Independent;
    if (slot.stretcher && slot.mode == mode && slot.channels == channels && slot.rate == rate) return false;
    auto made = stretcher::make_stretcher(linked, rate, channels == 0 ? 1 : channels);
    if (!made) {
        (void)statuses.push(Error{fmt::format(texts::STRETCHER_FAILED, made.error())});
        return false;
    }
    slot.stretcher = std::move(*made);
    slot.mode = mode;
    slot.channels = channels;
    slot.rate = rate;
    return true;
}

// ---- the mixer ----

Mixer::Mixer(MixerRings rings, std::shared_ptr<std::atomic<bool>> running, float rate, MixerControl control,
             Clock& clock)
    : rings_(std::move(rings)),
      running_(std::move(running)),
      control_(std::move(control)),
      clock_(clock),
      ramp_len_(std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(std::round(rate * 0.005f), 0.0f)), 2)),
      warn_after_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(0.5 * 1024.0 / rate / 2.0))),
      out_rate_(rate > 0.0f ? static_cast<std::uint32_t>(rate) : 0),
      in_scratch_(kScratchSamples, 0.0f),
      out_scratch_(kScratchSamples, 0.0f),
      staging_(kStep) {}

// Out of line on purpose: inlined where the status has just been built, GCC 12 follows its
// alternative into the moves of the others and calls their unset storage "maybe
// uninitialized", though a variant moves its active alternative only.
[[gnu::noinline]] void Mixer::send(EngineStatus status) { (void)rings_.statuses.push(status); }

void Mixer::new_generation() {
    generation_ += 1;
    control_.shared->generation.store(generation_);
}

void Mixer::release_clip() { clip_.reset(); }

void Mixer::pass() {
    SharedState& s = *control_.shared;
    generation_ = s.generation.load();
    speed_ = s.speed.load();
    pitch_ = control_.pitch->load();
    linked_ = control_.stretch_mode->load() == 1;
    stretching_ = speed_ != 1.0f || pitch_ != 1.0f;
    if (!promotion_asked_ && s.output_promoted.load(std::memory_order_relaxed)) {
        promotion_asked_ = true;
        if (control_.promote) control_.promote();
    }

    while (auto command = rings_.commands.pop()) on_command(*command);
    complete_pending();
    while (auto response = rings_.responses.pop()) on_response(*response);
    if (stretching_) keep_stretcher();
    was_stretching_ = stretching_;

    tell_more_to_come();
    if (playing_) produce();
    else clock_.sleep_for(kIdleSleep);
    tell_more_to_come();
}

// Raised before the first frames of a sound are queued and lowered once its last ones were (or
// it stopped, paused or failed), so that an output that finds the ring empty can tell a late
// mixer from a sound that ended.
void Mixer::tell_more_to_come() {
    const bool more = playing_ && !ended_ && pending_ == Pending::None;
    if (more == told_more_) return;
    told_more_ = more;
    if (rings_.sound_ready) rings_.sound_ready->set_more_to_come(more);
}

void Mixer::on_command(EngineCommand& command) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, messages::cmd::Play>) on_play(c);
            else if constexpr (std::is_same_v<C, messages::cmd::Stop>) on_stop();
            else if constexpr (std::is_same_v<C, messages::cmd::Pause>) on_pause();
            else if constexpr (std::is_same_v<C, messages::cmd::Resume>) on_resume();
            else loop_ = c.loop;
        },
        command);
}

void Mixer::on_play(messages::cmd::Play& play) {
    release_clip();
    pending_ = Pending::None;
    deadline_.reset();
    control_.shared->fade_countdown.store(0);
    new_generation();
    id_ = ++next_id_;
    request_generation_ = 0;
    control_.shared->reversed.store(play.reversed);
    play_ = Range{std::move(play.path), play.start_secs, play.duration_secs, play.reversed};
    range_ = *play_;
    resuming_ = false;
    playing_ = paused_ = ended_ = false;
    frames_sent_ = 0;
    sent_secs_ = 0.0;
    DecodeRequest req{range_.path, range_.start_secs, range_.duration_secs, id_, out_rate_, 0, range_.reversed};
    if (rings_.requests.push(req)) {
        awaited_ = id_;
    } else {
        awaited_.reset();
        send(Warning{texts::REQUEST_RING_FULL});
        send(Stopped{});
    }
}

void Mixer::start_fade(Pending what) {
    control_.shared->fade_countdown.store(control_.fade_len);
    deadline_ = clock_.now() + kPendingTimeout;
    pending_ = what;
    // A pause keeps the block it waits for, so that Resume has something to continue with.
    if (what == Pending::Stop) awaited_.reset();
    ended_ = false;
}

void Mixer::on_stop() {
    if (playing_) {
        start_fade(Pending::Stop);
        return;
    }
    release_clip();
    awaited_.reset();
    new_generation();
    send(Stopped{});
    paused_ = playing_ = ended_ = false;
}

void Mixer::on_pause() {
    if (playing_) start_fade(Pending::Pause);
}

void Mixer::on_resume() {
    if (!paused_ || !play_) return;
    send(Playing{play_->start_secs});
    paused_ = false;
    playing_ = true;
    ramp_pos_ = 0;
    // What was queued when the pause completed was never heard. When it was read as it is
    // from the block in hand, that block still holds it: go on from there at once.
    if (clip_ && unheard_at_pause_ <= plain_run_) {
        resume_in_block();
        return;
    }
    // Otherwise continue from the paused position with a fresh request for the rest of the clip.
    release_clip();
    const double heard = paused_at_secs_;
    const double rest = play_->duration_secs - heard;
    if (std::isfinite(rest) && rest * out_rate_ < 0.5) {
        awaited_.reset();
        ended_ = true;  // nothing is left; the end is reported once the queue has played
        return;
    }
    range_ = *play_;
    // The decoder truncates a start time to a frame; a hair more keeps an exact frame time
    // from landing one frame early.
    if (!range_.reversed) range_.start_secs += heard + 1e-9;
    range_.duration_secs = rest;
    sent_secs_ = heard;
    id_ = ++next_id_;
    resuming_ = true;
    request_block(true);
}

void Mixer::resume_in_block() {
    // The rest of the block, from the first frame not heard, becomes a block of its own, as a
    // fresh request would have made it (the ramps count from its start).
    Clip& clip = *clip_;
    const std::size_t ch = std::max<std::size_t>(clip.data.channels, 1);
    const std::size_t from = clip.cursor - unheard_at_pause_;
    auto& samples = clip.data.samples;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(from * ch));
    clip.cursor = 0;
    plain_run_ = 0;
    sent_secs_ -= static_cast<double>(unheard_at_pause_) / std::max<std::uint32_t>(out_rate_, 1);
}

double Mixer::heard_secs(std::uint64_t dropped) const {
    const double per_frame = (stretching_ ? static_cast<double>(speed_) : 1.0) / std::max<std::uint32_t>(out_rate_, 1);
    const double heard = sent_secs_ - static_cast<double>(dropped) * (std::isfinite(per_frame) ? per_frame : 0.0);
    return std::max(heard, 0.0);
}

void Mixer::complete_pending() {
    if (pending_ == Pending::None) return;
    if (control_.shared->fade_countdown.load() != 0 && clock_.now() < *deadline_) return;
    control_.shared->fade_countdown.store(0);
    new_generation();
    deadline_.reset();
    const Pending what = std::exchange(pending_, Pending::None);
    playing_ = false;
    if (what == Pending::Pause) {
        paused_ = true;
        // The mixer went on while the pause faded and may have made the clip's last frame;
        // the queue that end waited for is dropped, so the rest is still to come.
        ended_ = false;
        const std::uint64_t played = control_.shared->frames_played.load();
        unheard_at_pause_ = frames_sent_ > played ? frames_sent_ - played : 0;
        paused_at_secs_ = heard_secs(unheard_at_pause_);
        // The frames dropped by the new generation no longer count.
        frames_sent_ = played;
        send(Paused{});
    } else {
        release_clip();
        paused_ = false;
        send(Stopped{});
    }
}

void Mixer::on_response(DecodeResponse& response) {
    if (auto* failed = std::get_if<messages::response::Failed>(&response)) {
        if (!awaited_ || failed->id != *awaited_) return;
        release_clip();
        const std::string path = path_text(failed->path);
        std::fprintf(stderr, "%s\n", fmt::format(texts::DECODE_FAILED_LINE, path, failed->error.display()).c_str());
        send(Error{fmt::format(texts::DECODE_FAILED, failed->error.display(), path)});
        send(Stopped{});
        awaited_.reset();
        playing_ = false;
        return;
    }
    on_block(std::get<messages::response::Block>(response));
}

void Mixer::on_block(messages::response::Block& block) {
    if (!awaited_ || block.id != *awaited_ || block.generation != request_generation_) return;
    // A block that arrives while a pause fades or holds is kept, quietly.
    const bool held = pending_ == Pending::Pause || paused_;
    if (block.generation == 0) {
        const bool fresh = !held && !resuming_;
        if (fresh && block.layout == channels::code(channels::ChannelLayout::Unmapped))
            send(Warning{texts::UNKNOWN_LAYOUT});
        if (fresh && block.rate != 0 && block.rate != out_rate_) send(SampleRateConverted{out_rate_, block.rate});
        rebuild_stretcher_if_needed(stretcher_, linked_, out_rate_, block.channels, rings_.statuses);
        if (stretcher_.stretcher) {
            stretcher_.stretcher->reset();
            if (stretching_) {
                stretcher_.stretcher->set_speed(speed_);
                stretcher_.stretcher->set_pitch(pitch_);
                applied_speed_ = speed_;
                applied_pitch_ = pitch_;
            }
        }
        if (!held) {
            if (fresh) send(Playing{play_ ? play_->start_secs : 0.0});
            playing_ = true;
            paused_ = false;
            ended_ = false;
            ramp_pos_ = 0;
            resuming_ = false;
        }
    }
    decode::DecodedClip data;
    data.samples = std::move(block.samples);
    data.source_rate = block.rate;
    data.layout = channels::layout_from_code(block.layout);
    data.channels = std::max<std::uint8_t>(block.channels, 1);
    clip_ = Clip{std::move(data), 0, block.last};
    plain_run_ = 0;
    awaited_.reset();
}

void Mixer::keep_stretcher() {
    const bool built = rebuild_stretcher_if_needed(stretcher_, linked_, out_rate_, stretcher_.channels, rings_.statuses);
    TimeStretcher* st = stretcher_.stretcher.get();
    if (!st) return;
    if (built || !was_stretching_) st->reset();
    if (built || std::abs(speed_ - applied_speed_) >= kRetune || std::abs(pitch_ - applied_pitch_) >= kRetune) {
        st->set_speed(speed_);
        st->set_pitch(pitch_);
        applied_speed_ = speed_;
        applied_pitch_ = pitch_;
    }
}

void Mixer::produce() {
    if (ended_) {
        if (control_.shared->frames_played.load() >= frames_sent_) {
            send(Stopped{});
            playing_ = false;
            ended_ = false;
        } else {
            clock_.sleep_for(kWaitSleep);
        }
        return;
    }
    if (!clip_) {
        clock_.sleep_for(kWaitSleep);
        return;
    }
    if (stretching_ && stretcher_.stretcher) stretched_step();
    else plain_step();
}

void Mixer::warn_if_slow(Clock::TimePoint started) {
    if (clock_.now() - started > warn_after_) send(Warning{texts::OVER_BUDGET});
}

float Mixer::ramp_in(std::uint64_t p) const {
    if (p == 0) return 0.0f;
    if (p < ramp_len_) return static_cast<float>(p) / static_cast<float>(ramp_len_ - 1);
    return 1.0f;
}

float Mixer::ramp_out(double q) const {
    if (q <= 0.0) return 0.0f;
    if (q < static_cast<double>(ramp_len_)) return static_cast<float>(q / static_cast<double>(ramp_len_ - 1));
    return 1.0f;
}

void Mixer::plain_step() {
    const auto started = clock_.now();
    Clip& clip = *clip_;
    const std::size_t n = clip.data.read_into(staging_, clip.cursor, kStep);
    warn_if_slow(started);
    if (n == 0) {
        end_of_block();
        return;
    }
    const std::size_t total = clip.data.frames();
    for (std::size_t i = 0; i < n; ++i) {
        float factor = ramp_in(ramp_pos_ + i);
        if (clip.last) factor *= ramp_out(static_cast<double>(total) - static_cast<double>(clip.cursor) - 1.0 - i);
        if (factor != 1.0f) scale(staging_[i], factor);
        staging_[i].generation = generation_;
    }
    push_frames(n);
    clip.cursor += n;
    plain_run_ += n;
    frames_sent_ += n;
    ramp_pos_ += n;
    sent_secs_ += static_cast<double>(n) / std::max<std::uint32_t>(out_rate_, 1);
}

void Mixer::stretched_step() {
    const auto started = clock_.now();
    Clip& clip = *clip_;
    const std::uint8_t ch = clip.data.channels;
    assert(ch <= channels::kMaxChannels);
    auto [n, used_up] = stretcher::pull_from_clip(*stretcher_.stretcher, clip.data, clip.cursor, in_scratch_,
                                                  std::span(out_scratch_).first(std::size_t{ch} * kStep), ch, clip.last);
    warn_if_slow(started);
    // The stretcher's output runs behind its input, so the end of the sound is counted from
    // what it still has to give, not from where the last block began.
    const std::uint64_t to_come =
        clip.last ? stretcher_.stretcher->frames_to_come(clip.data.frames() - clip.cursor) : 0;
    stretcher::interleaved_to_pcm_frames(std::span(out_scratch_).first(n * ch), staging_, ch);
    for (std::size_t i = 0; i < n; ++i) {
        float factor = ramp_in(ramp_pos_ + i);
        if (clip.last) factor *= ramp_out(static_cast<double>(to_come + (n - 1 - i)));
        if (factor != 1.0f) scale(staging_[i], factor);
        staging_[i].layout = channels::code(clip.data.layout);
        staging_[i].generation = generation_;
    }
    push_frames(n);
    plain_run_ = 0;
    frames_sent_ += n;
    ramp_pos_ += n;
    sent_secs_ += static_cast<double>(n) * speed_ / std::max<std::uint32_t>(out_rate_, 1);
    if (used_up) end_of_block();
}

void Mixer::push_frames(std::size_t n) {
    std::span<const channels::PcmFrame> frames(staging_.data(), n);
    std::size_t pushed = rings_.audio.push_many(frames);
    sound_pushed(pushed);
    bool slept = false;
    while (pushed < n && running_->load()) {
        clock_.sleep_for(kRingFullSleep);
        slept = true;
        const std::size_t more = rings_.audio.push_many(frames.subspan(pushed));
        sound_pushed(more);
        pushed += more;
    }
    if (!slept) clock_.sleep_for(kStepPause);
}

void Mixer::sound_pushed(std::size_t n) {
    if (n > 0 && rings_.sound_ready) rings_.sound_ready->ring();
}

void Mixer::end_of_block() {
    const Clip& clip = *clip_;
    if (loop_ && clip.data.frames() >= 1 && clip.last) {
        restart_loop();
    } else if (clip.last) {
        ended_ = true;
    } else {
        request_block(false);
        release_clip();
        ended_ = false;
    }
}

void Mixer::restart_loop() {
    if (stretcher_.stretcher) stretcher_.stretcher->reset();
    range_ = *play_;
    resuming_ = false;
    sent_secs_ = 0.0;
    request_block(true);
    release_clip();
    ramp_pos_ = 0;
    ended_ = false;
}

bool Mixer::request_block(bool reset) {
    const std::uint32_t generation = reset ? 0 : request_generation_ + 1;
    DecodeRequest req{range_.path, range_.start_secs, range_.duration_secs, id_, out_rate_, generation, range_.reversed};
    if (rings_.requests.push(req)) {
        awaited_ = id_;
        request_generation_ = generation;
        return true;
    }
    awaited_.reset();
    send(Warning{texts::REQUEST_RING_FULL});
    send(Stopped{});
    // Nothing more can come for this clip: the transport stops with the status.
    playing_ = paused_ = ended_ = false;
    release_clip();
    return false;
}

void mixer_loop(MixerRings rings, std::shared_ptr<std::atomic<bool>> running, float rate, MixerControl control) {
    if (!running->load()) return;
    Mixer mixer(std::move(rings), running, rate, std::move(control), system_clock());
    do {
        mixer.pass();
    } while (running->load());
}

}  // namespace quarn_audio::engine
