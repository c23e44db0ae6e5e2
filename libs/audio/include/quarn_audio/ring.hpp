// Lock-free single-producer single-consumer rings of fixed capacity between the engine's
// threads, on boost::lockfree::spsc_queue, split into a producer end and a consumer end.
//
// Boost's queue copies an element in and out. Messages that own memory (decoded blocks,
// paths, texts) must be moved, never copied, and must not allocate on the way through, so
// they travel in a slot whose copy operations move; plain records (output frames) are
// copied as they are, in bulk.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

namespace quarn_audio::ring {

namespace detail {

// Copying a slot moves its value: the queue's "copy" in push and pop is a move.
template <typename T>
struct MoveSlot {
    mutable T value{};

    MoveSlot() = default;
    explicit MoveSlot(T&& v) : value(std::move(v)) {}
    MoveSlot(const MoveSlot& o) : value(std::move(o.value)) {}
    MoveSlot& operator=(const MoveSlot& o) {
        value = std::move(o.value);
        return *this;
    }
};

template <typename T>
inline constexpr bool kPlain = std::is_trivially_copyable_v<T>;

template <typename T>
using Element = std::conditional_t<kPlain<T>, T, MoveSlot<T>>;

template <typename T>
class Queue {
public:
    explicit Queue(std::size_t capacity) : q_(capacity), capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }

    // Producer side. On a full ring `value` is left as it was.
    bool push(T& value) {
        if constexpr (kPlain<T>) {
            return q_.push(value);
        } else {
            if (q_.write_available() == 0) return false;
            return q_.push(MoveSlot<T>(std::move(value)));
        }
    }
    std::size_t push_many(std::span<const T> values)
        requires kPlain<T>
    {
        return q_.push(values.data(), values.size());
    }
    std::size_t write_available() const { return q_.write_available(); }

    // Consumer side.
    std::optional<T> pop() {
        std::optional<T> out;
        q_.consume_one([&](Element<T>& e) {
            if constexpr (kPlain<T>) out.emplace(e);
            else out.emplace(std::move(e.value));
        });
        return out;
    }
    bool pop_into(T& out)
        requires kPlain<T>
    {
        return q_.pop(out);
    }
    std::size_t read_available() const { return q_.read_available(); }

private:
    boost::lockfree::spsc_queue<Element<T>> q_;
    std::size_t capacity_;
};

}  // namespace detail

template <typename T>
class Producer {
public:
    Producer() = default;
    explicit Producer(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) {}

    // False when the ring is full; the value is then left with the caller.
    bool push(T& value) { return q_->push(value); }
    bool push(T&& value) { return q_->push(value); }
    // As many as there is room for; answers how many.
    std::size_t push_many(std::span<const T> values)
        requires detail::kPlain<T>
    {
        return q_->push_many(values);
    }
    std::size_t write_available() const { return q_->write_available(); }
    std::size_t capacity() const { return q_->capacity(); }
    explicit operator bool() const { return static_cast<bool>(q_); }

private:
    std::shared_ptr<detail::Queue<T>> q_;
};

template <typename T>
class Consumer {
public:
    Consumer() = default;
    explicit Consumer(std::shared_ptr<detail::Queue<T>> q) : q_(std::move(q)) {}

    std::optional<T> pop() { return q_->pop(); }
    bool pop_into(T& out)
        requires detail::kPlain<T>
    {
        return q_->pop_into(out);
    }
    std::size_t read_available() const { return q_->read_available(); }
    std::size_t capacity() const { return q_->capacity(); }
    explicit operator bool() const { return static_cast<bool>(q_); }

private:
    std::shared_ptr<detail::Queue<T>> q_;
};

// A ring that holds exactly `capacity` elements.
template <typename T>
std::pair<Producer<T>, Consumer<T>> make_ring(std::size_t capacity) {
    auto q = std::make_shared<detail::Queue<T>>(capacity);
    return {Producer<T>(q), Consumer<T>(q)};
}

}  // namespace quarn_audio::ring
