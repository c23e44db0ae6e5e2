/*
 * Keeps one process-wide panic handler behind a mutex and sends every report through it. panic
 * reports through the handler and then throws Panic. report_current_exception turns the exception
 * in flight into a PanicInfo and reports every kind but Panic, since a Panic was reported when
 * thrown. install_panic_hook wraps the existing handler so that each report is also logged under
 * the crash tag and leaves a crash marker. It also routes uncaught exceptions and fatal signals
 * into that handling, and take_crash_marker lets the next start see and clear the marker.
 */
#include "corvane_desktop/panic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "corvane_desktop/log_file.hpp"
#include "corvane_desktop/shell_texts.hpp"

namespace corvane_desktop {

namespace {

std::mutex g_handler_mu;
PanicHandler g_handler;

// The standard report, as a crash outside our hook would show it.
void default_report(const PanicInfo& info) {
    char name[32] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", name, info.location(), info.message_text());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The handler is copied under the lock and called outside it, so a handler that calls
// set_panic_handler does not deadlock on the same mutex.
void run_handler(const PanicInfo& info) {
    PanicHandler handler;
    {
        std::lock_guard lock(g_handler_mu);
        handler = g_handler;
    }
    if (handler) handler(info);
    else default_report(info);
}

PanicInfo info_at(std::optional<std::string> message, const std::source_location& where) {
    return PanicInfo{std::move(message), where.file_name(), static_cast<std::uint32_t>(where.line()),
                     static_cast<std::uint32_t>(where.column())};
}

void write_crash_marker() {
    auto path = log_file::app_log_dir() / CRASH_MARKER_FILE;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (::write(fd, CRASH_MARKER_CONTENT.data(), CRASH_MARKER_CONTENT.size()) < 0) {
    }
    ::close(fd);
}

// An exception that escapes every guard still leaves its trace before the process aborts.
[[noreturn]] void on_terminate() {
    // A Panic was already reported when panic threw it, so only other exceptions are reported
    // here.
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const Panic&) {
        } catch (...) {
            report_current_exception();
        }
    }
    std::abort();
}

}  // namespace

std::string PanicInfo::location() const { return fmt::format("{}:{}:{}", file, line, column); }

std::string PanicInfo::message_text() const { return message ? *message : std::string(NON_TEXT_PANIC); }

const char* Panic::what() const noexcept { return info_.message ? info_.message->c_str() : NON_TEXT_PANIC.data(); }

// Does not clear the handler: it returns the current one, or default_report when none is set.
PanicHandler take_panic_handler() {
    std::lock_guard lock(g_handler_mu);
    if (!g_handler) return default_report;
    return g_handler;
}

void set_panic_handler(PanicHandler handler) {
    std::lock_guard lock(g_handler_mu);
    g_handler = std::move(handler);
}

void install_panic_hook() {
    // Each call wraps the current handler again, so calling this twice logs and marks every report
    // twice.
    PanicHandler previous = take_panic_handler();
    set_panic_handler([previous = std::move(previous)](const PanicInfo& info) {
        log_file::log_line("crash", fmt::format("PANIC at {}: {}", info.location(), info.message_text()));
        write_crash_marker();
        previous(info);
    });
    std::set_terminate(on_terminate);
    install_fatal_signal_handlers();
}

void panic(std::string message, std::source_location where) {
    PanicInfo info = info_at(std::move(message), where);
    run_handler(info);
    throw Panic(std::move(info));
}

PanicInfo report_current_exception(std::source_location where) {
    try {
        // Must be called inside a catch block, because it rethrows the exception being handled.
        throw;
    } catch (const Panic& p) {
        return p.info();
    } catch (const std::exception& e) {
        PanicInfo info = info_at(std::string(e.what()), where);
        run_handler(info);
        return info;
    } catch (...) {
        PanicInfo info = info_at(std::nullopt, where);
        run_handler(info);
        return info;
    }
}

std::string task_failure_text(const PanicInfo& info) { return fmt::format("task panicked: {}", info.message_text()); }

bool take_crash_marker() {
    auto path = log_file::app_log_dir() / CRASH_MARKER_FILE;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    ::unlink(path.c_str());  // a folder of that name stays, and still counts as the marker
    return true;
}

}  // namespace corvane_desktop
