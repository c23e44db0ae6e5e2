#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <alsa/asoundlib.h>

#include "../output/bounded_worker.hpp"
#include "gate.hpp"
#include "quarn_audio/engine.hpp"
#include "quarn_audio/output/alsa_host.hpp"
#include "quarn_audio/output/guarded_host.hpp"
#include "quarn_audio/output/null_host.hpp"
#include "quarn_audio/output/test_host.hpp"
#include "wav_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quarn_audio;
using namespace quarn_audio::output;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(NullHostTest, OneSilentDeviceCallingBackFromItsOwnThread) {
    NullHost host(1ms);
    auto devices = host.devices().value();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->name(), "Null Output");
    EXPECT_TRUE(devices[0]->supports_output());
    EXPECT_EQ(devices[0]->default_output_config().value(), (StreamConfig{2, 48000, SampleFormat::F32}));
    EXPECT_EQ(host.default_output_device().value(), devices[0]);

    std::atomic<int> calls{0};
    std::atomic<std::size_t> samples{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> other_thread{true};
    auto stream = devices[0]->build_output_stream(
        StreamConfig{2, 48000, SampleFormat::F32},
        [&](void*, std::size_t n) {
            samples = n;
            if (std::this_thread::get_id() == caller) other_thread = false;
            ++calls;
            return std::size_t{0};
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream);
    EXPECT_EQ(calls.load(), 0);  // nothing before play
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(wait_for([&] { return calls.load() >= 5; }));
    EXPECT_EQ(samples.load(), 960u);  // 480 frames of two channels
    EXPECT_TRUE(other_thread.load());
    ASSERT_TRUE((*stream)->pause());
    const int paused_at = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), paused_at);
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE(wait_for([&] { return calls.load() > paused_at; }));
    stream->reset();
    const int dropped_at = calls.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), dropped_at);
}

TEST(NullHostTest, TheEnginePlaysOnItInItsOwnTime) {
    test_wav::TempDir dir;
    auto path = dir.write("tone.wav", test_wav::pcm16_wav(44100, 2, 4410));
    auto host = std::make_shared<NullHost>(1ms);  // ten times real time
    auto engine = std::move(*engine::Engine::with_device(host, 12000, std::nullopt));
    engine->play_from(path, 0.0, 0.1);
    std::vector<engine::EngineStatus> seen;
    const engine::EngineStatus stopped = messages::status::Stopped{};
    ASSERT_TRUE(wait_for([&] {
        for (auto& s : engine->drain_status()) seen.push_back(s);
        return std::find(seen.begin(), seen.end(), stopped) != seen.end();
    }));
    EXPECT_THAT(seen, ::testing::IsSupersetOf({engine::EngineStatus(messages::status::SampleRateConverted{48000, 44100}),
                                              engine::EngineStatus(messages::status::Playing{0.0})}));
    EXPECT_NEAR(engine->source_position_secs(), 0.1, 1e-9);
}

// ---- the guard ----

// A bound no machine misses, for the calls that must answer; a test that needs a call to
// overrun shortens the bound for that call, and the gate makes sure it overruns.
constexpr std::chrono::milliseconds kAnswers = std::chrono::hours(1);
constexpr std::chrono::milliseconds kOverruns = 50ms;

// A host over the test host whose default-device lookup waits at a gate while `hold_default`
// is set, whose listing does while `hold_lists` is, and whose calls throw while `throws` is.
class GatedHost final : public Host {
public:
    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
        pass(hold_lists);
        return inner->devices();
    }
    std::expected<std::shared_ptr<Device>, std::string> default_output_device() override {
        pass(hold_default);
        return inner->default_output_device();
    }

    std::shared_ptr<TestHost> inner = TestHost::create({TestDeviceSpec{"Out"}});
    test_gate::Gate gate;
    std::atomic<bool> hold_default{false}, hold_lists{false}, throws{false};
    std::atomic<int> held{0};  // calls waiting at the gate now

private:
    void pass(const std::atomic<bool>& hold) {
        if (throws.load()) throw std::runtime_error("boom");
        if (!hold.load()) return;
        ++held;
        gate.wait();
        --held;
    }
};

std::shared_ptr<GuardedHost> guard(std::shared_ptr<Host> inner) {
    return GuardedHost::create([inner] { return inner; }, kAnswers);
}

std::optional<std::string> default_name(Host& host) {
    auto d = host.default_output_device();
    if (!d || !*d) return std::nullopt;
    return (*d)->name();
}

TEST(GuardedHostTest, WhileTheHostOpensNoCallWaitsButTheEngineStart) {
    auto gate = std::make_shared<test_gate::Gate>();
    auto inner = TestHost::create({TestDeviceSpec{"Out"}});
    // A call that waited for the opening would hold the test; the device names wait a little
    // for the first listing, and then answer that none is known.
    auto host = GuardedHost::create(
        [gate, inner] {
            gate->wait();
            return inner;
        },
        kAnswers, kOverruns);
    EXPECT_EQ(host->devices().error(), "音频系统 3600 秒内没有响应");
    EXPECT_EQ(host->default_output_device().error(), "音频系统 3600 秒内没有响应");
    EXPECT_EQ(host->output_device_names().value(), std::vector<std::string>{});
    gate->open();
    ASSERT_TRUE(host->wait_ready());
    auto engine = engine::Engine::with_device(host, 12000, std::string("Out"));
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_TRUE(inner->playing());
    EXPECT_EQ(inner->pump<float>(4).size(), 8u);
}

TEST(GuardedHostTest, AHostThatNeverOpensHasNoDevicesAndTheEngineSaysTheSystemDidNotAnswer) {
    auto gate = std::make_shared<test_gate::Gate>();
    auto host = GuardedHost::create(
        [gate] {
            gate->wait();
            return TestHost::create();
        },
        kOverruns, kOverruns);
    const std::string why = "未找到可用的音频输出设备（音频系统 0.05 秒内没有响应）";
    auto built = engine::Engine::with_device(host, 12000, std::nullopt);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), why);
    // From here on nothing waits for it.
    host->set_limit(kAnswers);
    built = engine::Engine::with_device(host, 12000, std::string("Test Output"));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), "未找到可用的音频输出设备（音频系统 3600 秒内没有响应）");
    EXPECT_EQ(engine::list_output_devices(*host).value(), std::vector<std::string>{});
    gate->open();  // the thread may end
}

// Default-device lookups that overrun until `held` of them wait at the gate. (One that found
// the thread busy with the device list's refresh gives up without holding it.)
void overrun_until_held(GuardedHost& host, GatedHost& inner, int held) {
    inner.hold_default = true;
    host.set_limit(kOverruns);
    for (int i = 0; i < 100 && inner.held.load() < held; ++i)
        EXPECT_EQ(host.default_output_device().error(), "音频系统 0.05 秒内没有响应");
    EXPECT_EQ(inner.held.load(), held);
    host.set_limit(kAnswers);
    inner.hold_default = false;
}

TEST(GuardedHostTest, ACallThatOverrunsHoldsOnlyItsOwnThread) {
    auto inner = std::make_shared<GatedHost>();
    auto host = guard(inner);
    ASSERT_TRUE(host->wait_ready());
    overrun_until_held(*host, *inner, 1);
    // A fresh thread serves while the first waits at the gate.
    EXPECT_EQ(default_name(*host), "Out");
    EXPECT_EQ(host->devices().value().size(), 1u);
    EXPECT_EQ(inner->held.load(), 1);

    // Two more may be left so; with a third, every call answers at once until one returns.
    overrun_until_held(*host, *inner, 3);
    EXPECT_EQ(host->default_output_device().error(), "音频系统 3600 秒内没有响应");
    EXPECT_EQ(host->devices().error(), "音频系统 3600 秒内没有响应");
    EXPECT_EQ(inner->held.load(), 3);
    inner->gate.open();
    ASSERT_TRUE(wait_for([&] { return default_name(*host) == "Out"; }));
    ASSERT_TRUE(wait_for([&] { return inner->held.load() == 0; }));
}

TEST(GuardedHostTest, ACallThatThrowsAnswersItsOwnCause) {
    auto inner = std::make_shared<GatedHost>();
    auto host = guard(inner);
    ASSERT_TRUE(host->wait_ready());
    inner->throws = true;
    EXPECT_EQ(host->devices().error(), "音频系统调用失败：boom");
    EXPECT_EQ(engine::Engine::with_device(host, 12000, std::nullopt).error().display(),
              "未找到可用的音频输出设备（音频系统调用失败：boom）");
    inner->throws = false;
    EXPECT_EQ(default_name(*host), "Out");
}

TEST(GuardedHostTest, DeviceNamesAreKeptCurrentAndAnsweredWithoutWaiting) {
    auto inner = std::make_shared<GatedHost>();
    inner->inner->set_devices({TestDeviceSpec{"A"}, TestDeviceSpec{"In", false}});
    auto host = guard(inner);
    using Names = std::vector<std::string>;
    // Asking has them listed afresh: a device that comes later shows up.
    ASSERT_TRUE(wait_for([&] { return host->output_device_names().value() == Names{"A"}; }));
    inner->inner->set_devices({TestDeviceSpec{"A"}, TestDeviceSpec{"B"}});
    ASSERT_TRUE(wait_for([&] { return host->output_device_names().value() == Names{"A", "B"}; }));

    // While the audio system does not answer, asking answers what was known, at once.
    inner->hold_lists = true;
    ASSERT_TRUE(wait_for([&] {
        (void)host->output_device_names();
        return inner->held.load() == 1;
    }));
    inner->inner->set_devices({TestDeviceSpec{"C"}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->output_device_names().value(), (Names{"A", "B"}));
    inner->hold_lists = false;
    inner->gate.open();
    ASSERT_TRUE(wait_for([&] { return host->output_device_names().value() == Names{"C"}; }));
}

// A device whose stream's play and pause wait at a gate while `hold` is set; with `exclusive`,
// one that refuses a stream while another of it is open, as ALSA's `hw:` devices do.
struct HeldStreamProbe {
    test_gate::Gate gate;
    std::atomic<bool> hold{false};
    std::atomic<bool> exclusive{false};
    std::atomic<int> held{0};
    std::atomic<int> pauses{0};
    std::atomic<int> built{0};
    std::atomic<int> open{0};
    std::atomic<bool> released{false};
};

class HeldStream final : public Stream {
public:
    explicit HeldStream(std::shared_ptr<HeldStreamProbe> probe) : probe_(std::move(probe)) { ++probe_->open; }
    ~HeldStream() override {
        --probe_->open;
        probe_->released = true;
    }
    std::expected<void, std::string> play() override {
        pass();
        return {};
    }
    std::expected<void, std::string> pause() override {
        ++probe_->pauses;
        pass();
        return {};
    }

private:
    void pass() {
        if (!probe_->hold.load()) return;
        ++probe_->held;
        probe_->gate.wait();
        --probe_->held;
    }
    std::shared_ptr<HeldStreamProbe> probe_;
};

class HeldDevice final : public Device {
public:
    explicit HeldDevice(std::shared_ptr<HeldStreamProbe> probe) : probe_(std::move(probe)) {}
    std::optional<std::string> name() const override { return "Held"; }
    bool supports_output() const override { return true; }
    std::expected<StreamConfig, std::string> default_output_config() const override { return StreamConfig{}; }
    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig&, DataCallback,
                                                                           ErrorCallback) override {
        if (probe_->exclusive.load() && probe_->open.load() > 0) return std::unexpected(std::string("Device or resource busy"));
        ++probe_->built;
        return std::make_unique<HeldStream>(probe_);
    }

private:
    std::shared_ptr<HeldStreamProbe> probe_;
};

class HeldHost final : public Host {
public:
    explicit HeldHost(std::shared_ptr<HeldStreamProbe> probe) : device_(std::make_shared<HeldDevice>(std::move(probe))) {}
    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
        return std::vector<std::shared_ptr<Device>>{device_};
    }
    std::expected<std::shared_ptr<Device>, std::string> default_output_device() override { return device_; }

private:
    std::shared_ptr<Device> device_;
};

TEST(GuardedHostTest, AStreamsCallsAreBoundedAndItsReleaseWaitsForNothing) {
    auto probe = std::make_shared<HeldStreamProbe>();
    auto host = guard(std::make_shared<HeldHost>(probe));
    ASSERT_TRUE(host->wait_ready());
    auto device = host->default_output_device().value();
    auto stream = device->build_output_stream(StreamConfig{}, [](void*, std::size_t) { return std::size_t{0}; }, [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_TRUE((*stream)->play());

    probe->hold = true;
    host->set_limit(kOverruns);
    for (int i = 0; i < 100 && probe->held.load() < 1; ++i)
        EXPECT_EQ((*stream)->pause().error(), "音频系统 0.05 秒内没有响应");
    ASSERT_EQ(probe->held.load(), 1);
    // The stream's own calls wait behind the stuck one, so they answer at once; the host's
    // calls do not wait for it.
    host->set_limit(kAnswers);
    EXPECT_EQ((*stream)->play().error(), "音频系统 3600 秒内没有响应");
    EXPECT_EQ(default_name(*host), "Held");
    stream->reset();  // returns although the stream's thread is held
    EXPECT_FALSE(probe->released.load());

    probe->gate.open();
    // Once its call returns, the stream is paused and released, in that order, on its thread.
    ASSERT_TRUE(wait_for([&] { return probe->released.load(); }));
    EXPECT_EQ(probe->pauses.load(), 2);
}

template <typename T>
std::string error_of(const std::expected<T, std::string>& got) {
    return got ? std::string("(no error)") : got.error();
}

std::expected<std::unique_ptr<Stream>, std::string> build_silent(Device& device) {
    return device.build_output_stream(StreamConfig{}, [](void*, std::size_t) { return std::size_t{0}; },
                                      [](const std::string&) {});
}

// A device that one stream at a time may hold is free once the stream before is closed, which
// a guarded stream does after its destructor has returned.
TEST(GuardedHostTest, ANewStreamWaitsUntilTheOneBeforeOnItsDeviceIsClosed) {
    auto probe = std::make_shared<HeldStreamProbe>();
    probe->exclusive = true;
    auto host = guard(std::make_shared<HeldHost>(probe));
    ASSERT_TRUE(host->wait_ready());
    auto device = host->default_output_device().value();
    auto first = build_silent(*device);
    ASSERT_TRUE(first) << first.error();
    probe->hold = true;
    first->reset();  // its release waits at the gate
    auto second = std::async(std::launch::async, [&] { return build_silent(*device); });
    ASSERT_TRUE(wait_for([&] { return probe->held.load() == 1; }));
    // The release ends only once the second build waits for it, or has already been refused.
    ASSERT_TRUE(wait_for([&] {
        return host->waiting_for_releases("Held") == 1 || second.wait_for(0s) == std::future_status::ready;
    }));
    probe->hold = false;
    probe->gate.open();
    auto built = second.get();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(probe->built.load(), 2);
}

// A device whose streams are never closed (its sound server hangs) costs two of them at most:
// then it opens nothing more, and answers at once, until one of them returns.
TEST(GuardedHostTest, ADeviceWhoseStreamsNeverCloseHoldsTwoOfThemAtMost) {
    auto probe = std::make_shared<HeldStreamProbe>();
    auto host = guard(std::make_shared<HeldHost>(probe));
    ASSERT_TRUE(host->wait_ready());
    auto device = host->default_output_device().value();
    probe->hold = true;
    for (int i = 0; i < 2; ++i) {
        auto stream = build_silent(*device);
        ASSERT_TRUE(stream) << i << ": " << stream.error();
        // Released within a short bound, which the release overruns at the gate.
        host->set_limit(kOverruns);
        stream->reset();
        host->set_limit(kAnswers);
    }
    const std::string refused = "音频系统 3600 秒内没有响应";
    EXPECT_EQ(error_of(build_silent(*device)), refused);
    EXPECT_EQ(error_of(device->default_output_config()), refused);
    EXPECT_EQ(error_of(host->default_output_device()), refused);
    EXPECT_EQ(probe->built.load(), 2);

    probe->gate.open();
    ASSERT_TRUE(wait_for([&] { return build_silent(*device).has_value(); }));
    EXPECT_EQ(probe->built.load(), 3);
}

// ---- the bounded worker ----

TEST(BoundedWorkerTest, ACallThatOverrunsGivesUpOnlyTheThreadThatRanIt) {
    auto limit = std::make_shared<std::atomic<std::chrono::milliseconds>>(kAnswers);
    // One spare: a second thread given up leaves none to serve.
    auto worker = BoundedWorker::start({"corvane-test", 1, {}, {}}, limit);
    test_gate::Gate gate;
    std::atomic<int> held{0};
    auto hold = [&] {
        ++held;
        gate.wait();
        return 1;
    };
    // A call whose caller waits a second, held at the gate all along.
    limit->store(1s);
    auto first = std::async(std::launch::async, [&] { return worker->call(hold); });
    ASSERT_TRUE(wait_for([&] { return held.load() == 1; }));
    // Another party finds its thread overrun and leaves it to it: a fresh one serves, and takes
    // a call that is slow but not stuck.
    limit->store(0ms);
    worker->request_idle();
    limit->store(kAnswers);
    auto second = std::async(std::launch::async, [&] { return worker->call(hold); });
    ASSERT_TRUE(wait_for([&] { return held.load() == 2; }));
    // The first caller's bound runs out; its thread was already left, and the one serving is not
    // given up: a call after it waits its turn instead of finding no thread.
    EXPECT_FALSE(first.get());
    auto third = std::async(std::launch::async, [&] { return worker->call([] { return 3; }); });
    // Time to be refused, as it would be with no thread left; it waits behind the call in hand.
    (void)third.wait_for(200ms);
    gate.open();
    const auto answered = third.get();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, 3);
    EXPECT_TRUE(second.get());
}

// The bound of a call counts from when a thread takes it: one that waited behind a stuck call
// still has the whole bound to run on the fresh thread, and its caller neither answers before
// then nor gives that thread up.
TEST(BoundedWorkerTest, ACallQueuedBehindAStuckOneHasTheWholeBoundToRun) {
    auto limit = std::make_shared<std::atomic<std::chrono::milliseconds>>(1s);
    // One spare: were the fresh thread given up too, none would be left to serve.
    auto worker = BoundedWorker::start({"corvane-test", 1, {}, {}}, limit);
    test_gate::Gate stuck, slow;
    std::atomic<int> held{0};  // calls waiting at a gate now
    auto hold_at = [&held](test_gate::Gate& gate, int answer) {
        return [&held, &gate, answer] {
            ++held;
            gate.wait();
            --held;
            return answer;
        };
    };
    // Nothing below returns early while a call waits at a gate that ends with the test.
    // Held for good: its caller gives its thread up after a second.
    auto first = std::async(std::launch::async, [&] { return worker->call(hold_at(stuck, 1)); });
    EXPECT_TRUE(wait_for([&] { return held.load() == 1; }));
    // Queued behind it, with a bound of two seconds.
    limit->store(2s);
    const auto queued = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] { return worker->call(hold_at(slow, 2)); });
    EXPECT_FALSE(first.get());
    EXPECT_TRUE(wait_for([&] { return held.load() == 2; }));
    // Two seconds pass since it was queued, about one since it began: its caller waits on.
    (void)second.wait_until(queued + 2s + 200ms);
    slow.open();
    const auto answered = second.get();
    stuck.open();
    EXPECT_TRUE(wait_for([&] { return held.load() == 0; }));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, 2);
}

// ---- ALSA ----

// A listening Unix socket where a JACK server would have its own.
class FakeJackServer {
public:
    explicit FakeJackServer(std::string path) : path_(std::move(path)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::listen(fd_, 4) == 0;
    }
    ~FakeJackServer() {
        stop();
        ::unlink(path_.c_str());
    }
    bool listening() const { return listening_; }
    // The socket file stays, as a crashed server leaves it.
    void stop() {
        if (fd_ >= 0) ::close(fd_), fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool listening_ = false;
};

// Sets an environment variable for the test's time.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string jack_server_name() { return "corvane-test-" + std::to_string(::getpid()); }

TEST(JackServerTest, OnlyASocketThatTakesConnectionsCounts) {
    test_wav::TempDir dir;
    const ScopedEnv server("JACK_DEFAULT_SERVER", jack_server_name());
    const std::string uid = std::to_string(::getuid());
    EXPECT_FALSE(jack_server_running(dir.path().string()));
    {
        FakeJackServer jack2((dir.path() / ("jack_" + jack_server_name() + "_" + uid + "_0")).string());
        ASSERT_TRUE(jack2.listening());
        EXPECT_TRUE(jack_server_running(dir.path().string()));
        jack2.stop();
        EXPECT_FALSE(jack_server_running(dir.path().string()));
    }
    std::filesystem::create_directories(dir.path() / ("jack-" + uid) / jack_server_name());
    FakeJackServer jack1((dir.path() / ("jack-" + uid) / jack_server_name() / "jack_0").string());
    ASSERT_TRUE(jack1.listening());
    EXPECT_TRUE(jack_server_running(dir.path().string()));
}

// ALSA reads the silent devices of the fixture instead of the machine's, and no JACK server
// runs under the name the test uses.
class AlsaHostTest : public ::testing::Test {
protected:
    AlsaHostTest()
        : config_("ALSA_CONFIG_PATH", std::string(CORVANE_FIXTURES_DIR) + "/alsa_devices.conf"),
          jack_("JACK_DEFAULT_SERVER", jack_server_name()),
          host_(AlsaHost::create([this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
          })) {}

    std::vector<std::string> names() {
        std::vector<std::string> out;
        const auto devices = host_->devices().value();
        for (auto& d : devices) out.push_back(d->name().value_or("?"));
        return out;
    }
    std::shared_ptr<Device> device(const std::string& name) {
        const auto devices = host_->devices().value();
        for (auto& d : devices)
            if (d->name() == name) return d;
        return nullptr;
    }

    ScopedEnv config_;
    ScopedEnv jack_;
    std::shared_ptr<AlsaHost> host_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(AlsaHostTest, ListsWhatPlaysDefaultFirstAndWhatLeadsToJackOnlyWhileItsServerRuns) {
    EXPECT_THAT(names(), ::testing::ElementsAre("default", "corvane_silent", "corvane_six", "corvane_integer"));
    EXPECT_EQ(host_->default_output_device().value()->name(), "default");

    FakeJackServer jack("/dev/shm/jack_" + jack_server_name() + "_" + std::to_string(::getuid()) + "_0");
    ASSERT_TRUE(jack.listening());
    EXPECT_THAT(names(), ::testing::ElementsAre("default", "corvane_silent", "corvane_six", "corvane_integer",
                                                "corvane_jack", "corvane_through_jack"));
}

TEST_F(AlsaHostTest, OffersFloatAtTheDefaultRateWithItsOwnChannelsUpToEight) {
    EXPECT_EQ(device("default")->default_output_config().value(), (StreamConfig{2, 48000, SampleFormat::F32}));
    EXPECT_EQ(device("corvane_six")->default_output_config().value(), (StreamConfig{6, 48000, SampleFormat::F32}));
    EXPECT_EQ(device("corvane_integer")->default_output_config().value(), (StreamConfig{2, 48000, SampleFormat::F32}));
}

TEST_F(AlsaHostTest, StreamsCallBackFromTheirOwnThreadUntilPaused) {
    // The integer-only device takes float through the plug.
    for (const char* name : {"corvane_six", "corvane_integer"}) {
        SCOPED_TRACE(name);
        auto d = device(name);
        ASSERT_NE(d, nullptr);
        const StreamConfig config = d->default_output_config().value();
        std::atomic<int> calls{0};
        std::atomic<bool> whole_frames{true}, own_thread{true};
        auto stream = d->build_output_stream(
            config,
            [&](void* data, std::size_t n) {
                std::fill_n(static_cast<float*>(data), n, 0.25f);
                if (n == 0 || n % config.channels != 0) whole_frames = false;
                char thread_name[16] = {};
                pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
                if (std::string_view(thread_name) != "corvane-output") own_thread = false;
                ++calls;
                return n / config.channels;
            },
            [](const std::string&) {});
        ASSERT_TRUE(stream) << stream.error();
        EXPECT_EQ(calls.load(), 0);
        ASSERT_TRUE((*stream)->play());
        ASSERT_TRUE(wait_for([&] { return calls.load() >= 3; }));
        ASSERT_TRUE((*stream)->pause());
        const int paused_at = calls.load();
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(calls.load(), paused_at);
        ASSERT_TRUE((*stream)->play());
        ASSERT_TRUE(wait_for([&] { return calls.load() > paused_at; }));
        stream->reset();
        EXPECT_TRUE(whole_frames.load());
        EXPECT_TRUE(own_thread.load());
    }
}

// ALSA's "null" takes whatever it is given at once, and its room never drops below a period:
// silence goes to it at the pace it would play, not as fast as the thread can write.
TEST_F(AlsaHostTest, ADeviceThatNeverBlocksIsGivenSilenceAtThePaceItPlays) {
    auto d = device("corvane_silent");
    ASSERT_NE(d, nullptr);
    std::atomic<int> calls{0};
    auto stream = d->build_output_stream(StreamConfig{}, [&](void*, std::size_t) {
        ++calls;
        return std::size_t{0};
    }, [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(500ms);
    const int asked = calls.load();
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(wait_for([&] { return calls.load() > 0; }));
    stream->reset();
    // A period (20 ms) a call: what played, and the buffer (80 ms) ahead of it.
    EXPECT_LE(asked, static_cast<int>(elapsed * 50.0 * 1.5) + 10);
}

// Sound for a test stream: `frames` frames of it are handed out, a period at a time, and the
// stream is told while more is to come.
struct ScriptedSource {
    std::atomic<std::size_t> frames{0};
    std::atomic<std::size_t> given{0};
    std::atomic<int> calls{0};
    std::atomic<std::int64_t> last_call_ns{0};

    DataCallback callback(std::uint16_t channels) {
        return [this, channels](void* data, std::size_t samples) {
            ++calls;
            last_call_ns = std::chrono::steady_clock::now().time_since_epoch().count();
            const std::size_t want = samples / channels;
            const std::size_t have = frames.load() - given.load();
            const std::size_t n = std::min(want, have);
            std::fill_n(static_cast<float*>(data), n * channels, 0.25f);
            std::fill_n(static_cast<float*>(data) + n * channels, samples - n * channels, 0.0f);
            given += n;
            return n;
        };
    }
    // No call for `quiet`.
    bool quiet_for(std::chrono::milliseconds quiet) const {
        return std::chrono::steady_clock::now().time_since_epoch().count() - last_call_ns.load() >=
               std::chrono::nanoseconds(quiet).count();
    }
};

// After a while without sound a stream stops asking its device for frames (the device is
// stopped, so that a sound server may let its sink sleep) and is not taken for stalled; the
// next sound wakes it at once, and stopping it does not wait out its long sleep.
TEST_F(AlsaHostTest, AStreamWithoutSoundLetsItsDeviceSleepUntilTheNextSound) {
    auto host = AlsaHost::create({}, 200ms);
    std::shared_ptr<Device> d;
    const auto all = host->devices().value();
    for (auto& each : all)
        if (each->name() == "corvane_silent") d = each;
    ASSERT_NE(d, nullptr);
    ScriptedSource source;
    auto stream = d->build_output_stream(StreamConfig{}, source.callback(2), [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    const auto doorbell = (*stream)->doorbell();
    ASSERT_NE(doorbell, nullptr);

    constexpr std::chrono::milliseconds limit = engine::Engine::kStallLimit;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Asked every period (20 ms) while it plays silence; asleep, about once a second.
        // Quiet for longer than it waits without sound, it is asleep, or it goes to sleep at
        // its next turn.
        const int before = source.calls.load();
        ASSERT_TRUE(wait_for([&] { return source.calls.load() > before + 3; }));
        ASSERT_TRUE(wait_for([&] { return source.quiet_for(250ms); }));
        const int asleep_at = source.calls.load();
        // Asleep past the limit its owner reports a stall at, and past the two seconds more a
        // device that has not begun to take frames gets, it is not taken for stalled.
        const auto slept_from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s + limit + 200ms);
        const auto slept = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - slept_from);
        EXPECT_LE(source.calls.load() - asleep_at, slept.count() + 2);
        EXPECT_LT((*stream)->stalled_for(), limit);
        // A sound wakes it and is taken whole.
        doorbell->set_more_to_come(true);
        source.frames += 4800;
        doorbell->ring();
        doorbell->set_more_to_come(false);
        ASSERT_TRUE(wait_for([&] { return source.given.load() == source.frames.load(); }));
    }

    // Stopped while it sleeps: at once, not at the end of its sleep.
    ASSERT_TRUE(wait_for([&] { return source.quiet_for(100ms); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE((*stream)->pause());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

// The ALSA host without real-time promotion. The silent test devices never block, so an
// output thread at real-time priority would spin and starve the engine's other threads on a
// machine of two cores.
class UnpromotedHost final : public Host {
public:
    explicit UnpromotedHost(std::shared_ptr<Host> inner) : inner_(std::move(inner)) {}
    std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() override { return inner_->devices(); }
    std::expected<std::shared_ptr<Device>, std::string> default_output_device() override {
        return inner_->default_output_device();
    }
    std::expected<void, std::string> promote_current_thread(std::uint32_t) override { return {}; }

private:
    std::shared_ptr<Host> inner_;
};

TEST_F(AlsaHostTest, TheEnginePlaysOnAnAlsaDevice) {
    test_wav::TempDir dir;
    auto path = dir.write("tone.wav", test_wav::pcm16_wav(48000, 1, 4800));
    auto engine =
        engine::Engine::with_device(std::make_shared<UnpromotedHost>(host_), 12000, std::string("corvane_six"));
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ((*engine)->sample_rate(), 48000u);
    (*engine)->play_from(path, 0.0, 0.1);
    const engine::EngineStatus stopped = messages::status::Stopped{};
    std::vector<engine::EngineStatus> seen;
    ASSERT_TRUE(wait_for([&] {
        for (auto& s : (*engine)->drain_status()) seen.push_back(s);
        return std::find(seen.begin(), seen.end(), stopped) != seen.end();
    }));
    EXPECT_NEAR((*engine)->source_position_secs(), 0.1, 1e-9);
}

TEST_F(AlsaHostTest, ItsOwnLinesGoToTheLogNotTheTerminal) {
    testing::internal::CaptureStderr();
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(snd_pcm_open(&pcm, "corvane_no_such_pcm", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::lock_guard lock(mu_);
    EXPECT_THAT(lines_, ::testing::Contains(::testing::AllOf(::testing::StartsWith("ALSA lib "),
                                                             ::testing::HasSubstr("Unknown PCM corvane_no_such_pcm"))));
}

// A handler that keeps ALSA's lines off the terminal.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// A host's log goes with it: the newest host alive has ALSA's lines, and once none is left
// ALSA's handler is the one it had before.
TEST(AlsaLogTest, EachHostsLogLastsAsLongAsTheHost) {
    const ScopedEnv config("ALSA_CONFIG_PATH", std::string(CORVANE_FIXTURES_DIR) + "/alsa_devices.conf");
    auto lines = std::make_shared<std::vector<std::string>>();
    auto log_to = [lines](std::string tag) {
        return [lines, tag](std::string_view line) {
            if (line.find("corvane_no_such_pcm") != std::string_view::npos) lines->push_back(tag);
        };
    };
    auto provoke = [] {
        snd_pcm_t* pcm = nullptr;
        EXPECT_LT(snd_pcm_open(&pcm, "corvane_no_such_pcm", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
    };
    const snd_lib_error_handler_t before = snd_lib_error;
    snd_lib_error_set_handler(quiet_alsa);
    const snd_lib_error_handler_t quiet = snd_lib_error;
    {
        auto first = AlsaHost::create(log_to("first"));
        {
            auto second = AlsaHost::create(log_to("second"));
            provoke();
        }
        provoke();
    }
    EXPECT_EQ(snd_lib_error, quiet);
    provoke();
    EXPECT_EQ(*lines, (std::vector<std::string>{"second", "first"}));
    snd_lib_error_set_handler(before);
}

// A configuration whose second file is loaded only when it exists, as ALSA's own loads the
// sound server's devices (and makes it "default") only while the server runs: its first
// file never changes.
TEST(AlsaConfigTest, EachListingAndOpeningSeesTheConfigurationAsItIsNow) {
    test_wav::TempDir dir;
    const auto late = dir.path() / "late.conf";
    const auto base = dir.write("base.conf", "@hooks [ { func load files [ \"" + std::string(CORVANE_FIXTURES_DIR) +
                                                 "/alsa_devices.conf\" \"" + late.string() +
                                                 "\" ] errors false } ]\n");
    const ScopedEnv config("ALSA_CONFIG_PATH", base.string());
    const ScopedEnv jack("JACK_DEFAULT_SERVER", jack_server_name());
    auto host = AlsaHost::create();
    auto names = [&] { return output_device_names(host->devices().value()); };
    auto default_config = [&] { return host->default_output_device().value()->default_output_config().value(); };
    EXPECT_THAT(names(), ::testing::Not(::testing::Contains("corvane_late")));
    EXPECT_EQ(default_config().channels, 2);

    dir.write("late.conf",
              "pcm.corvane_late { type null hint { show on description \"Late\" } }\n"
              "pcm.!default { type copy slave.pcm \"corvane_six\" }\n");
    EXPECT_THAT(names(), ::testing::ElementsAre("default", "corvane_silent", "corvane_six", "corvane_integer",
                                                "corvane_late"));
    EXPECT_EQ(default_config().channels, 6);
    // What is listed opens as it is defined now.
    auto device = host->devices().value().back();
    auto stream = device->build_output_stream(device->default_output_config().value(), [](void*, std::size_t) { return std::size_t{0}; },
                                              [](const std::string&) {});
    EXPECT_TRUE(stream) << stream.error();
}

// ---- a device opened afresh that keeps failing ----

// Errors a stream reported, in order.
class Errors {
public:
    ErrorCallback callback() {
        return [this](const std::string& error) {
            std::lock_guard lock(mu_);
            texts_.push_back(error);
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mu_);
        return texts_;
    }
    bool any() { return !texts().empty(); }

private:
    std::mutex mu_;
    std::vector<std::string> texts_;
};

enum class StopBy { Pause, Release };

// Stops `stream` by `how` on a thread of its own, and releases it there, and answers whether
// that returned within ten seconds. A stream whose stop never returns is left to that thread,
// so that the test ends and says so.
bool stops(Stream* stream, StopBy how) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([stream, how, returned] {
        if (how == StopBy::Pause) (void)stream->pause();
        delete stream;
        returned->store(true);
    }).detach();
    return wait_for([&] { return returned->load(); });
}

struct ReleasedWithinBound {
    void operator()(Stream* stream) const { EXPECT_TRUE(stops(stream, StopBy::Release)) << "its release never returned"; }
};
using BoundedStream = std::unique_ptr<Stream, ReleasedWithinBound>;

// The silent test devices and "corvane_underrunning", an ALSA device of our own (its plugin is
// tests/alsa_plugin) that plays in real time and, while the test makes it fail, underruns at
// every look although every recovery succeeds: opened afresh, it fails as it did before, as
// the streams of a sound server restarted twice in a row, or caught while it shuts down, do.
class AFreshDeviceThatKeepsFailing : public ::testing::Test {
protected:
    AFreshDeviceThatKeepsFailing()
        : config_("ALSA_CONFIG_PATH",
                  dir_.write("alsa.conf", "<" + std::string(CORVANE_FIXTURES_DIR) + "/alsa_devices.conf>\n" +
                                              "pcm_type.corvane_underrunning { lib \"" UNDERRUNNING_PCM_PLUGIN "\" }\n" +
                                              "pcm.corvane_underrunning { type corvane_underrunning fails \"" +
                                              failing_.string() +
                                              "\" hint { show on description \"Underruns\" } }\n")
                      .string()),
          jack_("JACK_DEFAULT_SERVER", jack_server_name()) {}

    void fail(bool failing) {
        if (failing) dir_.write(failing_.filename().string(), "");
        else std::filesystem::remove(failing_);
    }

    BoundedStream build(ScriptedSource& source, Errors& errors) {
        const auto devices = host_->devices().value();
        for (auto& d : devices) {
            if (d->name() != "corvane_underrunning") continue;
            auto built = d->build_output_stream(StreamConfig{}, source.callback(2), errors.callback());
            EXPECT_TRUE(built) << built.error();
            if (built) return BoundedStream(built->release());
        }
        ADD_FAILURE() << "no corvane_underrunning device";
        return nullptr;
    }

    test_wav::TempDir dir_;
    const std::filesystem::path failing_ = dir_.path() / "failing";
    ScopedEnv config_;
    ScopedEnv jack_;
    std::shared_ptr<AlsaHost> host_ = AlsaHost::create();
};

// Stopped while it backs off, the stream stops at once, paused or released: every wait and
// every loop of its thread ends once it is told to stop.
TEST_F(AFreshDeviceThatKeepsFailing, StopsWithItsStream) {
    fail(true);
    for (const StopBy how : {StopBy::Pause, StopBy::Release}) {
        SCOPED_TRACE(how == StopBy::Pause ? "paused" : "released");
        ScriptedSource source;
        Errors errors;
        auto stream = build(source, errors);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(stream->play());
        // It backs off once it counts as stalled: a device that starts does not, for a while.
        ASSERT_TRUE(wait_for([&] { return stream->stalled_for() > std::chrono::nanoseconds(0); }));
        EXPECT_TRUE(stops(stream.release(), how));
        EXPECT_THAT(errors.texts(), ::testing::IsEmpty());
    }
}

// Left to itself, the stream gives the device up after a while and says why, as it does for
// a device it cannot open again, and plays no more; once the device works again, playing the
// stream again is heard.
TEST_F(AFreshDeviceThatKeepsFailing, FailsTheStreamWhichSaysWhy) {
    fail(true);
    ScriptedSource source;
    Errors errors;
    auto stream = build(source, errors);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->play());
    ASSERT_TRUE(wait_for([&] { return errors.any(); }, 30s));
    EXPECT_THAT(errors.texts(), ::testing::ElementsAre("Broken pipe"));
    EXPECT_EQ(stream->stalled_for(), std::chrono::nanoseconds(0));

    fail(false);
    ASSERT_TRUE(stream->play());
    const int asked = source.calls.load();
    EXPECT_TRUE(wait_for([&] { return source.calls.load() > asked + 5; }));
    EXPECT_EQ(errors.texts().size(), 1u);
}

// While it backs off the device takes nothing, and the stream counts as stalled from the last
// frames it took, without the grace that a device that starts is given: its owner reports it
// as it reports any device that stalls (the engine, after a second), before the stream gives
// the device up.
TEST_F(AFreshDeviceThatKeepsFailing, CountsAsStalledFromTheLastFramesTaken) {
    constexpr std::chrono::milliseconds limit = engine::Engine::kStallLimit;
    ScriptedSource source;
    Errors errors;
    auto stream = build(source, errors);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->play());
    // It plays silence, a period (20 ms) at a time, for longer than the engine's limit: a
    // stall counted from the start would now be past it. One that plays counts from its last
    // write, which is never far behind, however late the scheduler runs its thread.
    ASSERT_TRUE(wait_for([&] { return source.calls.load() >= 60; }));
    EXPECT_LT(stream->stalled_for(), limit / 2);

    fail(true);
    // The stall reaches the limit while the stream still backs off, which it does for two
    // seconds before it fails.
    bool stalled_before_giving_up = false;
    ASSERT_TRUE(wait_for([&] {
        if (stream->stalled_for() >= limit && !errors.any()) stalled_before_giving_up = true;
        return stalled_before_giving_up || errors.any();
    }));
    EXPECT_TRUE(stalled_before_giving_up) << (errors.any() ? errors.texts().front() : "");
}

// ---- the host start-up takes ----

TEST(DefaultHostTest, TheEnvironmentPicksTheNullHostElseTheMachinesBehindTheGuard) {
    {
        const ScopedEnv null_host("CORVANE_AUDIO_HOST", "null");
        EXPECT_NE(dynamic_cast<NullHost*>(default_host().get()), nullptr);
    }
    const ScopedEnv machine("CORVANE_AUDIO_HOST", "");
    EXPECT_NE(dynamic_cast<GuardedHost*>(default_host().get()), nullptr);
}

TEST(DefaultHostTest, TheMachinesHostNamesAMissingDeviceClearlyWhateverItsSoundSystem) {
    const ScopedEnv machine("CORVANE_AUDIO_HOST", "");
    auto built = engine::Engine::with_device(default_host(), 12000, std::string("corvane-no-such-device"));
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error().display(),
                ::testing::AnyOf("找不到名为 corvane-no-such-device 的输出设备", ::testing::StartsWith("枚举输出设备失败: "),
                                 ::testing::StartsWith("未找到可用的音频输出设备（音频系统 ")));
}

TEST(TestHostTest, PumpRunsTheNewestPlayingStreamAndFailuresReachItsErrorCallback) {
    auto host = TestHost::create({TestDeviceSpec{"Out", true, StreamConfig{1, 44100, SampleFormat::I16}}});
    auto device = host->default_output_device().value();
    std::string error;
    int calls = 0;
    auto stream = device->build_output_stream(
        *device->default_output_config(),
        [&](void* data, std::size_t n) {
            ++calls;
            std::fill_n(static_cast<std::int16_t*>(data), n, std::int16_t{7});
            return n;
        },
        [&](const std::string& e) { error = e; });
    ASSERT_TRUE(stream);
    EXPECT_TRUE(host->pump<std::int16_t>(8).empty());  // not started
    ASSERT_TRUE((*stream)->play());
    EXPECT_EQ(host->playing_config(), (StreamConfig{1, 44100, SampleFormat::I16}));
    EXPECT_THAT(host->pump<std::int16_t>(8), ::testing::ElementsAre(7, 7, 7, 7, 7, 7, 7, 7));
    EXPECT_TRUE(host->pump<float>(8).empty());  // the wrong sample type is refused
    host->fail_stream("unplugged");
    EXPECT_EQ(error, "unplugged");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(host->streams_built(), 1u);
}

}  // namespace
