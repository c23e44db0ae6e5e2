// The playback engine: one output device, a mixer thread and a decode worker (mixer.hpp),
// and the output callback, sharing only atomics and six lock-free rings.
//
// The caller of Engine::with_device owns the engine and calls every operation on it from one
// thread (the audio thread of the application). Every output frame carries the generation
// it was made in; raising the shared generation discards everything already queued.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quarn_audio/channels.hpp"
#include "quarn_audio/messages.hpp"
#include "quarn_audio/output/host.hpp"
#include "quarn_audio/ring.hpp"

namespace quarn_audio::engine {

using messages::EngineCommand;
using messages::EngineStatus;

// What the output callback, the mixer and the engine share.
struct SharedState {
    SharedState(std::uint32_t rate);

    std::atomic<std::uint64_t> frames_played{0};  // frames the callback played since the last play
    std::atomic<double> position_secs{0.0};       // source seconds played since the last play
    std::atomic<bool> reversed{false};
    std::atomic<std::uint32_t> generation{1};
    std::atomic<float> speed{1.0f};
    std::atomic<float> monitor_gain{1.0f};  // linear
    std::atomic<float> edit_gain{1.0f};     // linear
    std::atomic<bool> muted{false};
    std::atomic<bool> force_downmix{false};
    std::array<std::atomic<float>, channels::kMaxChannels> peaks{};
    std::atomic<std::uint32_t> meter_channels{2};
    std::atomic<std::uint32_t> fade_countdown{0};  // non-zero while a fade-out runs
    std::atomic<bool> output_promoted{false};      // the callback's thread runs at real-time priority
    const std::uint32_t sample_rate;
    const std::uint32_t fade_len;  // 20 ms of frames, at least 1
};

// The mixer's handles on the shared values.
struct MixerControl {
    std::shared_ptr<SharedState> shared;
    std::shared_ptr<std::atomic<float>> pitch;
    std::shared_ptr<std::atomic<std::uint32_t>> stretch_mode;  // 1 linked, anything else independent
    std::uint32_t fade_len = 1;
    // Raises the mixer's own thread to real-time priority; the mixer calls it once, when it
    // finds the callback's thread promoted (none: never).
    std::function<void()> promote;
};

class AudioEngineError {
public:
    enum class Kind {
        NoOutputDevice,
        DefaultConfig,
        UnsupportedSampleFormat,
        BuildStream,
        PlayStream,
        DeviceNotFound,
        EnumerateDevices,
        // The audio system did not answer within its bound.
        NotAnswering,
    };

    AudioEngineError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    static AudioEngineError unsupported(output::SampleFormat f) {
        return {Kind::UnsupportedSampleFormat, std::string(output::short_name(f))};
    }

    Kind kind() const { return kind_; }
    // The message shown to the user.
    std::string display() const;

private:
    Kind kind_;
    std::string detail_;  // the library's error, the format's name, the device name or why there is no answer
};

// A fault of the running stream, set by the stream's error callback (not the real-time
// thread) and taken by the engine's owner.
struct StreamFault {
    std::mutex mu;
    std::optional<std::string> error;
};

// What one stream's data callback works with.
struct CallbackContext {
    ring::Consumer<channels::PcmFrame> audio;
    ring::Producer<EngineStatus> statuses;
    std::shared_ptr<SharedState> shared;
    std::shared_ptr<output::Host> host;  // for the real-time promotion
    std::atomic<bool> promoted{false};
    std::uint16_t channels = 0;  // the device's
};

// Fills one device buffer (any whole number of frames plus a remainder) of sample type T and
// answers the frames it played: the head of the buffer, since an empty ring ends the sound of
// the call.
template <typename T>
std::size_t render_callback(std::span<T> buffer, CallbackContext& ctx);

// Takes (and zeroes) the peak of each metered channel into `out`; answers
// min(out.size(), metered channels, 8).
std::size_t take_output_level_peak(SharedState& shared, std::span<float> out);

// Linear gains from decibels.
float edit_gain_from_db(float db);
float monitor_gain_from_db(float db);

// The output layout code `downmix_frame_into` gets for a device.
channels::ChannelLayout output_layout(std::uint16_t device_channels, bool force_downmix);

class Engine {
public:
    static constexpr std::size_t kCommandCapacity = 64;
    static constexpr std::size_t kStatusCapacity = 64;
    static constexpr std::size_t kMinPcmCapacity = 1024;
    // A device that takes no frames for this long is reported as a stream error.
    static constexpr std::chrono::seconds kStallLimit{1};

    // Opens the named device (none: the host's default) and starts the engine, once the host
    // is ready.
    static std::expected<std::unique_ptr<Engine>, AudioEngineError> with_device(
        std::shared_ptr<output::Host> host, std::size_t pcm_capacity, const std::optional<std::string>& device_name);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // Releases the stream, then ends and joins the worker and the mixer.
    ~Engine();

    void play_from(const std::filesystem::path& path, double start_secs, double duration_secs);
    void play_reversed(const std::filesystem::path& path, double start_secs, double duration_secs);
    void stop();
    void pause();
    void resume();
    void set_loop(bool loop);
    // Drops the command when the ring is full.
    void send(EngineCommand command);

    // A speed or pitch that means nothing (sane_ratio) counts as 1.0.
    void set_speed(float speed);
    void set_pitch(float pitch);
    void set_stretch_mode(bool linked);
    void set_monitor_gain_db(float db);
    void set_edit_gain_db(float db);
    void set_muted(bool muted);
    void set_force_downmix_to_stereo(bool force);

    bool is_reversed() const;
    double source_position_secs() const;
    // Takes (and zeroes) the peak of each metered channel; answers min(out.size(), metered, 8).
    std::size_t take_output_level_peak(std::span<float> out);
    void drain_status_into(std::vector<EngineStatus>& out);
    std::vector<EngineStatus> drain_status();
    // The error the stream reported since the last call, if any (the device was lost), or,
    // once, that its device has taken no frames for kStallLimit (a sound server that hangs).
    // Either is written to standard error as a stream error.
    std::optional<std::string> take_stream_error();
    // Frames queued for the device and not yet taken by its callback. Only the thread that
    // runs the callback may ask (a test driving the test host), so that it can take no more
    // than the mixer has made ready: an underrun is then never the test's own doing.
    std::size_t queued_frames() const;

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::size_t pcm_capacity() const { return pcm_capacity_; }

private:
    Engine() = default;

    std::shared_ptr<SharedState> shared_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<float>> pitch_;
    std::shared_ptr<std::atomic<std::uint32_t>> stretch_mode_;
    std::mutex command_mu_;
    ring::Producer<EngineCommand> commands_;
    std::mutex mixer_status_mu_;
    ring::Consumer<EngineStatus> mixer_statuses_;
    std::mutex callback_status_mu_;
    ring::Consumer<EngineStatus> callback_statuses_;
    std::thread mixer_;
    std::thread worker_;
    std::unique_ptr<output::Stream> stream_;
    std::shared_ptr<CallbackContext> callback_;
    std::shared_ptr<StreamFault> fault_;
    bool stall_reported_ = false;
    std::uint32_t sample_rate_ = 0;
    std::size_t pcm_capacity_ = 0;
};

// Names of every device that supports output, in the host's order, as far as the host knows
// them without waiting for the audio system; unreadable names are left out.
std::expected<std::vector<std::string>, AudioEngineError> list_output_devices(output::Host& host);

// The line a stream error writes to standard error.
void on_stream_error(const std::string& error);

}  // namespace quarn_audio::engine
