// The machine's output devices through PortAudio. Every device is offered with 32-bit float
// samples at its default rate and with its own channel count when that is at most 8, else 2.
// PortAudio is initialised on first use and sees the devices present at that moment. All
// calls into it run under one host mutex. A stream that goes inactive without having been
// paused (the device was lost) is reported as a stream error.
#pragma once

#include <memory>
#include <mutex>

#include "quarn_audio/output/host.hpp"

namespace quarn_audio::output {

class PortAudioHost final : public Host, public std::enable_shared_from_this<PortAudioHost> {
public:
    static std::shared_ptr<PortAudioHost> create();
    ~PortAudioHost() override;

    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override;
    std::shared_ptr<Device> default_output_device() override;

    // The host mutex; held by every call into PortAudio.
    std::mutex& mutex() { return mu_; }

private:
    PortAudioHost() = default;
    // Under the mutex: initialises PortAudio once; the error is its text.
    std::expected<void, std::string> ensure_initialised();

    std::mutex mu_;
    bool initialised_ = false;
};

}  // namespace quarn_audio::output
