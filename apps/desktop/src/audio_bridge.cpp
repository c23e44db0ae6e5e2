#include "corvane_desktop/audio_bridge.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "corvane_desktop/log_file.hpp"
#include "corvane_desktop/thread.hpp"
#include "quarn_audio/engine.hpp"
#include "quarn_audio/playback_texts.hpp"

namespace corvane_desktop {

namespace {

namespace texts = quarn_audio::texts;
namespace status = quarn_audio::messages::status;
using quarn_audio::engine::Engine;

constexpr auto kWait = std::chrono::milliseconds(20);

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The settings in force. A new engine (another device, or the same one after it was lost)
// takes them, so that what the front end shows stays true.
struct Settings {
    float speed = 1.0f;
    float pitch = 1.0f;
    bool linked = true;
    float monitor_db = 0.0f;
    float edit_db = 0.0f;
    bool loop = false;
    bool muted = false;
    bool force_downmix = false;

    void apply(Engine& e) const {
        e.set_speed(speed);
        e.set_pitch(pitch);
        e.set_stretch_mode(linked);
        e.set_monitor_gain_db(monitor_db);
        e.set_edit_gain_db(edit_db);
        e.set_loop(loop);
        e.set_muted(muted);
        e.set_force_downmix_to_stereo(force_downmix);
    }
};

class AudioThread {
public:
    AudioThread(Receiver<AudioCmd> rx, std::shared_ptr<quarn_audio::output::Host> host,
                std::optional<std::string> device, AudioBridge cells)
        : rx_(std::move(rx)), host_(std::move(host)), device_(std::move(device)), cells_(std::move(cells)) {}

    void run() {
        start();
        for (;;) {
            RecvStatus got = RecvStatus::Timeout;
            auto command = rx_.recv_timeout(kWait, &got);
            if (command) handle(*command);
            else if (got == RecvStatus::Disconnected) break;
            watch_stream();
            publish();
        }
        engine_.reset();
    }

private:
    std::expected<std::unique_ptr<Engine>, quarn_audio::engine::AudioEngineError> build(
        const std::optional<std::string>& name) {
        return Engine::with_device(host_, AudioBridge::kPcmCapacity, name);
    }

    void adopt(std::unique_ptr<Engine> engine) {
        settings_.apply(*engine);
        engine_ = std::move(engine);
        start_error_.reset();
    }

    // The named device, else the system default; false when neither opens (start_error_
    // says why).
    bool open_engine(bool announce) {
        auto built = build(device_);
        if (!built && device_) {
            if (announce) print_line(fmt::format(texts::NAMED_DEVICE_FALLBACK, built.error().display()));
            built = build(std::nullopt);
        }
        if (!built) {
            start_error_ = built.error().display();
            return false;
        }
        adopt(std::move(*built));
        return true;
    }

    // Without an engine the thread goes on: each play tries again (the audio system may
    // answer by then) and reports why when it still cannot, and choosing a device tries too.
    void start() {
        if (open_engine(true)) return;
        print_line(fmt::format(texts::ENGINE_START_FAILED_LINE, *start_error_));
        publish_status({status::Error{fmt::format(texts::ENGINE_START_FAILED, *start_error_)}});
    }

    // A lost device, or one that takes no frames (its sound server hangs), only prints in the
    // engine; here the front end learns of it and the engine goes, with whatever was queued
    // for it, so that nothing sent meanwhile sounds later. The next play builds a new one as
    // at start: building it now could wait for the audio system that just failed. Nothing
    // sounds from then on, so the meter reads silence rather than hold the last level
    // published, which no engine would replace.
    void watch_stream() {
        if (!engine_) return;
        auto error = engine_->take_stream_error();
        if (!error) return;
        engine_.reset();
        cells_.levels->with([](std::vector<float>& levels) { std::fill(levels.begin(), levels.end(), 0.0f); });
        publish_status({status::Error{fmt::format(texts::STREAM_ERROR, *error)}, status::Stopped{}});
    }

    void handle(AudioCmd& command) {
        std::visit([&](auto& c) { on(c); }, command);
    }

    void on(audio_cmd::Play& c) { play(c.path, c.start, c.duration, false); }
    void on(audio_cmd::PlayReversed& c) { play(c.path, c.start, c.duration, true); }
    void on(audio_cmd::IsReversed& c) { (void)c.reply.send(engine_ && engine_->is_reversed()); }
    void on(audio_cmd::Stop&) {
        if (engine_) engine_->stop();
    }
    void on(audio_cmd::Pause&) {
        if (engine_) engine_->pause();
    }
    void on(audio_cmd::Resume&) {
        if (engine_) engine_->resume();
    }
    void on(audio_cmd::SetLoop& c) { set(settings_.loop, c.enabled, &Engine::set_loop); }
    void on(audio_cmd::SetSpeed& c) { set(settings_.speed, c.speed, &Engine::set_speed); }
    void on(audio_cmd::SetPitch& c) { set(settings_.pitch, c.pitch, &Engine::set_pitch); }
    void on(audio_cmd::SetStretchMode& c) { set(settings_.linked, c.linked, &Engine::set_stretch_mode); }
    void on(audio_cmd::SetMonitorGainDb& c) { set(settings_.monitor_db, c.db, &Engine::set_monitor_gain_db); }
    void on(audio_cmd::SetEditGainDb& c) { set(settings_.edit_db, c.db, &Engine::set_edit_gain_db); }
    void on(audio_cmd::SetMuted& c) { set(settings_.muted, c.muted, &Engine::set_muted); }
    void on(audio_cmd::SetForceDownmix& c) {
        set(settings_.force_downmix, c.enabled, &Engine::set_force_downmix_to_stereo);
    }

    void on(audio_cmd::SetOutputDevice& c) {
        device_ = c.name;
        auto built = build(c.name);
        if (!built) {
            if (!engine_) start_error_ = built.error().display();
            publish_status({status::Error{fmt::format(texts::SWITCH_DEVICE_FAILED, built.error().display())}});
            return;
        }
        adopt(std::move(*built));  // the old engine goes only once the new one runs
    }

    // Kept for the engines to come; given to the one running now.
    template <typename T>
    void set(T& field, T value, void (Engine::*apply)(T)) {
        field = value;
        if (engine_) ((*engine_).*apply)(value);
    }

    void play(const std::string& path, double start, double duration, bool reversed) {
        if (!engine_ && !open_engine(false)) {
            publish_status({status::Error{fmt::format(texts::ENGINE_START_FAILED, start_error_.value_or(""))},
                            status::Stopped{}});
            return;
        }
        if (reversed) engine_->play_reversed(path, start, duration);
        else engine_->play_from(path, start, duration);
    }

    void publish_status(std::vector<EngineStatus> statuses) { append_statuses(*cells_.statuses, std::move(statuses)); }

    void publish() {
        if (!engine_) return;
        cells_.position->store(std::bit_cast<std::uint64_t>(engine_->source_position_secs()));
        std::array<float, 8> peaks{};
        const std::size_t n = engine_->take_output_level_peak(peaks);
        cells_.levels->with([&](std::vector<float>& levels) { levels.assign(peaks.begin(), peaks.begin() + n); });
        engine_->drain_status_into(drained_);
        if (!drained_.empty()) publish_status(std::move(drained_));
        drained_.clear();
    }

    Receiver<AudioCmd> rx_;
    std::shared_ptr<quarn_audio::output::Host> host_;
    std::optional<std::string> device_;
    AudioBridge cells_;
    std::unique_ptr<Engine> engine_;
    Settings settings_;
    std::optional<std::string> start_error_;
    std::vector<EngineStatus> drained_;
};

}  // namespace

void append_statuses(Mutex<std::vector<EngineStatus>>& list, std::vector<EngineStatus> more) {
    list.with([&](std::vector<EngineStatus>& all) {
        for (auto& s : more) all.push_back(std::move(s));
        if (all.size() > AudioBridge::kMaxStatuses)
            all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(AudioBridge::kMaxStatuses));
    });
}

double AudioBridge::position_secs() const { return std::bit_cast<double>(position->load()); }

std::expected<AudioBridge, std::string> AudioBridge::spawn(const std::optional<std::string>& output_device) {
    // The audio libraries' own lines go to the diagnostic log, not the terminal.
    auto host = quarn_audio::output::default_host([](std::string_view line) {
        log_file::log_line("diag", fmt::format("[{}] {}", texts::AUDIO_LOG_AREA, line));
    });
    return spawn_with_host(std::move(host), output_device);
}

std::expected<AudioBridge, std::string> AudioBridge::spawn_with_host(std::shared_ptr<quarn_audio::output::Host> host,
                                                                     const std::optional<std::string>& output_device) {
    auto [tx, rx] = make_channel<AudioCmd>();
    AudioBridge bridge{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(std::bit_cast<std::uint64_t>(0.0)),
                       std::make_shared<Mutex<std::vector<float>>>(),
                       std::make_shared<Mutex<std::vector<EngineStatus>>>(), host};
    // The thread holds the cells but not the sender: once every sender is gone it ends.
    AudioBridge cells{Sender<AudioCmd>(nullptr), bridge.position, bridge.levels, bridge.statuses, host};
    auto thread = Thread::spawn("corvane-audio",
                                [rx = std::move(rx), host, output_device, cells = std::move(cells)]() mutable {
                                    AudioThread(std::move(rx), std::move(host), std::move(output_device),
                                                std::move(cells))
                                        .run();
                                });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return bridge;
}

}  // namespace corvane_desktop
