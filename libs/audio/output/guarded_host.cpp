#include "quarn_audio/output/guarded_host.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "bounded_worker.hpp"

namespace quarn_audio::output {

namespace {

// Threads that may be left inside calls that overran while a fresh one serves; beyond them a
// hung audio system costs no more threads.
constexpr std::size_t kSpareThreads = 2;

}  // namespace

struct GuardedHost::State {
    explicit State(BoundedWorker::Limit l) : limit(std::move(l)) {}

    // Runs `f` with the inner host (null when opening gave none) on the device thread.
    template <typename F>
    auto call(F f) -> std::expected<std::invoke_result_t<F&, Host*>, std::string> {
        std::shared_ptr<Host> host;
        {
            std::lock_guard lock(mu);
            if (!opened) return std::unexpected(not_answering_text(limit));
            host = inner;
        }
        return worker->call([host = std::move(host), f = std::move(f)]() mutable { return f(host.get()); });
    }

    void keep(std::vector<std::string> listed) {
        std::lock_guard lock(mu);
        names = std::move(listed);
    }

    // The idle task: lists afresh into the kept names.
    static void refresh(const std::weak_ptr<State>& weak) {
        std::shared_ptr<Host> host;
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu);
            host = s->inner;
        }
        if (!host) return;
        auto listed = host->devices();
        if (auto s = weak.lock()) s->keep(listed ? output::output_device_names(*listed) : std::vector<std::string>{});
    }

    const BoundedWorker::Limit limit;
    std::unique_ptr<BoundedWorker> worker;  // set once, at creation
    std::mutex mu;
    std::condition_variable opened_cv;
    bool opened = false;
    bool open_overran = false;
    std::shared_ptr<Host> inner;  // set once, with `opened`; may stay null
    std::atomic<Host*> inner_raw{nullptr};
    std::vector<std::string> names;  // the kept device names
};

namespace {

using State = GuardedHost::State;

class GuardedStream final : public Stream {
public:
    GuardedStream(BoundedWorker::Limit limit, std::shared_ptr<Stream> inner)
        : inner_(std::move(inner)), lane_(BoundedWorker::start({"corvane-stream", 0, {}, {}}, std::move(limit))) {}

    // Paused and released on the stream's thread, nobody waiting: a stream whose sound
    // server hangs is left to that thread. Out of line on purpose: GCC 12 devirtualises a
    // Stream's destructor into the call that builds a stream, where no GuardedStream can be,
    // and there takes the queued task's inline storage for a heap block it frees.
    [[gnu::noinline]] ~GuardedStream() override {
        lane_->post([inner = std::move(inner_)]() mutable {
            (void)inner->pause();
            inner.reset();
        });
    }

    std::expected<void, std::string> play() override { return on_lane(&Stream::play); }
    std::expected<void, std::string> pause() override { return on_lane(&Stream::pause); }
    std::chrono::nanoseconds stalled_for() const override { return inner_->stalled_for(); }
    std::shared_ptr<Doorbell> doorbell() const override { return inner_->doorbell(); }

private:
    std::expected<void, std::string> on_lane(std::expected<void, std::string> (Stream::*op)()) {
        auto got = lane_->call([inner = inner_, op] { return ((*inner).*op)(); });
        if (!got) return std::unexpected(got.error());
        return *got;
    }

    std::shared_ptr<Stream> inner_;
    std::unique_ptr<BoundedWorker> lane_;
};

class GuardedDevice final : public Device {
public:
    GuardedDevice(std::shared_ptr<State> state, std::shared_ptr<Device> inner)
        : state_(std::move(state)), inner_(std::move(inner)) {}

    std::optional<std::string> name() const override { return inner_->name(); }
    bool supports_output() const override { return inner_->supports_output(); }

    std::expected<StreamConfig, std::string> default_output_config() const override {
        auto got = state_->worker->call([inner = inner_] { return inner->default_output_config(); });
        if (!got) return std::unexpected(got.error());
        return std::move(*got);
    }

    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback error) override {
        auto got = state_->worker->call([inner = inner_, config, data = std::move(data), error = std::move(error)] {
            return inner->build_output_stream(config, data, error);
        });
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(got->error());
        return std::make_unique<GuardedStream>(state_->limit, std::shared_ptr<Stream>(std::move(**got)));
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Device> inner_;
};

}  // namespace

std::shared_ptr<GuardedHost> GuardedHost::create(Opener open, std::chrono::milliseconds limit) {
    auto state = std::make_shared<State>(std::make_shared<std::atomic<std::chrono::milliseconds>>(limit));
    std::weak_ptr<State> weak = state;
    state->worker = BoundedWorker::start(
        {"corvane-devices", kSpareThreads, [weak] { State::refresh(weak); }, kRefreshPeriod}, state->limit);
    state->worker->post([weak, open = std::move(open)] {
        std::shared_ptr<Host> host;
        try {
            host = open();
        } catch (...) {
            // A host that could not be opened has no devices.
        }
        auto s = weak.lock();
        if (!s) return;
        {
            std::lock_guard lock(s->mu);
            s->inner = std::move(host);
            s->inner_raw.store(s->inner.get());
            s->opened = true;
            s->opened_cv.notify_all();
        }
        s->worker->request_idle();
    });
    return std::shared_ptr<GuardedHost>(new GuardedHost(std::move(state)));
}

GuardedHost::~GuardedHost() = default;

std::expected<void, std::string> GuardedHost::wait_ready() {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (!s.opened && !s.open_overran &&
        !s.opened_cv.wait_for(lock, s.limit->load(), [&] { return s.opened; }))
        s.open_overran = true;
    if (!s.opened) return std::unexpected(not_answering_text(s.limit));
    return {};
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> GuardedHost::devices() {
    auto got = state_->call([](Host* inner) -> std::expected<std::vector<std::shared_ptr<Device>>, std::string> {
        if (!inner) return std::vector<std::shared_ptr<Device>>{};
        return inner->devices();
    });
    if (!got) return std::unexpected(got.error());
    state_->keep(*got ? output::output_device_names(**got) : std::vector<std::string>{});
    if (!*got) return std::unexpected(got->error());
    std::vector<std::shared_ptr<Device>> out;
    for (auto& d : **got) out.push_back(std::make_shared<GuardedDevice>(state_, std::move(d)));
    return out;
}

std::expected<std::shared_ptr<Device>, std::string> GuardedHost::default_output_device() {
    auto got = state_->call([](Host* inner) -> std::expected<std::shared_ptr<Device>, std::string> {
        if (!inner) return nullptr;
        return inner->default_output_device();
    });
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(got->error());
    if (!**got) return nullptr;
    return std::make_shared<GuardedDevice>(state_, std::move(**got));
}

std::expected<std::vector<std::string>, std::string> GuardedHost::output_device_names() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(state_->mu);
        names = state_->names;
    }
    state_->worker->request_idle();
    return names;
}

std::expected<void, std::string> GuardedHost::promote_current_thread(std::uint32_t sample_rate) {
    if (Host* inner = state_->inner_raw.load()) return inner->promote_current_thread(sample_rate);
    return promote_to_realtime();
}

void GuardedHost::set_limit(std::chrono::milliseconds limit) { state_->limit->store(limit); }

}  // namespace quarn_audio::output
