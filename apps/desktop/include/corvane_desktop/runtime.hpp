// The async task runtime: a worker pool for asynchronous command bodies and a blocking
// pool for work that may sit in system calls (deletions, disk probes). Every task runs
// under the panic guard, so a failing task never takes its pool thread down.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "corvane_desktop/panic.hpp"

namespace corvane_desktop {

class Runtime {
public:
    using Task = std::move_only_function<void()>;

    struct Options {
        unsigned workers = 0;  // 0: one per core, at least 4
        unsigned blocking = 16;
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Queues `task` on the worker pool; false once the runtime is shutting down.
    bool spawn(Task task);
    bool spawn_blocking_task(Task task);

    // Runs `fn` on the blocking pool. The error is the runtime's failure text when the task
    // panicked or could not run.
    template <typename Fn>
    auto spawn_blocking(Fn&& fn) -> std::future<std::expected<std::invoke_result_t<std::decay_t<Fn>&>, std::string>> {
        using R = std::invoke_result_t<std::decay_t<Fn>&>;
        using Out = std::expected<R, std::string>;
        auto promise = std::make_shared<std::promise<Out>>();
        auto future = promise->get_future();
        bool queued = spawn_blocking_task([promise, fn = std::forward<Fn>(fn)]() mutable {
            auto r = catch_panic(fn);
            if (!r) promise->set_value(std::unexpected(task_failure_text(r.error())));
            else if constexpr (std::is_void_v<R>) promise->set_value(Out{});
            else promise->set_value(Out{std::move(*r)});
        });
        if (!queued) promise->set_value(std::unexpected(std::string(SHUT_DOWN)));
        return future;
    }

    // spawn_blocking and wait for its result.
    template <typename Fn>
    auto run_blocking(Fn&& fn) -> std::expected<std::invoke_result_t<std::decay_t<Fn>&>, std::string> {
        auto future = spawn_blocking(std::forward<Fn>(fn));
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::unexpected(std::string(SHUT_DOWN));
        }
    }

    // Stops taking tasks, lets the queued ones finish and joins the pool threads.
    void shutdown();

    static constexpr std::string_view SHUT_DOWN = "runtime is shutting down";

private:
    class Pool;
    std::unique_ptr<Pool> workers_;
    std::unique_ptr<Pool> blocking_;
};

}  // namespace corvane_desktop
