/*
 * Checks what the panic hook leaves behind when code fails. A caught panic returns its message and
 * source location, writes a timestamped line to the crash log and writes "crash" into the
 * `.crash_marker` file under the log folder. Taking the marker reports it once and then deletes
 * it. A marker that is a folder is kept and counts every time. The hook runs ahead of any handler
 * it replaced. A fatal signal in a forked child also logs one line, and the child still dies of
 * that signal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/thread.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;

class PanicHook : public TempHome {
protected:
    // Each test gets a fresh temporary home from the base class, then the hook is ensured in place
    // before the test body runs.
    void SetUp() override {
        TempHome::SetUp();
        ensure_panic_hook();
    }
};

TEST_F(PanicHook, APanicLogsItsLocationAndMessageAndLeavesTheMarker) {
    auto r = catch_panic([] { panic("索引损坏", std::source_location::current()); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message_text(), "索引损坏");
    // `__LINE__ - 3` names the line of the panic call three lines up, so adding or removing a line
    // between them breaks this check.
    EXPECT_EQ(r.error().line, static_cast<std::uint32_t>(__LINE__ - 3));

    std::string expected = fmt::format("PANIC at {}:{}:{}: 索引损坏\n", r.error().file, r.error().line, r.error().column);
    EXPECT_THAT(r.error().file, ::testing::EndsWith("panic_test.cpp"));
    EXPECT_THAT(crash_log(), ::testing::EndsWith(expected));
    // The log line opens with a bracketed date and time to the second, then the PANIC text.
    EXPECT_THAT(crash_log(), ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] PANIC at .*)"));
    EXPECT_EQ(read_file(log_dir() / ".crash_marker"), "crash");
}

TEST_F(PanicHook, AFailureWithoutTextIsLoggedAsSuch) {
    // An int has no text, so the error carries no message and the log uses a fixed phrase in its
    // place.
    auto r = catch_panic([] { throw 7; });
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.has_value());
    EXPECT_THAT(crash_log(), ::testing::EndsWith(": (非字符串 panic)\n"));
}

TEST_F(PanicHook, APanicOnAWorkerThreadEndsOnlyThatThread) {
    auto t = Thread::spawn("corvane-test", [] { panic("worker gave up"); });
    ASSERT_TRUE(t.has_value());
    t->join();
    EXPECT_THAT(crash_log(), ::testing::HasSubstr(": worker gave up\n"));
    EXPECT_TRUE(fs::exists(log_dir() / ".crash_marker"));

    // The process goes on: another thread still runs to completion.
    bool ran = false;
    // Spawning works after a worker's panic, so the panic ended only that worker and not the
    // process.
    auto next = Thread::spawn("", [&] { ran = true; }, 8 * 1024 * 1024);
    ASSERT_TRUE(next.has_value());
    next->join();
    EXPECT_TRUE(ran);
}

TEST_F(PanicHook, TheCrashMarkerIsTakenOnce) {
    Harness h(data_dir());
    // The call goes through the harness's command, which answers JSON: false before any panic,
    // true once after it, then false again.
    EXPECT_EQ(h.call("take_crash_marker")->dump(), "false");
    (void)catch_panic([] { panic("once"); });
    EXPECT_EQ(h.call("take_crash_marker")->dump(), "true");
    EXPECT_EQ(h.call("take_crash_marker")->dump(), "false");
    EXPECT_FALSE(fs::exists(log_dir() / ".crash_marker"));
}

TEST_F(PanicHook, AMarkerThatIsAFolderStaysAndAlwaysCounts) {
    fs::create_directories(log_dir() / ".crash_marker");
    // A folder cannot be taken like a file, so it stays and still counts as a crash each time.
    EXPECT_TRUE(take_crash_marker());
    EXPECT_TRUE(take_crash_marker());
    EXPECT_TRUE(fs::is_directory(log_dir() / ".crash_marker"));
}

TEST_F(PanicHook, TheHookRunsBeforeTheHandlerItReplaced) {
    std::vector<std::string> seen;
    // The current handler is saved so it can be restored once the ordered panic has run.
    PanicHandler outer = take_panic_handler();
    set_panic_handler([&](const PanicInfo& info) {
        seen.push_back("outer sees marker=" + std::to_string(fs::exists(log_dir() / ".crash_marker")));
        (void)info;
    });
    install_panic_hook();
    (void)catch_panic([] { panic("ordered"); });
    set_panic_handler(outer);
    // `std::to_string(true)` is "1", so the outer handler saw the marker already written by the
    // hook that wrapped it.
    EXPECT_THAT(seen, ::testing::ElementsAre("outer sees marker=1"));
}

// Deep enough to overflow any thread stack; the test on n only keeps the compiler from
// calling the recursion infinite.
int recurse(int n) {
    // The volatile 1 KiB array keeps every frame real. Since n starts at 1 and only grows, the
    // recursion runs until the stack overflows.
    volatile char frame[1024];
    frame[0] = static_cast<char>(n);
    if (n < 0) return 0;
    return recurse(n + 1) + frame[0];
}

// A crash of the process by a fatal signal leaves the marker and one "crash" line, and the
// process still dies of that signal.
TEST_F(PanicHook, AFatalSignalInAChildProcessLeavesTheMarkerAndALogLine) {
    struct Case {
        const char* what;
        int signal;
        const char* name;
        void (*crash)();
    };
    const Case cases[] = {
        {"write to a read-only page", SIGSEGV, "SIGSEGV", [] {
             void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile char*>(page) = 1;
         }},
        {"stack overflow", SIGSEGV, "SIGSEGV", [] { (void)recurse(1); }},
        {"abort", SIGABRT, "SIGABRT", [] { std::abort(); }},
        {"illegal instruction", SIGILL, "SIGILL", [] { __builtin_trap(); }},
        {"bus error sent by kill", SIGBUS, "SIGBUS", [] { ::kill(::getpid(), SIGBUS); }},
        {"floating-point error sent by raise", SIGFPE, "SIGFPE", [] { ::raise(SIGFPE); }},
    };
    for (const auto& c : cases) {
        // Each crash runs in its own child so the test process survives it.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A zero core limit keeps the crashing children from writing core files.
            rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            // The handlers hand over to the default action (a sanitizer's would report the
            // crash and end the process its own way).
            for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
            // The handlers are installed over the default actions, so after logging they pass the
            // signal on and the child dies of it.
            install_fatal_signal_handlers();
            c.crash();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what << ": status " << status;
        EXPECT_EQ(read_file(log_dir() / ".crash_marker"), "crash") << c.what;
        EXPECT_THAT(crash_log(), ::testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] )" +
                                                         fmt::format("FATAL SIGNAL {} \\({}\\)\n", c.signal, c.name)))
            << c.what;
        // Clearing the log folder means the next case starts with no marker and an empty log, so
        // its whole-log regex sees only its own line.
        fs::remove_all(log_dir());
    }
}

}  // namespace
}  // namespace corvane_test
