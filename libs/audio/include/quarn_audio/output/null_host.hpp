// A host with one silent device, "Null Output" (48000 Hz, 2 channels, 32-bit float), whose
// stream calls back from its own thread with 480 frames on an absolute schedule, every
// 10 ms unless a test asks for a faster pace. Playback then runs in real time on machines
// without a sound card.
#pragma once

#include <chrono>

#include "quarn_audio/output/host.hpp"

namespace quarn_audio::output {

class NullHost final : public Host {
public:
    static constexpr std::string_view kDeviceName = "Null Output";
    static constexpr std::uint32_t kSampleRate = 48000;
    static constexpr std::uint16_t kChannels = 2;
    static constexpr std::size_t kFramesPerCallback = 480;

    explicit NullHost(std::chrono::microseconds period = std::chrono::milliseconds(10));

    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override;
    std::expected<std::shared_ptr<Device>, std::string> default_output_device() override;

private:
    std::shared_ptr<Device> device_;
};

}  // namespace quarn_audio::output
