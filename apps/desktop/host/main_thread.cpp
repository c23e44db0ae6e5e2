/*
 * A task queue that one thread drains. Any thread may post until stop; after that, post returns
 * false and run returns, dropping what is still queued. Each task runs outside the lock and is
 * wrapped in catch_panic, so a panicking task does not end the loop.
 */
#include "corvane_desktop/host/main_thread.hpp"

#include "corvane_desktop/panic.hpp"

namespace corvane_desktop::host {

QueueMainThread::QueueMainThread() : owner_(std::this_thread::get_id()) {}

bool QueueMainThread::post(Task task) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

bool QueueMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

void QueueMainThread::run() {
    while (true) {
        Task task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
            if (stopped_) break;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        (void)catch_panic(task);
    }
    // Leftover tasks are moved out and destroyed after the lock is released.
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(queue_);
    }
}

bool QueueMainThread::run_one(std::chrono::milliseconds timeout) {
    Task task;
    {
        std::unique_lock lock(mu_);
        // Returns false on timeout or after stop, even with tasks still queued.
        if (!cv_.wait_for(lock, timeout, [&] { return stopped_ || !queue_.empty(); }) || stopped_) return false;
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    (void)catch_panic(task);
    return true;
}

void QueueMainThread::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

}  // namespace corvane_desktop::host
