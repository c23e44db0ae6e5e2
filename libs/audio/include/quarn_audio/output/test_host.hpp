// A scripted host for tests (the library's and the application's): devices with any name,
// configuration and sample format, failures on demand, and a callback that the test runs on
// its own thread with `pump`, so that playback advances exactly as far as the test says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "quarn_audio/output/host.hpp"

namespace quarn_audio::output {

struct TestDeviceSpec {
    TestDeviceSpec(std::optional<std::string> name = "Test Output", bool output = true,
                   std::expected<StreamConfig, std::string> config = StreamConfig{})
        : name(std::move(name)), output(output), config(std::move(config)) {}

    std::optional<std::string> name;  // none: the name cannot be read
    bool output = true;
    std::expected<StreamConfig, std::string> config;
    std::optional<std::string> build_error;  // building a stream fails with this text
    std::optional<std::string> play_error;   // starting a stream fails with this text
};

class TestHost final : public Host, public std::enable_shared_from_this<TestHost> {
public:
    // The device at `default_index` is the default output device (none: no default).
    static std::shared_ptr<TestHost> create(std::vector<TestDeviceSpec> devices = {TestDeviceSpec{}},
                                            std::optional<std::size_t> default_index = 0);

    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override;
    std::expected<std::shared_ptr<Device>, std::string> default_output_device() override;
    std::expected<void, std::string> promote_current_thread(std::uint32_t sample_rate) override;
    // Counted apart, and refused alike, so that the thread is left as it is.
    std::expected<void, std::string> promote_mixer_thread() override;

    // Scripting.
    void set_devices(std::vector<TestDeviceSpec> devices, std::optional<std::size_t> default_index = 0);
    void set_enumerate_error(std::optional<std::string> error);
    void set_promotion_error(std::optional<std::string> error);
    // Every stream of the host reports that its device has taken no frames for this long
    // while it plays (zero: it takes them).
    void set_stall(std::chrono::nanoseconds stalled);

    // The newest stream that exists and plays.
    bool playing() const;
    std::optional<StreamConfig> playing_config() const;
    std::size_t streams_built() const;
    std::size_t promotions() const;
    std::size_t mixer_promotions() const;

    // Runs the playing stream's data callback on the calling thread for `frames` frames and
    // answers the buffer it filled (empty when nothing plays). T must match the format.
    template <typename T>
    std::vector<T> pump(std::size_t frames) {
        std::vector<T> buf;
        run_callback(frames, sizeof(T), [&](std::size_t samples) -> void* {
            buf.resize(samples);
            // A pattern the callback must overwrite everywhere.
            std::memset(static_cast<void*>(buf.data()), 0x5A, samples * sizeof(T));
            return buf.data();
        });
        return buf;
    }
    // Reports `text` through the playing stream's error callback.
    void fail_stream(const std::string& text);

    struct StreamState;

private:
    TestHost() = default;
    void run_callback(std::size_t frames, std::size_t sample_size, const std::function<void*(std::size_t)>& alloc);
    std::shared_ptr<StreamState> playing_stream() const;

    friend class TestDevice;
    friend class TestStream;

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::optional<std::size_t> default_index_;
    std::optional<std::string> enumerate_error_;
    std::optional<std::string> promotion_error_;
    std::vector<std::weak_ptr<StreamState>> streams_;
    std::size_t streams_built_ = 0;
    std::size_t promotions_ = 0;
    std::size_t mixer_promotions_ = 0;
    std::atomic<std::int64_t> stall_ns_{0};
    // Held while a callback runs and while a stream stops, as a device driver would.
    std::mutex callback_mu_;
};

}  // namespace quarn_audio::output
