#include "quarn_audio/output/guarded_host.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "quarn_audio/playback_texts.hpp"

namespace quarn_audio::output {

struct GuardedHost::Worker {
    explicit Worker(std::chrono::milliseconds limit)
        : limit(limit), reason(fmt::format(texts::AUDIO_SYSTEM_NOT_ANSWERING, limit.count() / 1000.0)) {}

    // Runs `f` on the thread and answers its result, or nothing when the host is not open,
    // is stuck, or `f` overran the bound (the host is stuck from then until `f` returns).
    template <typename F>
    auto call(F f) -> std::optional<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        struct Slot {
            std::optional<R> value;
            bool done = false;
            bool abandoned = false;
        };
        auto slot = std::make_shared<Slot>();
        std::unique_lock lock(mu);
        if (!opened || stuck || stop) return std::nullopt;
        tasks.emplace_back([this, slot, f = std::move(f)]() mutable {
            {
                std::lock_guard l(mu);
                if (slot->abandoned) return;
            }
            std::optional<R> value;
            try {
                value.emplace(f());
            } catch (...) {
                // Answered as no answer.
            }
            std::lock_guard l(mu);
            slot->value = std::move(value);
            slot->done = true;
            answered.notify_all();
        });
        work.notify_one();
        if (!answered.wait_for(lock, limit, [&] { return slot->done; })) {
            slot->abandoned = true;
            stuck = true;
            return std::nullopt;
        }
        return std::move(slot->value);
    }

    void run(const Opener& open) {
        pthread_setname_np(pthread_self(), "corvane-devices");
        std::shared_ptr<Host> host;
        try {
            host = open();
        } catch (...) {
            // A host that could not be opened has no devices.
        }
        {
            std::lock_guard lock(mu);
            inner = std::move(host);
            inner_raw.store(inner.get());
            opened = true;
            stuck = false;
            answered.notify_all();
        }
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mu);
                work.wait(lock, [&] { return stop || !tasks.empty(); });
                if (stop) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
            std::lock_guard lock(mu);
            stuck = false;  // whatever overran has returned
        }
    }

    const std::chrono::milliseconds limit;
    const std::string reason;
    std::mutex mu;
    std::condition_variable work;      // tasks or stop, for the thread
    std::condition_variable answered;  // opened or a task done, for the callers
    std::deque<std::function<void()>> tasks;
    bool opened = false;
    bool stuck = false;
    bool stop = false;
    std::shared_ptr<Host> inner;  // set once, before `opened`; may stay null
    std::atomic<Host*> inner_raw{nullptr};
};

namespace {

using Worker = GuardedHost::Worker;

class GuardedDevice final : public Device {
public:
    GuardedDevice(std::shared_ptr<Worker> worker, std::shared_ptr<Device> inner)
        : worker_(std::move(worker)), inner_(std::move(inner)) {}

    std::optional<std::string> name() const override { return inner_->name(); }
    bool supports_output() const override { return inner_->supports_output(); }

    std::expected<StreamConfig, std::string> default_output_config() const override {
        auto got = worker_->call([inner = inner_] { return inner->default_output_config(); });
        if (!got) return std::unexpected(worker_->reason);
        return std::move(*got);
    }

    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback error) override {
        auto got = worker_->call([inner = inner_, config, data = std::move(data), error = std::move(error)] {
            return inner->build_output_stream(config, data, error);
        });
        if (!got) return std::unexpected(worker_->reason);
        return std::move(*got);
    }

private:
    std::shared_ptr<Worker> worker_;
    std::shared_ptr<Device> inner_;
};

}  // namespace

std::shared_ptr<GuardedHost> GuardedHost::create(Opener open, std::chrono::milliseconds limit) {
    auto worker = std::make_shared<Worker>(limit);
    std::thread([worker, open = std::move(open)] { worker->run(open); }).detach();
    return std::shared_ptr<GuardedHost>(new GuardedHost(std::move(worker)));
}

GuardedHost::~GuardedHost() {
    std::lock_guard lock(worker_->mu);
    worker_->stop = true;
    worker_->work.notify_all();
}

std::expected<void, std::string> GuardedHost::wait_ready() {
    std::unique_lock lock(worker_->mu);
    if (!worker_->opened && !worker_->stuck &&
        !worker_->answered.wait_for(lock, worker_->limit, [&] { return worker_->opened; }))
        worker_->stuck = true;
    if (!worker_->opened || worker_->stuck) return std::unexpected(worker_->reason);
    return {};
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> GuardedHost::devices() {
    auto got = worker_->call([w = worker_.get()] {
        return w->inner ? w->inner->devices() : std::vector<std::shared_ptr<Device>>{};
    });
    if (!got) return std::unexpected(worker_->reason);
    if (!*got) return std::unexpected(got->error());
    std::vector<std::shared_ptr<Device>> out;
    for (auto& d : **got) out.push_back(std::make_shared<GuardedDevice>(worker_, std::move(d)));
    return out;
}

std::shared_ptr<Device> GuardedHost::default_output_device() {
    auto got = worker_->call([w = worker_.get()] { return w->inner ? w->inner->default_output_device() : nullptr; });
    if (!got || !*got) return nullptr;
    return std::make_shared<GuardedDevice>(worker_, std::move(*got));
}

std::expected<void, std::string> GuardedHost::promote_current_thread(std::uint32_t sample_rate) {
    if (Host* inner = worker_->inner_raw.load()) return inner->promote_current_thread(sample_rate);
    return promote_to_realtime();
}

}  // namespace quarn_audio::output
