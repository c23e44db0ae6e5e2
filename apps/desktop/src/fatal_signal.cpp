// The crash record of a fatal signal. Everything the handler needs is prepared when it is
// installed; the handler itself formats into fixed buffers and uses only open, write, close,
// clock_gettime, sigaction and raise.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corvane_desktop/log_file.hpp"
#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/shell_texts.hpp"

namespace corvane_desktop {

namespace {

struct FatalSignal {
    int number;
    const char* name;
};
constexpr std::array<FatalSignal, 5> FATAL_SIGNALS{
    {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}}};

// A path, or a line, built without allocating.
constexpr std::size_t TEXT_MAX = 4096;
struct Text {
    char data[TEXT_MAX];
    std::size_t size = 0;

    void add(std::string_view s) {
        std::size_t n = std::min(s.size(), TEXT_MAX - 1 - size);
        std::memcpy(data + size, s.data(), n);
        size += n;
        data[size] = '\0';
    }
    // Decimal, zero-padded to `width` digits.
    void add_number(std::uint64_t v, int width) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n < width && n < 20) digits[n++] = '0';
        char out[24];
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        add(std::string_view(out, static_cast<std::size_t>(n)));
    }
    // YYYY-MM-DD
    void add_date(const log_file::CivilTime& t) {
        add_number(static_cast<std::uint64_t>(t.year), 4);
        add("-");
        add_number(t.month, 2);
        add("-");
        add_number(t.day, 2);
    }
};

// Fixed at installation, read by the handler.
Text g_log_dir;
Text g_marker;
struct sigaction g_previous[FATAL_SIGNALS.size()];
std::atomic<bool> g_recorded{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void record(const FatalSignal& sig) {
    int saved_errno = errno;
    if (int fd = ::open(g_marker.data, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); fd >= 0) {
        write_all(fd, CRASH_MARKER_CONTENT.data(), CRASH_MARKER_CONTENT.size());
        ::close(fd);
    }

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto t = log_file::utc8_civil(now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec));
    Text path = g_log_dir;
    path.add("/crash-");
    path.add_date(t);
    path.add(".log");
    Text line;
    line.add("[");
    line.add_date(t);
    line.add(" ");
    line.add_number(t.hour, 2);
    line.add(":");
    line.add_number(t.minute, 2);
    line.add(":");
    line.add_number(t.second, 2);
    line.add("] ");
    line.add(FATAL_SIGNAL_LINE);
    line.add_number(static_cast<std::uint64_t>(sig.number), 1);
    line.add(" (");
    line.add(sig.name);
    line.add(")\n");
    if (int fd = ::open(path.data, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); fd >= 0) {
        write_all(fd, line.data, line.size);
        ::close(fd);
    }
    errno = saved_errno;
}

void on_fatal_signal(int number, siginfo_t* info, void*) {
    std::size_t i = 0;
    while (i < FATAL_SIGNALS.size() && FATAL_SIGNALS[i].number != number) ++i;
    if (i == FATAL_SIGNALS.size()) return;
    // One record per crash: the earlier action may end the process with another signal
    // (a sanitizer's report ends in abort).
    if (!g_recorded.exchange(true)) record(FATAL_SIGNALS[i]);
    // Then as if this handler had never been there: a fault happens again on return and
    // meets the earlier action; a signal that was sent is sent again.
    ::sigaction(number, &g_previous[i], nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(number);
}

struct SignalStack {
    void* memory = nullptr;
    ~SignalStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        std::free(memory);
    }
};
thread_local SignalStack t_signal_stack;

}  // namespace

void ensure_signal_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
    void* memory = std::malloc(size);
    if (!memory) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return;
    }
    t_signal_stack.memory = memory;
}

void install_fatal_signal_handlers() {
    const std::string dir = log_file::app_log_dir().string();
    g_log_dir = Text{};
    g_log_dir.add(dir);
    g_marker = g_log_dir;
    g_marker.add("/");
    g_marker.add(CRASH_MARKER_FILE);
    ensure_signal_stack();

    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        struct sigaction before{};
        ::sigaction(FATAL_SIGNALS[i].number, &action, &before);
        // Installed again: the action to hand over to stays the one from before the first time.
        if (!(before.sa_flags & SA_SIGINFO) || before.sa_sigaction != on_fatal_signal) g_previous[i] = before;
    }
}

}  // namespace corvane_desktop
