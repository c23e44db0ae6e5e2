// The process's fatal-error path. `panic` reports through the installed handler at the
// point of failure and then unwinds as a `Panic`; every thread body, runtime task and
// command catches what reaches it (`catch_panic`), so only start-up failures end the
// process. Foreign exceptions caught there are reported the same way.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane_desktop {

struct PanicInfo {
    std::optional<std::string> message;  // absent when the failure carried no text
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    std::string location() const;      // "file:line:column"
    std::string message_text() const;  // the message, or the text for a failure without one
};

class Panic : public std::exception {
public:
    explicit Panic(PanicInfo info) : info_(std::move(info)) {}
    const char* what() const noexcept override;
    const PanicInfo& info() const { return info_; }

private:
    PanicInfo info_;
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// The handler in force (the standard report on stderr until something else is installed).
PanicHandler take_panic_handler();
void set_panic_handler(PanicHandler handler);
// Puts the crash-log hook in front of the handler installed until now, and installs the
// fatal-signal handlers. Called once, first thing at start-up.
void install_panic_hook();

// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) leaves the crash marker and one
// "crash" log line like a panic does, and then takes its course as before (the handler that
// was there runs, or the process ends). The paths are fixed when this is called: the handler
// only makes async-signal-safe calls. Runs on the thread's alternate signal stack, so a
// stack overflow is recorded too.
void install_fatal_signal_handlers();
// Gives the calling thread an alternate signal stack unless it has one; kept until the thread
// ends. Every thread of ours calls it first thing.
void ensure_signal_stack();

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Inside a catch block: the failure being handled as a panic. A `Panic` was reported when
// it was raised; anything else is reported now, located at `where`.
PanicInfo report_current_exception(std::source_location where = std::source_location::current());

// The runtime's text for a task or command that panicked.
std::string task_failure_text(const PanicInfo& info);

// Runs `fn`; a panic or stray exception becomes the error.
template <typename Fn>
auto catch_panic(Fn&& fn, std::source_location where = std::source_location::current())
    -> std::expected<std::invoke_result_t<Fn&>, PanicInfo> {
    using R = std::invoke_result_t<Fn&>;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (...) {
        return std::unexpected(report_current_exception(where));
    }
}

// Removes the crash marker; whether it was there.
bool take_crash_marker();

}  // namespace corvane_desktop
