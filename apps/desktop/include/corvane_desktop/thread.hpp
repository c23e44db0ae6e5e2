// Named threads whose bodies run under the panic guard. Dropping a Thread detaches it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace corvane_desktop {

class Thread {
public:
    // Starts `body` on a new thread named `name` (empty: unnamed; at most 15 bytes are
    // kept) with `stack_size` bytes of stack (0: the default). The error is the system's
    // reason when the thread cannot be started.
    static std::expected<Thread, std::string> spawn(std::string name, std::move_only_function<void()> body,
                                                     std::size_t stack_size = 0);

    Thread() = default;
    Thread(Thread&& o) noexcept;
    Thread& operator=(Thread&& o) noexcept;
    ~Thread();

    bool joinable() const { return joinable_; }
    void join();
    void detach();

private:
    pthread_t id_{};
    bool joinable_ = false;
};

}  // namespace corvane_desktop
