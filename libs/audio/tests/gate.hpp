// A gate a test opens: whoever waits at it (a stand-in for an audio library that does not
// answer) returns only once the test says so.
#pragma once

#include <condition_variable>
#include <mutex>

namespace test_gate {

class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Those who come from now on wait again.
    void close() {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace test_gate
