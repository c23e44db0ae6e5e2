/*
 * Runs tasks on two thread pools. Each pool is an asio io_context kept running by a work guard and
 * served by its own named threads. Once a pool is shut down, spawn and spawn_blocking_task return
 * false instead of queueing. Shutdown closes the worker pool before the blocking pool.
 */
#include "corvane_desktop/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "corvane_desktop/thread.hpp"

namespace corvane_desktop {

class Runtime::Pool {
public:
    // If any thread fails to start, the runtime panics rather than run with fewer threads.
    Pool(const char* name, unsigned threads) : guard_(asio::make_work_guard(ctx_)) {
        for (unsigned i = 0; i < threads; ++i) {
            auto t = Thread::spawn(name, [this] { ctx_.run(); });
            if (!t) panic(fmt::format("runtime thread: {}", t.error()));
            threads_.push_back(std::move(*t));
        }
    }
    ~Pool() { shutdown(); }

    bool post(Task task) {
        if (closed_.load()) return false;
        // A panic inside a task is caught, so it cannot end a pool thread.
        asio::post(ctx_, [task = std::move(task)]() mutable { (void)catch_panic(task); });
        return true;
    }

    // The exchange makes a second call return at once. Releasing the guard lets run() return once
    // queued work drains, and the joins wait for that.
    void shutdown() {
        if (closed_.exchange(true)) return;
        guard_.reset();
        for (auto& t : threads_) t.join();
    }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<Thread> threads_;
    std::atomic<bool> closed_{false};
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
    unsigned workers = options.workers;
    // Zero workers means max(4, hardware threads): 2 cores give 4 workers, 16 cores give 16. The
    // blocking pool always has at least one thread.
    if (workers == 0) workers = std::max(4u, std::thread::hardware_concurrency());
    workers_ = std::make_unique<Pool>("corvane-worker", workers);
    blocking_ = std::make_unique<Pool>("corvane-block", std::max(1u, options.blocking));
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(Task task) { return workers_->post(std::move(task)); }

bool Runtime::spawn_blocking_task(Task task) { return blocking_->post(std::move(task)); }

void Runtime::shutdown() {
    // Worker tasks may still hand work to the blocking pool, so they finish first.
    workers_->shutdown();
    blocking_->shutdown();
}

}  // namespace corvane_desktop
