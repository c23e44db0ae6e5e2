// The application side of the audio thread "corvane-audio": the command channel to it and
// the cells it publishes (position, output levels, engine statuses). The thread alone owns
// the playback engine; everything else goes through this bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_desktop/channel.hpp"
#include "corvane_desktop/sync.hpp"
#include "quarn_audio/messages.hpp"
#include "quarn_audio/output/host.hpp"

namespace corvane_desktop {

using EngineStatus = quarn_audio::messages::EngineStatus;

namespace audio_cmd {
struct Play {
    double start = 0.0;     // seconds
    double duration = 0.0;  // seconds
    std::string path;       // absolute path of the file
};
struct PlayReversed {
    double start = 0.0;
    double duration = 0.0;
    std::string path;
};
struct IsReversed {
    Sender<bool> reply;
};
struct Stop {};
struct Pause {};
struct Resume {};
struct SetLoop {
    bool enabled = false;
};
struct SetSpeed {
    float speed = 1.0f;
};
struct SetPitch {
    float pitch = 1.0f;
};
struct SetStretchMode {
    bool linked = true;
};
struct SetMonitorGainDb {
    float db = 0.0f;
};
struct SetEditGainDb {
    float db = 0.0f;
};
struct SetMuted {
    bool muted = false;
};
struct SetForceDownmix {
    bool enabled = false;
};
struct SetOutputDevice {
    std::optional<std::string> name;  // none: the system default
};
}  // namespace audio_cmd

using AudioCmd = std::variant<audio_cmd::Play, audio_cmd::PlayReversed, audio_cmd::IsReversed, audio_cmd::Stop,
                              audio_cmd::Pause, audio_cmd::Resume, audio_cmd::SetLoop, audio_cmd::SetSpeed,
                              audio_cmd::SetPitch, audio_cmd::SetStretchMode, audio_cmd::SetMonitorGainDb,
                              audio_cmd::SetEditGainDb, audio_cmd::SetMuted, audio_cmd::SetForceDownmix,
                              audio_cmd::SetOutputDevice>;

struct AudioBridge {
    // The statuses list keeps the newest ones only, so a front end that stops polling
    // cannot make it grow without bound.
    static constexpr std::size_t kMaxStatuses = 256;
    // Frames of the engine's output ring: 250 ms at 48 kHz.
    static constexpr std::size_t kPcmCapacity = 12000;

    Sender<AudioCmd> commands;
    // Bits of an f64, the playback position in seconds.
    std::shared_ptr<std::atomic<std::uint64_t>> position;
    std::shared_ptr<Mutex<std::vector<float>>> levels;
    std::shared_ptr<Mutex<std::vector<EngineStatus>>> statuses;
    // Where the devices come from, for listing them on the main thread (from what the host
    // already knows: the main thread never waits for the audio system).
    std::shared_ptr<quarn_audio::output::Host> host;

    // Starts "corvane-audio" on `output_device` (absent: the system default) of the host
    // start-up picks; the error is the system's reason when the thread cannot start.
    static std::expected<AudioBridge, std::string> spawn(const std::optional<std::string>& output_device);
    static std::expected<AudioBridge, std::string> spawn_with_host(std::shared_ptr<quarn_audio::output::Host> host,
                                                                   const std::optional<std::string>& output_device);

    // False when the audio thread has ended.
    bool send(AudioCmd command) const { return commands.send(std::move(command)); }
    double position_secs() const;
};

// Appends to a statuses list, keeping the newest kMaxStatuses.
void append_statuses(Mutex<std::vector<EngineStatus>>& list, std::vector<EngineStatus> more);

}  // namespace corvane_desktop
