// The audition benchmark's private sound servers: PulseAudio, and PipeWire with WirePlumber,
// each with a null sink "s" at 48 kHz, run from a temporary folder so that nothing of the
// machine's is touched; and the ALSA configuration that lets clients reach PipeWire.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_bench::first_sound {

namespace fs = std::filesystem;

// A sound server of the benchmark's own with a null sink "s" at 48 kHz as the default. Made
// while no other is, it points every client this process starts (and ALSA in this process) at
// itself through the environment.
class SoundServer {
public:
    virtual ~SoundServer() = default;
    // Starts its processes; `answering` tells when it serves.
    virtual bool launch() = 0;
    // Whether it serves now, with "s" as its default sink.
    virtual bool answering() = 0;
    // Ends it as a crash does.
    virtual void crash() = 0;
    // A recorder of the sink's monitor: raw 32-bit float stereo at 48 kHz on stdout.
    virtual std::vector<std::string> recorder() const = 0;
    // How the server sees the stream of process `pid` (if any) and the sink.
    virtual std::string view(pid_t pid) = 0;
    // Lets the sink be suspended while nothing uses it, and stops that again.
    virtual void let_sink_suspend() {}
    virtual void keep_sink_awake() {}
    // How long after a crash the benchmark starts it again.
    virtual std::chrono::milliseconds restart_delay() const = 0;

    // Launches it and waits (5 s at most) until it answers.
    bool start();
};

// PulseAudio, reached through a socket in a temporary folder without a cookie.
class PrivatePulse final : public SoundServer {
public:
    explicit PrivatePulse(const fs::path& dir);
    ~PrivatePulse() override;

    bool launch() override;
    bool answering() override;
    void crash() override;
    std::vector<std::string> recorder() const override;
    std::string view(pid_t pid) override;
    void let_sink_suspend() override;
    void keep_sink_awake() override;
    std::chrono::milliseconds restart_delay() const override;

private:
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    std::string module_;
};

// PipeWire with WirePlumber, the sink made by a configuration fragment; WirePlumber gets a
// D-Bus session bus of its own.
class PrivatePipeWire final : public SoundServer {
public:
    explicit PrivatePipeWire(const fs::path& dir);
    ~PrivatePipeWire() override;

    bool has_bus() const { return !bus_.empty(); }

    bool launch() override;
    bool answering() override;
    void crash() override;
    // The graph runs at the shortest latency its streams ask for: a recorder asking for a few
    // milliseconds would make every stream on a busy machine break, so it asks for the
    // program's own period.
    std::vector<std::string> recorder() const override;
    std::string view(pid_t pid) override;
    std::chrono::milliseconds restart_delay() const override;

private:
    static std::size_t count_env();

    fs::path runtime_;
    std::string bus_;
    pid_t bus_pid_ = -1;
    pid_t pipewire_ = -1;
    pid_t wireplumber_ = -1;
};

// PipeWire's ALSA plugin, taken from the pipewire-alsa package into `dir` rather than
// installed (installing it would change the machine's ALSA default): the `.asoundrc` text that
// makes "default" PipeWire, or none with the reason in `why`.
std::optional<std::string> pipewire_asoundrc(const fs::path& dir, std::string& why);

// The programs a server's benchmarks start, with the package of each.
const std::vector<std::pair<std::string, std::string>>& needed(const std::string& server);

}  // namespace corvane_bench::first_sound
