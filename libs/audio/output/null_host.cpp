/*
 * Simulates an output device with no hardware: a stream's thread calls the data callback once per
 * period into a scratch float buffer whose contents are discarded. The host exposes a single
 * device, whose default configuration is the only one it accepts. play starts the thread, and
 * pause or destruction stops and joins it. Playing again after a pause starts a new thread with a
 * fresh schedule.
 */
#include "quarn_audio/output/null_host.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarn_audio::output {

namespace {

class NullStream final : public Stream {
public:
    NullStream(std::chrono::microseconds period, DataCallback data) : period_(period), data_(std::move(data)) {}
    ~NullStream() override { stop(); }

    std::expected<void, std::string> play() override {
        std::lock_guard lock(mu_);
        // Already running, so a second play is a no-op.
        if (thread_.joinable()) return {};
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return {};
    }

    std::expected<void, std::string> pause() override {
        stop();
        return {};
    }

private:
    // The thread is moved out under the lock but joined outside it; run relocks mu_ between
    // callbacks, so joining while holding it would deadlock.
    void stop() {
        std::thread t;
        {
            std::lock_guard lock(mu_);
            running_ = false;
            t = std::move(thread_);
        }
        cv_.notify_all();
        if (t.joinable()) t.join();
    }

    // The buffer is reused and never cleared, and the callback's result is ignored.
    void run() {
        std::vector<float> buf(NullHost::kFramesPerCallback * NullHost::kChannels);
        // An absolute schedule: a late callback is followed by an early one, so the device
        // consumes exactly its rate over time.
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mu_);
        while (running_) {
            next += period_;
            // True only when running_ turned false, which ends the loop; a timeout returns false
            // and runs one callback. With a 10 ms period and a 15 ms callback the next deadline
            // has already passed, so the wait returns at once and the schedule catches up.
            if (cv_.wait_until(lock, next, [&] { return !running_; })) break;
            // The callback runs unlocked, so stop can clear running_ meanwhile; the loop checks it
            // again after relocking.
            lock.unlock();
            (void)data_(buf.data(), buf.size());
            lock.lock();
        }
    }

    std::chrono::microseconds period_;
    DataCallback data_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = false;
    std::thread thread_;
};

class NullDevice final : public Device {
public:
    explicit NullDevice(std::chrono::microseconds period) : period_(period) {}

    std::optional<std::string> name() const override { return std::string(NullHost::kDeviceName); }
    bool supports_output() const override { return true; }
    std::expected<StreamConfig, std::string> default_output_config() const override {
        return StreamConfig{NullHost::kChannels, NullHost::kSampleRate, SampleFormat::F32};
    }
    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback) override {
        // Only the exact default (kChannels, kSampleRate, F32) is accepted; the error callback is
        // dropped because this stream never fails.
        if (config != *default_output_config()) return std::unexpected(std::string("unsupported stream configuration"));
        return std::make_unique<NullStream>(period_, std::move(data));
    }

private:
    std::chrono::microseconds period_;
};

}  // namespace

// The device is built once and handed out by both lookups, so every caller shares it.
NullHost::NullHost(std::chrono::microseconds period) : device_(std::make_shared<NullDevice>(period)) {}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> NullHost::devices() {
    return std::vector<std::shared_ptr<Device>>{device_};
}

std::expected<std::shared_ptr<Device>, std::string> NullHost::default_output_device() { return device_; }

}  // namespace quarn_audio::output
