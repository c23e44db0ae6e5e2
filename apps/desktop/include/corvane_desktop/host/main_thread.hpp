// The main thread as an executor: any thread may post a closure to it. In window mode
// the GTK main loop plays this part; the headless and one-shot front doors run a queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane_desktop::host {

class MainThread {
public:
    using Task = std::move_only_function<void()>;

    virtual ~MainThread() = default;
    // Queues `task` to run on the main thread; false when it no longer takes tasks.
    virtual bool post(Task task) = 0;
    virtual bool is_current() const = 0;
};

// The thread that constructs it is the main thread; `run` must be called there.
class QueueMainThread final : public MainThread {
public:
    QueueMainThread();

    bool post(Task task) override;
    bool is_current() const override;

    // Runs posted tasks until `stop`; each runs under the panic guard.
    void run();
    // Runs at most one posted task, waiting up to `timeout` for one; false when none ran.
    bool run_one(std::chrono::milliseconds timeout);
    // No further task is taken; `run` returns after the task in progress. Queued tasks are
    // dropped, which their waiters see as a refusal.
    void stop();

private:
    std::thread::id owner_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> queue_;
    bool stopped_ = false;
};

}  // namespace corvane_desktop::host
