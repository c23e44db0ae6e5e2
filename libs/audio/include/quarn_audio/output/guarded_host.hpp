// A host whose every call into the audio library runs on threads of its own, each caller
// waiting within a bound, so that a library that never returns (a sound server that hangs, a
// stale lock) holds nothing but the thread inside it.
//
// Device work ("corvane-devices": opening the host, listing, the default device and its
// configuration, building streams) is served by one thread at a time; a call that runs longer
// than the bound answers "音频系统 {} 秒内没有响应" and leaves its thread to it, and a fresh
// thread serves the calls after it (a few at most are left so; beyond that calls answer at once
// until one returns). A call that has not begun within the bound answers the same and is not
// run; one that has begun has the whole bound to run. A call that throws answers
// "音频系统调用失败：{}". While the host is not open, every call answers at once as a machine
// without devices would, with that reason; `wait_ready` waits for the opening within the bound.
//
// The names of the devices that play are kept by the device thread, refreshed at each
// `output_device_names` and every two seconds, so that asking for them does not wait for the
// audio system: only until its first listing is known, right after start, and at most a
// second (once; past that it answers what is known, none).
//
// Each stream's own calls (play, pause, release) run in order on a thread of the stream,
// "corvane-stream": play and pause within the bound, and the release without anyone
// waiting for it, so that closing a stream on a hung server holds no caller. A new stream on
// the same device (and the device's configuration, which may open it) waits instead, within
// the bound, until the streams released before are closed: a device that one stream at a
// time may hold is free again. Releases that overrun are left to their threads; once two
// streams of a device are left so, the device answers at once that the audio system does
// not answer, and opens nothing more, until one returns.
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
    // How often the kept device names are refreshed while nobody asks.
    static constexpr std::chrono::milliseconds kRefreshPeriod{2000};
    // How long asking for the names waits for the first listing.
    static constexpr std::chrono::milliseconds kFirstListingWait{1000};

    // `open` runs on the host's thread; a null host or an exception leaves the host without
    // devices.
    static std::shared_ptr<GuardedHost> create(Opener open, std::chrono::milliseconds limit = kDefaultLimit,
                                               std::chrono::milliseconds first_listing = kFirstListingWait);
    // Lets the threads go: each ends once the call it may be stuck in returns.
    ~GuardedHost() override;

    std::expected<void, std::string> wait_ready() override;
    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override;
    std::expected<std::shared_ptr<Device>, std::string> default_output_device() override;
    // The kept names; waits only for the first listing (see above).
    std::expected<std::vector<std::string>, std::string> output_device_names() override;
    std::expected<void, std::string> promote_current_thread(std::uint32_t sample_rate) override;
    std::expected<void, std::string> promote_mixer_thread() override;

    // The bound for calls from now on, for streams already built too (a test shortens it to
    // make a call overrun, and lengthens it for calls that must answer).
    void set_limit(std::chrono::milliseconds limit);
    // How many callers wait now for the release of streams of `device`: a test orders its
    // steps by it, as nothing else shows that a caller has come that far.
    std::size_t waiting_for_releases(const std::string& device) const;

    struct State;

private:
    explicit GuardedHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace quarn_audio::output
