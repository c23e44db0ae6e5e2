// Doorbells of the engine's threads, which nap between their turns: ringing one wakes its
// thread as soon as there is work for it, instead of at the end of the nap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quarn_audio::engine {

// Not for the real-time thread: ringing takes a lock.
class Doorbell {
public:
    void ring() {
        {
            std::lock_guard lock(mu_);
            rung_ = true;
        }
        cv_.notify_one();
    }
    // Until rung or `d` has passed; a ring since the last wait ends it at once.
    void wait_for(std::chrono::microseconds d) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, d, [&] { return rung_; });
        rung_ = false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;
};

// The mixer's bell rings when a command or a decoded block comes, the worker's when a
// request comes.
struct Bells {
    std::shared_ptr<Doorbell> mixer = std::make_shared<Doorbell>();
    std::shared_ptr<Doorbell> worker = std::make_shared<Doorbell>();
};

}  // namespace quarn_audio::engine
