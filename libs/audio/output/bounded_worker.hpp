// Threads that make the calls into an audio library for the guard (guarded_host.hpp), each
// caller waiting for its call within a bound, so that a library that never returns (a sound
// server that hangs, a stale lock) holds nothing but the thread inside it.
//
// One thread at a time serves the work, in the order given. A call has the bound to begin and,
// once begun, the bound to run (counted from its start, so that a call queued behind a stuck
// one is not charged for that wait). A call that runs longer answers that the audio system
// does not answer, and the thread that ran it, and no other, is left to it: it ends once the
// call returns. A call that has not begun within the bound answers the same, leaves no thread
// that has not overrun, and is skipped when its turn comes. While no more than `spare`
// threads are left so, a fresh one serves the work queued behind; beyond that, calls answer
// at once until a left thread returns and serves again. A spare of 0 keeps the work of one
// stream in order: what is posted behind a stuck call runs once it returns. A call that
// throws answers its own cause.
// Work that nobody waits for (`post`) and an idle task, run when asked and on a period, take
// their turn with the calls; one that has run longer than the bound is given up on by the
// next caller.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace quarn_audio::output {

class BoundedWorker {
public:
    // The bound, shared by the workers of one guard so that a change reaches all of them.
    using Limit = std::shared_ptr<std::atomic<std::chrono::milliseconds>>;

    struct Options {
        const char* thread_name = "corvane-devices";
        std::size_t spare = 0;
        std::function<void()> idle;  // none: no idle task
        std::chrono::milliseconds idle_period{0};
    };

    static std::unique_ptr<BoundedWorker> start(Options options, Limit limit);
    // The threads end once the work queued before has run (a stuck one, once it returns).
    ~BoundedWorker();
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    // Runs `f` on the serving thread and answers its result, or why there is none.
    template <typename F>
    auto call(F f) -> std::expected<std::invoke_result_t<F&>, std::string> {
        auto result = std::make_shared<std::optional<std::invoke_result_t<F&>>>();
        auto ran = run([result, f = std::move(f)]() mutable { result->emplace(f()); });
        if (!ran) return std::unexpected(ran.error());
        return std::move(**result);
    }
    // Queues `work` without waiting for it.
    void post(std::function<void()> work);
    // Has the idle task run soon.
    void request_idle();

    struct State;

private:
    explicit BoundedWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::expected<void, std::string> run(std::function<void()> work);

    std::shared_ptr<State> state_;
};

// "音频系统 {} 秒内没有响应" for the bound in force.
std::string not_answering_text(const BoundedWorker::Limit& limit);

}  // namespace quarn_audio::output
