// Unbounded multi-producer, single-consumer channel. Sends never block; a send fails once
// the receiver is gone, and a receive reports disconnection once every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane_desktop {

namespace channel_detail {
template <typename T>
struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace channel_detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    // False (and the value dropped) when the receiver no longer exists.
    bool send(T value) const {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(value));
        }
        s_->cv.notify_one();
        return true;
    }

private:
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mu);
            --s_->senders;
        }
        s_->cv.notify_all();
        s_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> s_;
};

enum class RecvStatus { Value, Timeout, Disconnected };

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!s_) return;
        std::lock_guard lock(s_->mu);
        s_->receiver_alive = false;
        s_->queue.clear();
    }

    // Waits for a value; nothing once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        return pop_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(s_->mu);
        return pop_locked();
    }

    // Waits at most `timeout`; `status` tells a time-out from a closed channel.
    template <typename Rep, typename Period>
    std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
        std::unique_lock lock(s_->mu);
        bool ready = s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
        auto v = pop_locked();
        if (status) *status = v ? RecvStatus::Value : (ready ? RecvStatus::Disconnected : RecvStatus::Timeout);
        return v;
    }

private:
    std::optional<T> pop_locked() {
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }

    std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace corvane_desktop
