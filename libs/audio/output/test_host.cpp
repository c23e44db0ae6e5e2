/*
 * Provides a scripted host for tests: devices come from specs, and each built stream registers its
 * shared state with the host through a weak reference. Tests drive playback themselves:
 * run_callback pumps the newest playing stream's data callback, fail_stream fires its error
 * callback, and counters record builds and promotions. Two mutexes split the work: mu_ guards
 * configuration, the stream list and counters, while callback_mu_ serialises callbacks with play,
 * pause and destruction, so no callback runs on a stream after it stops.
 */
#include "quarn_audio/output/test_host.hpp"

#include <atomic>

namespace quarn_audio::output {

struct TestHost::StreamState {
    StreamConfig config;
    DataCallback data;
    ErrorCallback error;
    // Set under the host's callback mutex, so that no callback runs once a stream stopped;
    // read without it to find the stream to pump.
    std::atomic<bool> playing{false};
};

class TestStream final : public Stream {
public:
    TestStream(std::shared_ptr<TestHost> host, std::shared_ptr<TestHost::StreamState> state,
               std::optional<std::string> play_error)
        : host_(std::move(host)), state_(std::move(state)), play_error_(std::move(play_error)) {}

    // Taking callback_mu_ waits out a callback in progress; the state itself may outlive this
    // stream through run_callback's reference.
    ~TestStream() override {
        std::lock_guard lock(host_->callback_mu_);
        state_->playing = false;
    }

    std::expected<void, std::string> play() override {
        // The scripted failure returns before the lock, leaving the stream not playing.
        if (play_error_) return std::unexpected(*play_error_);
        std::lock_guard lock(host_->callback_mu_);
        state_->playing = true;
        return {};
    }

    std::expected<void, std::string> pause() override {
        std::lock_guard lock(host_->callback_mu_);
        state_->playing = false;
        return {};
    }

    std::chrono::nanoseconds stalled_for() const override {
        // A single stall value on the host applies to whichever stream is playing.
        if (!state_->playing) return {};
        return std::chrono::nanoseconds(host_->stall_ns_.load());
    }

private:
    std::shared_ptr<TestHost> host_;
    std::shared_ptr<TestHost::StreamState> state_;
    std::optional<std::string> play_error_;
};

class TestDevice final : public Device {
public:
    // Weak because the host holds its devices through shared pointers; a shared one would form a
    // cycle.
    TestDevice(std::weak_ptr<TestHost> host, TestDeviceSpec spec) : host_(std::move(host)), spec_(std::move(spec)) {}

    std::optional<std::string> name() const override { return spec_.name; }
    bool supports_output() const override { return spec_.output; }
    std::expected<StreamConfig, std::string> default_output_config() const override { return spec_.config; }

    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback error) override {
        // A scripted build error wins even if the host is gone.
        if (spec_.build_error) return std::unexpected(*spec_.build_error);
        auto host = host_.lock();
        if (!host) return std::unexpected(std::string("host is gone"));
        auto state = std::make_shared<TestHost::StreamState>();
        state->config = config;
        state->data = std::move(data);
        state->error = std::move(error);
        {
            std::lock_guard lock(host->mu_);
            // Only a weak reference stays in the list, so destroyed streams drop out of
            // playing_stream's search.
            host->streams_.push_back(state);
            ++host->streams_built_;
        }
        return std::make_unique<TestStream>(host, std::move(state), spec_.play_error);
    }

private:
    std::weak_ptr<TestHost> host_;
    TestDeviceSpec spec_;
};

std::shared_ptr<TestHost> TestHost::create(std::vector<TestDeviceSpec> devices, std::optional<std::size_t> default_index) {
    // Built before set_devices, whose weak_from_this needs the object already owned by a
    // shared_ptr.
    std::shared_ptr<TestHost> host(new TestHost());
    host->set_devices(std::move(devices), default_index);
    return host;
}

// Replaces the whole device list; streams built from old devices keep running. An out-of-range
// default index is accepted here.
void TestHost::set_devices(std::vector<TestDeviceSpec> devices, std::optional<std::size_t> default_index) {
    std::vector<std::shared_ptr<Device>> made;
    for (auto& spec : devices) made.push_back(std::make_shared<TestDevice>(weak_from_this(), std::move(spec)));
    std::lock_guard lock(mu_);
    devices_ = std::move(made);
    default_index_ = default_index;
}

void TestHost::set_enumerate_error(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    enumerate_error_ = std::move(error);
}

void TestHost::set_promotion_error(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    promotion_error_ = std::move(error);
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> TestHost::devices() {
    std::lock_guard lock(mu_);
    if (enumerate_error_) return std::unexpected(*enumerate_error_);
    return devices_;
}

std::expected<std::shared_ptr<Device>, std::string> TestHost::default_output_device() {
    std::lock_guard lock(mu_);
    // A missing or out-of-range index yields a null device as a success, not an error.
    if (!default_index_ || *default_index_ >= devices_.size()) return nullptr;
    return devices_[*default_index_];
}

void TestHost::set_stall(std::chrono::nanoseconds stalled) { stall_ns_.store(stalled.count()); }

std::expected<void, std::string> TestHost::promote_current_thread(std::uint32_t) {
    std::lock_guard lock(mu_);
    // Counted even when the scripted error makes the call fail.
    ++promotions_;
    if (promotion_error_) return std::unexpected(*promotion_error_);
    return {};
}

std::expected<void, std::string> TestHost::promote_mixer_thread() {
    std::lock_guard lock(mu_);
    ++mixer_promotions_;
    if (promotion_error_) return std::unexpected(*promotion_error_);
    return {};
}

std::shared_ptr<TestHost::StreamState> TestHost::playing_stream() const {
    // Newest first: during a device switch the new stream plays before the old one is gone.
    std::lock_guard lock(mu_);
    // Expired entries are skipped but never removed, so the list only grows.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
        if (auto s = it->lock(); s && s->playing) return s;
    return nullptr;
}

bool TestHost::playing() const { return playing_stream() != nullptr; }

std::optional<StreamConfig> TestHost::playing_config() const {
    auto s = playing_stream();
    if (!s) return std::nullopt;
    return s->config;
}

std::size_t TestHost::streams_built() const {
    std::lock_guard lock(mu_);
    return streams_built_;
}

std::size_t TestHost::promotions() const {
    std::lock_guard lock(mu_);
    return promotions_;
}

std::size_t TestHost::mixer_promotions() const {
    std::lock_guard lock(mu_);
    return mixer_promotions_;
}

void TestHost::run_callback(std::size_t frames, std::size_t sample_size,
                            const std::function<void*(std::size_t)>& alloc) {
    auto s = playing_stream();
    if (!s) return;
    std::lock_guard lock(callback_mu_);
    // Checked again under callback_mu_, because a pause can land between the search and the lock.
    if (!s->playing) return;
    // A size mismatch silently skips the call: a 2-byte request for an F32 stream does nothing.
    if (sample_size != sample_bytes(s->config.format)) return;
    // 256 frames on a stereo stream ask alloc for 512 samples; the callback then runs under
    // callback_mu_, so pause and destruction wait for it.
    const std::size_t samples = frames * s->config.channels;
    (void)s->data(alloc(samples), samples);
}

void TestHost::fail_stream(const std::string& text) {
    // Runs without callback_mu_ and reaches only the newest playing stream.
    if (auto s = playing_stream()) s->error(text);
}

}  // namespace quarn_audio::output
