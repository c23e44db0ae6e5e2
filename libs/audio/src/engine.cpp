/*
 * Builds and runs the playback engine. It opens an output device in its default configuration and
 * connects the device callback, a mixer thread and a decode worker thread through rings. Control
 * methods either post commands on the command ring or store values into shared atomics that the
 * mixer and callback read. PCM frames go from the mixer to the callback, and decode requests and
 * responses pass between mixer and worker. Statuses come back from the mixer and the callback on
 * two rings, drained together. A shared running flag, cleared in the destructor, ends both threads
 * before they are joined.
 */
#include "quarn_audio/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "quarn_audio/mixer.hpp"
#include "quarn_audio/playback_texts.hpp"
#include "quarn_audio/processor.hpp"

namespace quarn_audio::engine {

namespace {

// Capacity of both the request ring and the response ring between mixer and worker.
constexpr std::size_t kDecodeRingCapacity = 16;

// 20 ms of frames, at least one.
std::uint32_t fade_length(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 50, 1); }

// The device's data callback for samples of type T.
template <typename T>
output::DataCallback render_as(std::shared_ptr<CallbackContext> ctx) {
    // The lambda holds its own share of the context, so the callback keeps it alive however long
    // the stream runs; the buffer is viewed as n samples of T.
    return [ctx = std::move(ctx)](void* d, std::size_t n) {
        return render_callback(std::span(static_cast<T*>(d), n), *ctx);
    };
}

}  // namespace

// Fade length example: 48000 Hz gives 960 frames.
SharedState::SharedState(std::uint32_t rate) : sample_rate(rate), fade_len(fade_length(rate)) {}

// Values outside the switch fall back to the bare detail text.
std::string AudioEngineError::display() const {
    switch (kind_) {
        case Kind::NoOutputDevice: return std::string(texts::NO_OUTPUT_DEVICE);
        case Kind::DefaultConfig: return fmt::format(texts::DEFAULT_CONFIG_FAILED, detail_);
        case Kind::UnsupportedSampleFormat: return fmt::format(texts::UNSUPPORTED_SAMPLE_FORMAT, detail_);
        case Kind::BuildStream: return fmt::format(texts::BUILD_STREAM_FAILED, detail_);
        case Kind::PlayStream: return fmt::format(texts::PLAY_STREAM_FAILED, detail_);
        case Kind::DeviceNotFound: return fmt::format(texts::DEVICE_NOT_FOUND, detail_);
        case Kind::EnumerateDevices: return fmt::format(texts::ENUMERATE_DEVICES_FAILED, detail_);
        case Kind::NotAnswering: return fmt::format(texts::NO_OUTPUT_DEVICE_BECAUSE, detail_);
    }
    return detail_;
}

// Non-finite input, or -120 dB and below, mutes. The level is capped at 18.06 dB, about ×8; for
// example, -6 dB gives about 0.501.
float edit_gain_from_db(float db) {
    if (!std::isfinite(db) || db <= -120.0f) return 0.0f;
    float g = std::min(std::pow(10.0f, std::min(db, 18.06f) / 20.0f), 8.0f);
    return std::isfinite(g) ? g : 1.0f;
}

// Unlike the edit gain, a non-finite value here means unity. -60 dB and below mutes, and the cap
// of 12 dB is about ×3.98, under the ×4 limit.
float monitor_gain_from_db(float db) {
    if (!std::isfinite(db)) return 1.0f;
    if (db <= -60.0f) return 0.0f;
    float g = std::min(std::pow(10.0f, std::min(db, 12.0f) / 20.0f), 4.0f);
    return std::isfinite(g) ? g : 1.0f;
}

// Forced downmix is always stereo; channel counts other than 1, 2, 4 and 6 are Unmapped.
channels::ChannelLayout output_layout(std::uint16_t device_channels, bool force_downmix) {
    using channels::ChannelLayout;
    if (force_downmix) return ChannelLayout::Stereo;
    switch (device_channels) {
        case 1: return ChannelLayout::Mono;
        case 2: return ChannelLayout::Stereo;
        case 4: return ChannelLayout::Quad;
        case 6: return ChannelLayout::FivePointOne;
        default: return ChannelLayout::Unmapped;
    }
}

void on_stream_error(const std::string& error) {
    std::fprintf(stderr, "%s\n", fmt::format(texts::STREAM_ERROR, error).c_str());
}

// ---- the engine ----

std::expected<std::unique_ptr<Engine>, AudioEngineError> Engine::with_device(
    std::shared_ptr<output::Host> host, std::size_t pcm_capacity, const std::optional<std::string>& device_name) {
    using Kind = AudioEngineError::Kind;

    // Waits for the host first; failure is reported as NotAnswering.
    if (auto ready = host->wait_ready(); !ready) return std::unexpected(AudioEngineError(Kind::NotAnswering, ready.error()));

    // The device.
    std::shared_ptr<output::Device> device;
    // A named device is the first one that supports output and matches the name exactly.
    if (device_name) {
        auto all = host->devices();
        if (!all) return std::unexpected(AudioEngineError(Kind::EnumerateDevices, all.error()));
        for (auto& d : *all) {
            if (d->supports_output() && d->name() == *device_name) {
                device = d;
                break;
            }
        }
        if (!device) return std::unexpected(AudioEngineError(Kind::DeviceNotFound, *device_name));
    } else {
        auto found = host->default_output_device();
        if (!found) return std::unexpected(AudioEngineError(Kind::NotAnswering, found.error()));
        device = std::move(*found);
        // The lookup can succeed without a device, which means there is no default output.
        if (!device) return std::unexpected(AudioEngineError(Kind::NoOutputDevice));
    }
    auto config = device->default_output_config();
    if (!config) return std::unexpected(AudioEngineError(Kind::DefaultConfig, config.error()));
    // Only these five formats are accepted, and the rest are rejected before any ring or thread
    // exists.
    switch (config->format) {
        case output::SampleFormat::I16:
        case output::SampleFormat::I32:
        case output::SampleFormat::U8:
        case output::SampleFormat::U16:
        case output::SampleFormat::F32: break;
        default: return std::unexpected(AudioEngineError::unsupported(config->format));
    }

    std::unique_ptr<Engine> e(new Engine());
    auto [cmd_tx, cmd_rx] = ring::make_ring<EngineCommand>(kCommandCapacity);
    // The PCM ring holds at least kMinPcmCapacity frames, and pcm_capacity_ records the ring's
    // actual capacity.
    auto [pcm_tx, pcm_rx] = ring::make_ring<channels::PcmFrame>(std::max(pcm_capacity, kMinPcmCapacity));
    auto [mixer_status_tx, mixer_status_rx] = ring::make_ring<EngineStatus>(kStatusCapacity);
    auto [cb_status_tx, cb_status_rx] = ring::make_ring<EngineStatus>(kStatusCapacity);
    e->running_ = std::make_shared<std::atomic<bool>>(true);
    e->shared_ = std::make_shared<SharedState>(config->sample_rate);
    e->pitch_ = std::make_shared<std::atomic<float>>(1.0f);
    // 1 is the linked mode, matching set_stretch_mode.
    e->stretch_mode_ = std::make_shared<std::atomic<std::uint32_t>>(1);
    e->fault_ = std::make_shared<StreamFault>();
    e->sample_rate_ = config->sample_rate;
    e->pcm_capacity_ = pcm_rx.capacity();

    // The stream.
    auto ctx = std::make_shared<CallbackContext>();
    // The context takes the consumer end of the PCM ring and the producer end of the callback's
    // status ring.
    ctx->audio = std::move(pcm_rx);
    ctx->statuses = std::move(cb_status_tx);
    ctx->shared = e->shared_;
    ctx->host = host;
    ctx->channels = config->channels;
    output::DataCallback data;
    switch (config->format) {
        case output::SampleFormat::I16: data = render_as<std::int16_t>(ctx); break;
        case output::SampleFormat::I32: data = render_as<std::int32_t>(ctx); break;
        case output::SampleFormat::U8: data = render_as<std::uint8_t>(ctx); break;
        case output::SampleFormat::U16: data = render_as<std::uint16_t>(ctx); break;
        default: data = render_as<float>(ctx); break;
    }
    // Keeps only the latest device error, under the fault mutex; take_stream_error hands it out
    // once.
    output::ErrorCallback on_error = [fault = e->fault_](const std::string& text) {
        on_stream_error(text);
        std::lock_guard lock(fault->mu);
        fault->error = text;
    };
    auto stream = device->build_output_stream(*config, std::move(data), std::move(on_error));
    if (!stream) return std::unexpected(AudioEngineError(Kind::BuildStream, stream.error()));
    // Every failure up to here returns before any thread starts, so destroying e has nothing to
    // join.
    if (auto played = (*stream)->play(); !played) return std::unexpected(AudioEngineError(Kind::PlayStream, played.error()));
    e->stream_ = std::move(*stream);
    e->callback_ = ctx;

    // The threads.
    auto [req_tx, req_rx] = ring::make_ring<DecodeRequest>(kDecodeRingCapacity);
    auto [resp_tx, resp_rx] = ring::make_ring<DecodeResponse>(kDecodeRingCapacity);
    e->worker_ = std::thread(
        [rx = std::move(req_rx), tx = std::move(resp_tx), running = e->running_]() mutable {
            decode_worker(std::move(rx), std::move(tx), std::move(running));
        });
    // A late mixer is heard as a break, so it runs at real-time priority where the system
    // allows, once the output's thread does and below it, never above the thread it feeds.
    // Quietly: a refusal of the output's promotion says so once, and the mixer's is asked only
    // after that one was granted.
    MixerControl control{e->shared_, e->pitch_, e->stretch_mode_, e->shared_->fade_len,
                         [host] { (void)host->promote_mixer_thread(); }};
    MixerRings rings{std::move(cmd_rx), std::move(pcm_tx), std::move(req_tx), std::move(resp_rx),
                     std::move(mixer_status_tx), e->stream_->doorbell()};
    // The rings move into the mixer thread, which becomes their only user on the mixer side.
    e->mixer_ = std::thread([rings = std::move(rings), running = e->running_, rate = static_cast<float>(config->sample_rate),
                             control = std::move(control)]() mutable {
        mixer_loop(std::move(rings), std::move(running), rate, std::move(control));
    });

    e->commands_ = std::move(cmd_tx);
    e->mixer_statuses_ = std::move(mixer_status_rx);
    e->callback_statuses_ = std::move(cb_status_rx);
    return e;
}

Engine::~Engine() {
    // Releasing the stream stops it; a guarded stream is paused and closed on a thread of its
    // own, so that a device that hangs holds nothing here. The callback keeps what it uses.
    stream_.reset();
    // The worker's loop checks running before each pass, so clearing it before the joins lets the
    // worker return.
    if (running_) running_->store(false);
    if (worker_.joinable()) worker_.join();
    if (mixer_.joinable()) mixer_.join();
}

void Engine::send(EngineCommand command) {
    // The mutex keeps concurrent callers from pushing at once. The push result is ignored, so a
    // full command ring drops the command.
    std::lock_guard lock(command_mu_);
    (void)commands_.push(command);
}

void Engine::play_from(const std::filesystem::path& path, double start_secs, double duration_secs) {
    // The position is reset before the command is sent, so readers see 0 at once rather than the
    // old clip's position.
    shared_->frames_played.store(0);
    shared_->position_secs.store(0.0);
    send(messages::cmd::Play{path, start_secs, duration_secs, false});
}

void Engine::play_reversed(const std::filesystem::path& path, double start_secs, double duration_secs) {
    shared_->frames_played.store(0);
    shared_->position_secs.store(0.0);
    send(messages::cmd::Play{path, start_secs, duration_secs, true});
}

void Engine::stop() { send(messages::cmd::Stop{}); }
void Engine::pause() { send(messages::cmd::Pause{}); }
void Engine::resume() { send(messages::cmd::Resume{}); }
void Engine::set_loop(bool loop) { send(messages::cmd::SetLoop{loop}); }

// The mixer (which stretches) and the callback (which advances the position) read the same
// sanitised value, so the position follows what is heard.
void Engine::set_speed(float speed) { shared_->speed.store(sane_ratio_f32(speed)); }
void Engine::set_pitch(float pitch) { pitch_->store(sane_ratio_f32(pitch)); }
// 1 is linked and 0 is independent; the value is read by the mixer.
void Engine::set_stretch_mode(bool linked) { stretch_mode_->store(linked ? 1 : 0); }
void Engine::set_monitor_gain_db(float db) { shared_->monitor_gain.store(monitor_gain_from_db(db)); }
void Engine::set_edit_gain_db(float db) { shared_->edit_gain.store(edit_gain_from_db(db)); }
void Engine::set_muted(bool muted) { shared_->muted.store(muted); }
void Engine::set_force_downmix_to_stereo(bool force) { shared_->force_downmix.store(force); }

bool Engine::is_reversed() const { return shared_->reversed.load(); }
double Engine::source_position_secs() const { return shared_->position_secs.load(); }

// Each metered channel's peak is read and zeroed, so each call returns the peak since the previous
// call. Slots past the metered count are zeroed, and the return value is how many slots are
// meaningful.
std::size_t take_output_level_peak(SharedState& shared, std::span<float> out) {
    const std::size_t metered = shared.meter_channels.load();
    const std::size_t n = std::min(out.size(), channels::kMaxChannels);
    for (std::size_t i = 0; i < n; ++i) out[i] = i < metered ? shared.peaks[i].exchange(0.0f) : 0.0f;
    return std::min({out.size(), metered, channels::kMaxChannels});
}

std::size_t Engine::take_output_level_peak(std::span<float> out) { return engine::take_output_level_peak(*shared_, out); }

// out is cleared first and then filled with the mixer's statuses followed by the callback's.
void Engine::drain_status_into(std::vector<EngineStatus>& out) {
    out.clear();
    {
        std::lock_guard lock(mixer_status_mu_);
        while (auto s = mixer_statuses_.pop()) out.push_back(std::move(*s));
    }
    std::lock_guard lock(callback_status_mu_);
    while (auto s = callback_statuses_.pop()) out.push_back(std::move(*s));
}

std::vector<EngineStatus> Engine::drain_status() {
    std::vector<EngineStatus> out;
    drain_status_into(out);
    return out;
}

// Device errors come first, once each. Otherwise, a stall of at least kStallLimit is reported only
// once for the engine's life, through stall_reported_.
std::optional<std::string> Engine::take_stream_error() {
    {
        std::lock_guard lock(fault_->mu);
        if (fault_->error) return std::exchange(fault_->error, std::nullopt);
    }
    if (stall_reported_ || !stream_ || stream_->stalled_for() < kStallLimit) return std::nullopt;
    stall_reported_ = true;
    std::string error = fmt::format(texts::STREAM_STALLED, kStallLimit.count());
    on_stream_error(error);
    return error;
}

// Counts the PCM frames still queued for the callback.
std::size_t Engine::queued_frames() const { return callback_->audio.read_available(); }

std::expected<std::vector<std::string>, AudioEngineError> list_output_devices(output::Host& host) {
    auto names = host.output_device_names();
    if (!names) return std::unexpected(AudioEngineError(AudioEngineError::Kind::EnumerateDevices, names.error()));
    return std::move(*names);
}

}  // namespace quarn_audio::engine
