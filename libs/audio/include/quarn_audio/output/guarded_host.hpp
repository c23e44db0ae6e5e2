// A host whose opening and every device query run on one thread of its own,
// "corvane-devices", so that an audio library that never returns (a sound server that hangs,
// a stale lock) can hold nothing but that thread.
//
// Opening starts at once. `wait_ready` waits for it within the bound; any other call is
// handed to the thread and waited for within the bound too. While the host is not open, and
// from a call that overran the bound until that call returns, every call answers at once as
// a machine without devices would (no devices, no default device), with the reason
// "音频系统 {} 秒内没有响应". Device names and output support are read where the device was
// made; the default configuration and the building of a stream go through the thread.
// Streams, once built, are the inner host's own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "quarn_audio/output/host.hpp"

namespace quarn_audio::output {

class GuardedHost final : public Host {
public:
    using Opener = std::function<std::shared_ptr<Host>()>;
    // The production bound.
    static constexpr std::chrono::milliseconds kDefaultLimit{5000};

    // `open` runs on the host's thread; a null host or an exception leaves the host without
    // devices.
    static std::shared_ptr<GuardedHost> create(Opener open, std::chrono::milliseconds limit = kDefaultLimit);
    // Lets the thread go: it ends once the call it may be stuck in returns.
    ~GuardedHost() override;

    std::expected<void, std::string> wait_ready() override;
    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override;
    std::shared_ptr<Device> default_output_device() override;
    std::expected<void, std::string> promote_current_thread(std::uint32_t sample_rate) override;

    struct Worker;

private:
    explicit GuardedHost(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
    std::shared_ptr<Worker> worker_;
};

}  // namespace quarn_audio::output
