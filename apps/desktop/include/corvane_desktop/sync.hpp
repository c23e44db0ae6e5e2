// A value that can only be reached while holding its own mutex.
#pragma once

#include <mutex>
#include <utility>

namespace corvane_desktop {

template <typename T>
class Mutex {
public:
    class Guard {
    public:
        Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    Guard lock() { return Guard(mu_, value_); }

    // Runs `fn` on the value with the lock held for exactly that call.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mu_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    std::mutex mu_;
    T value_{};
};

}  // namespace corvane_desktop
