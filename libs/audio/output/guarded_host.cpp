#include "quarn_audio/output/guarded_host.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

#include "bounded_worker.hpp"

namespace quarn_audio::output {

namespace {

using Clock = std::chrono::steady_clock;

// Threads that may be left inside calls that overran while a fresh one serves; beyond them a
// hung audio system costs no more threads.
constexpr std::size_t kSpareThreads = 2;
// Streams of one device that may be left in releases that overran; beyond them the device is
// opened no more (each holds a stream's threads and an open device).
constexpr std::size_t kMaxUnreleasedStreams = 2;

}  // namespace

// The streams whose release has begun and not returned, by the name of their device. A new
// stream waits for them: a device that only one stream may hold at a time (ALSA's `hw:`) is
// free only once the stream before is closed.
class StreamReleases {
public:
    // A release begins, to be waited for until `bound` from now.
    std::uint64_t begin(const std::string& device, std::chrono::milliseconds bound) {
        std::lock_guard lock(mu_);
        const std::uint64_t id = next_++;
        pending_[device].push_back(Pending{id, Clock::now() + bound});
        return id;
    }

    void end(const std::string& device, std::uint64_t id) {
        std::lock_guard lock(mu_);
        auto it = pending_.find(device);
        if (it == pending_.end()) return;
        std::erase_if(it->second, [&](const Pending& p) { return p.id == id; });
        if (it->second.empty()) pending_.erase(it);
        returned_.notify_all();
    }

    // Waits until every release of `device` has returned or overrun its bound; answers how
    // many overran and are still out.
    std::size_t wait(const std::string& device) {
        std::unique_lock lock(mu_);
        ++waiting_[device];
        const std::size_t out = wait_locked(lock, device);
        if (--waiting_[device] == 0) waiting_.erase(device);
        return out;
    }

    std::size_t waiting(const std::string& device) {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(device);
        return it == waiting_.end() ? 0 : it->second;
    }

private:
    std::size_t wait_locked(std::unique_lock<std::mutex>& lock, const std::string& device) {
        for (;;) {
            auto it = pending_.find(device);
            if (it == pending_.end()) return 0;
            Clock::time_point last = Clock::time_point::min();
            for (const Pending& p : it->second) last = std::max(last, p.deadline);
            if (Clock::now() >= last) return it->second.size();
            returned_.wait_until(lock, last);
        }
    }

    struct Pending {
        std::uint64_t id;
        Clock::time_point deadline;
    };
    std::mutex mu_;
    std::condition_variable returned_;
    std::map<std::string, std::vector<Pending>> pending_;
    std::map<std::string, std::size_t> waiting_;  // callers inside `wait`, by device
    std::uint64_t next_ = 0;
};

struct GuardedHost::State {
    State(BoundedWorker::Limit l, std::chrono::milliseconds first) : limit(std::move(l)), first_listing(first) {}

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
        listed_once = true;
        listed_cv.notify_all();
    }

    // The idle task: lists afresh into the kept names, once the host is open (a host that
    // could not be opened has none).
    static void refresh(const std::weak_ptr<State>& weak) {
        std::shared_ptr<Host> host;
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu);
            if (!s->opened) return;
            host = s->inner;
        } else {
            return;
        }
        std::vector<std::string> listed;
        if (host) {
            if (auto all = host->devices()) listed = output::output_device_names(*all);
        }
        if (auto s = weak.lock()) s->keep(std::move(listed));
    }

    // Waits for the streams of `device` released before; the error when too many of them
    // never returned.
    std::expected<void, std::string> released(const std::string& device) {
        if (releases->wait(device) >= kMaxUnreleasedStreams) return std::unexpected(not_answering_text(limit));
        return {};
    }

    const BoundedWorker::Limit limit;
    const std::chrono::milliseconds first_listing;
    const std::shared_ptr<StreamReleases> releases = std::make_shared<StreamReleases>();
    std::unique_ptr<BoundedWorker> worker;  // set once, at creation
    std::mutex mu;
    std::condition_variable opened_cv;
    bool opened = false;
    bool open_overran = false;
    std::shared_ptr<Host> inner;  // set once, with `opened`; may stay null
    std::atomic<Host*> inner_raw{nullptr};
    std::vector<std::string> names;  // the kept device names
    bool listed_once = false;        // the names were listed at least once
    bool first_listing_overran = false;
    std::condition_variable listed_cv;
    std::optional<std::string> default_name;  // of the default device last answered
};

namespace {

using State = GuardedHost::State;

class GuardedStream final : public Stream {
public:
    GuardedStream(BoundedWorker::Limit limit, std::shared_ptr<Stream> inner, std::shared_ptr<StreamReleases> releases,
                  std::string device)
        : limit_(limit),
          inner_(std::move(inner)),
          releases_(std::move(releases)),
          device_(std::move(device)),
          lane_(BoundedWorker::start({"corvane-stream", 0, {}, {}}, std::move(limit))) {}

    // Paused and released on the stream's thread, nobody waiting: a stream whose sound
    // server hangs is left to that thread, and the next stream on its device waits for the
    // release within the bound. Out of line on purpose: GCC 12 devirtualises a Stream's
    // destructor into the call that builds a stream, where no GuardedStream can be, and there
    // takes the queued task's inline storage for a heap block it frees.
    [[gnu::noinline]] ~GuardedStream() override {
        const std::uint64_t id = releases_->begin(device_, limit_->load());
        lane_->post([inner = std::move(inner_), releases = releases_, device = device_, id]() mutable {
            (void)inner->pause();
            inner.reset();
            releases->end(device, id);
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

    const BoundedWorker::Limit limit_;
    std::shared_ptr<Stream> inner_;
    const std::shared_ptr<StreamReleases> releases_;
    const std::string device_;
    std::unique_ptr<BoundedWorker> lane_;
};

class GuardedDevice final : public Device {
public:
    GuardedDevice(std::shared_ptr<State> state, std::shared_ptr<Device> inner)
        : state_(std::move(state)), inner_(std::move(inner)), key_(inner_->name().value_or(std::string())) {}

    std::optional<std::string> name() const override { return inner_->name(); }
    bool supports_output() const override { return inner_->supports_output(); }

    // May open the device to ask it.
    std::expected<StreamConfig, std::string> default_output_config() const override {
        if (auto free = state_->released(key_); !free) return std::unexpected(free.error());
        auto got = state_->worker->call([inner = inner_] { return inner->default_output_config(); });
        if (!got) return std::unexpected(got.error());
        return std::move(*got);
    }

    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback error) override {
        if (auto free = state_->released(key_); !free) return std::unexpected(free.error());
        auto got = state_->worker->call([inner = inner_, config, data = std::move(data), error = std::move(error)] {
            return inner->build_output_stream(config, data, error);
        });
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(got->error());
        return std::make_unique<GuardedStream>(state_->limit, std::shared_ptr<Stream>(std::move(**got)),
                                               state_->releases, key_);
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Device> inner_;
    const std::string key_;  // the name its streams' releases go by
};

}  // namespace

std::shared_ptr<GuardedHost> GuardedHost::create(Opener open, std::chrono::milliseconds limit,
                                                 std::chrono::milliseconds first_listing) {
    auto state =
        std::make_shared<State>(std::make_shared<std::atomic<std::chrono::milliseconds>>(limit), first_listing);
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
    // Finding it may open the device that was the default, which its last stream may still
    // hold.
    std::optional<std::string> last;
    {
        std::lock_guard lock(state_->mu);
        last = state_->default_name;
    }
    if (last) {
        if (auto free = state_->released(*last); !free) return std::unexpected(free.error());
    }
    auto got = state_->call([](Host* inner) -> std::expected<std::shared_ptr<Device>, std::string> {
        if (!inner) return nullptr;
        return inner->default_output_device();
    });
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(got->error());
    if (!**got) return nullptr;
    auto device = std::make_shared<GuardedDevice>(state_, std::move(**got));
    std::lock_guard lock(state_->mu);
    state_->default_name = device->name().value_or(std::string());
    return device;
}

std::expected<std::vector<std::string>, std::string> GuardedHost::output_device_names() {
    State& s = *state_;
    s.worker->request_idle();
    std::unique_lock lock(s.mu);
    // Right after start nothing is known yet: the first listing is waited for, once.
    if (!s.listed_once && !s.first_listing_overran &&
        !s.listed_cv.wait_for(lock, s.first_listing, [&] { return s.listed_once; }))
        s.first_listing_overran = true;
    return s.names;
}

std::expected<void, std::string> GuardedHost::promote_current_thread(std::uint32_t sample_rate) {
    if (Host* inner = state_->inner_raw.load()) return inner->promote_current_thread(sample_rate);
    return promote_to_realtime();
}

std::expected<void, std::string> GuardedHost::promote_mixer_thread() {
    if (Host* inner = state_->inner_raw.load()) return inner->promote_mixer_thread();
    return promote_to_realtime(kMixerPriority);
}

void GuardedHost::set_limit(std::chrono::milliseconds limit) { state_->limit->store(limit); }

std::size_t GuardedHost::waiting_for_releases(const std::string& device) const {
    return state_->releases->waiting(device);
}

}  // namespace quarn_audio::output
