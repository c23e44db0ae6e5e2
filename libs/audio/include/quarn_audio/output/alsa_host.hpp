// The machine's output devices through ALSA's own library (libasound), written here rather
// than taken from a layer over every sound system: ALSA's "default" device already reaches
// the desktop's sound server (PulseAudio or PipeWire, through their ALSA plugins) and the
// sound cards where no server runs, while the layers over every sound system (PortAudio,
// RtAudio as Debian builds them) link the JACK client library and open it on start, whose
// shared-memory lock can hang every client after one died mid-open. Nothing here opens JACK:
// a device of ALSA's that leads to JACK (its "jack" plugin) is listed and opened only while
// a JACK server runs for this user.
//
// ALSA's configuration is read afresh for every listing and every opening, as a program started
// then would read it: which device "default" is (the desktop's sound server, or a card) is
// settled while the files are read, and a sound server may start, stop or restart while the
// program runs. Devices are ALSA's named PCMs that play, from its device hints ("default"
// first): listing opens nothing, a device is opened when it is chosen or played. Each is
// offered with 32-bit float samples at 48000 Hz when it takes that rate (else 44100 Hz, else
// the nearest), with its own channel count when that is at most 8, else 2; a device that takes
// none of these directly is opened through ALSA's converting "plug" layer. A stream runs its
// callback on a thread of its own, "corvane-output", one period at a time; an underrun or a
// suspend is recovered quietly. A device that fails otherwise, or keeps underrunning without
// taking frames (what a sound server that went away leaves behind), is opened afresh, once,
// as a program started then would open it, so that a restarted server is used at once; when
// it cannot be opened, the stream stops and says why through its error callback (the device
// was lost), and so it does when the fresh device fails again: at once, or, when it keeps
// underrunning, after two seconds of waiting for it a period at a time. A device that takes
// no frames is told by `stalled_for`. After a while without sound a stream stops its device
// (emptied of the silence it held), so that the sound server sees it inactive and may suspend
// its sink; the next sound starts it again.
#pragma once

#include <chrono>
#include <memory>

#include "quarn_audio/output/host.hpp"

namespace quarn_audio::output {

class AlsaHost final : public Host {
public:
    // How long a stream goes without sound before it stops its device.
    static constexpr std::chrono::milliseconds kIdleBeforeSuspend{10'000};

    // ALSA's error lines (which it would print to standard error) go to `log` while this host
    // is the newest alive, process-wide; once no host is left, ALSA's handler is the one it
    // had before.
    static std::shared_ptr<AlsaHost> create(LibraryLog log = {},
                                            std::chrono::milliseconds idle_before_suspend = kIdleBeforeSuspend);
    ~AlsaHost() override;

    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override;
    std::expected<std::shared_ptr<Device>, std::string> default_output_device() override;

private:
    explicit AlsaHost(std::chrono::milliseconds idle_before_suspend) : idle_before_suspend_(idle_before_suspend) {}
    const std::chrono::milliseconds idle_before_suspend_;
};

// Whether a JACK server of this user (the server named by JACK_DEFAULT_SERVER, else
// "default") takes connections on its socket under `socket_dir`.
bool jack_server_running(const std::string& socket_dir = "/dev/shm");

}  // namespace quarn_audio::output
