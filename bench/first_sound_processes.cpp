/*
 * Starts, waits for and ends the benchmark's child processes, all by process id. spawn connects
 * stdin and stdout to given descriptors or to /dev/null and always discards stderr, while
 * spawn_without_realtime forks and takes away real-time priority before exec. wait_exit reaps a
 * child and reduces its status to an exit code, and run, output_of and end_process build on it.
 * end_process and end_processes reset the ids they end, so a second call does nothing. output_of
 * reads a child's stdout through a pipe under a deadline and kills the child when it overruns.
 */
#include "first_sound_processes.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace corvane_bench::first_sound {

namespace {

// Builds the null-terminated array that exec wants, pointing into the strings of `store`, so
// `store` must outlive the array and must not be resized while the array is in use.
std::vector<char*> pointers(std::vector<std::string>& store) {
    std::vector<char*> out;
    for (auto& s : store) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The benchmark's environment with C messages, so that the servers' tools answer in English.
std::vector<std::string> c_locale_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        // Drops any existing LC_ALL or LANGUAGE entry, so the appended LC_ALL=C is the only locale
        // setting that remains.
        if (v.starts_with("LC_ALL=") || v.starts_with("LANGUAGE=")) continue;
        env.emplace_back(v);
    }
    env.push_back("LC_ALL=C");
    return env;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, int stdout_fd, int stdin_fd, const std::vector<std::string>* env,
            const fs::path* cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A negative descriptor means none: the child reads /dev/null instead of inheriting the
    // benchmark's stdin.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The directory change happens in the child, so the benchmark's own working directory never
    // changes.
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    // These are copies because pointers() needs mutable char* into strings that live until
    // posix_spawnp returns.
    std::vector<std::string> store = args;
    std::vector<char*> argv = pointers(store);
    std::vector<std::string> env_store = env ? *env : std::vector<std::string>{};
    std::vector<char*> envp = pointers(env_store);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; with no `env` the child inherits environ, and a
    // nonzero rc makes the answer -1.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

pid_t spawn_without_realtime(const std::vector<std::string>& args, int stdout_fd, int stdin_fd,
                             const std::vector<std::string>& env) {
    // Built before fork, so the child only redirects, changes limits and execs.
    std::vector<std::string> store = args;
    std::vector<char*> argv = pointers(store);
    std::vector<std::string> env_store = env;
    std::vector<char*> envp = pointers(env_store);
    const pid_t pid = ::fork();
    // The parent gets here with the child's pid, or -1 when fork failed; only the child goes on.
    if (pid != 0) return pid;
    const int null_fd = ::open("/dev/null", O_RDWR);
    // Any failed redirection ends the child with 127, the same code as a failed execve, so
    // wait_exit reports it as a failure.
    if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
    const rlimit none{0, 0};
    // Soft and hard limits of 0 keep the child and what it runs from raising RLIMIT_RTPRIO again
    // without extra privilege.
    if (::setrlimit(RLIMIT_RTPRIO, &none) != 0) ::_exit(127);
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0) ::_exit(127);
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
    // With version 3, capget fills two 32-bit words; CAP_SYS_NICE is bit 23, so it lies in
    // caps[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(127);
    const std::uint32_t nice = ~(1u << CAP_SYS_NICE);
    caps[0].effective &= nice;
    caps[0].permitted &= nice;
    caps[0].inheritable &= nice;
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Retries waitpid on EINTR; answers the exit code for a normal exit and -1 for death by signal or
// a wait error, so a killed child never counts as success.
int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Blocks until the child is reaped, leaving no zombie, and sets `pid` to -1 so later calls, such
// as a destructor after crash(), do nothing.
void end_process(pid_t& pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    wait_exit(pid);
    pid = -1;
}

// Output is discarded; true only when the child started and exited with 0.
bool run(const std::vector<std::string>& args, const fs::path* cwd) {
    const pid_t pid = spawn(args, -1, -1, nullptr, cwd);
    return pid > 0 && wait_exit(pid) == 0;
}

std::optional<std::string> output_of(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child, except the copy dup2 places on its stdout, which
    // does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const auto env = c_locale_env();
    // The parent then closes its write end, so read reaches end-of-file once the child's stdout
    // closes; after a failed spawn that happens at once.
    pid_t pid = spawn(args, fds[1], -1, &env);
    ::close(fds[1]);
    std::string out;
    const auto deadline = Clock::now() + limit;
    bool overran = false;
    for (char buf[8192];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        // poll waits only for the time that is left, rounded down to whole milliseconds; e.g. 0.4
        // ms left becomes 0, and that counts as an overrun.
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        // Errors from poll other than EINTR are treated as an overrun too, so the child is killed.
        if (ready <= 0) {
            overran = true;
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // pid is checked only after the read loop, which ends at once when spawn failed because no
    // writer remains.
    if (pid <= 0) return std::nullopt;
    // An overrunning child is killed before the wait, which would otherwise block; its signal
    // status makes rc -1.
    if (overran) ::kill(pid, SIGKILL);
    const int rc = wait_exit(pid);
    if (overran || rc != 0) return std::nullopt;
    return out;
}

bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    // Falls back to /usr/bin:/bin when PATH is unset; empty entries are skipped rather than taken
    // as the current directory.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

void end_processes(std::vector<pid_t>& pids, int signal) {
    for (pid_t& pid : pids) end_process(pid, signal);
    pids.clear();
}

BusyLoops::BusyLoops(int n) {
    // A spawn that fails stores -1, which end_process skips.
    for (int i = 0; i < n; ++i) pids_.push_back(spawn({"sh", "-c", "while :; do :; done"}));
}

BusyLoops::~BusyLoops() { end_processes(pids_, SIGKILL); }

// A missing or unreadable file yields an empty string rather than an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace corvane_bench::first_sound
