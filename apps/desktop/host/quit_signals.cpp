#include "corvane_desktop/host/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "corvane_desktop/thread.hpp"

namespace corvane_desktop::host {

namespace {

constexpr std::array<int, 3> QUIT_SIGNALS{SIGTERM, SIGINT, SIGHUP};

// What the handler touches: the pipe's write end and two lock-free flags.
int g_wake = -1;
// The first signal came: the orderly end is asked for.
std::atomic<bool> g_taken{false};
// A front door served and stopped serving.
std::atomic<bool> g_served{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The signal's default action, which ends the process with the status a shell expects of it.
void end_by(int sig) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
    // Blocked while its handler runs: delivered as soon as the handler returns.
    ::raise(sig);
}

void on_quit_signal(int sig) {
    if (g_served.load() || g_taken.exchange(true)) return end_by(sig);
    const int saved = errno;
    const char byte = 1;
    if (::write(g_wake, &byte, 1) < 0) {
    }
    errno = saved;
}

struct Watch {
    std::mutex mu;
    std::function<void()> quit;
    bool requested = false;
};
// Never destroyed: the watcher may still wake while the process exits.
Watch& watch() {
    static Watch* w = new Watch;
    return *w;
}

void watch_loop(int fd) {
    char bytes[64];
    for (;;) {
        ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Watch& w = watch();
        std::lock_guard lock(w.mu);
        w.requested = true;
        if (w.quit) w.quit();
    }
}

}  // namespace

void install_quit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) panic(fmt::format("{}: {}", START_FAILED, std::strerror(errno)));
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        g_wake = fds[1];
        auto watcher = Thread::spawn("corvane-signal", [fd = fds[0]] { watch_loop(fd); });
        if (!watcher) panic(fmt::format("{}: {}", START_FAILED, watcher.error()));
        watcher->detach();

        struct sigaction action{};
        action.sa_handler = on_quit_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int sig : QUIT_SIGNALS) {
            struct sigaction before{};
            if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
            ::sigaction(sig, &action, nullptr);
        }
    });
}

bool quit_requested() { return g_taken.load(); }

QuitOnSignal::QuitOnSignal(std::function<void()> quit) {
    Watch& w = watch();
    std::lock_guard lock(w.mu);
    w.quit = std::move(quit);
    if (w.requested) w.quit();
}

QuitOnSignal::~QuitOnSignal() {
    Watch& w = watch();
    std::lock_guard lock(w.mu);
    w.quit = nullptr;
    g_served.store(true);
}

}  // namespace corvane_desktop::host
