// The audition benchmark's child processes: the sound servers, their tools, the recorders,
// aplay, the program and busy loops are all started, read and ended through these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane_bench::first_sound {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts `args` with `env` (none: the benchmark's) in `cwd` (none: the benchmark's); its stdin
// comes from `stdin_fd` (else nowhere), its stdout goes to `stdout_fd` (else nowhere), stderr
// nowhere. Answers the process id, or -1.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1, int stdin_fd = -1,
            const std::vector<std::string>* env = nullptr, const fs::path* cwd = nullptr);

// As `spawn` with `env`, but the process cannot take real-time priority, as a desktop user
// without the audio group's limits cannot: RLIMIT_RTPRIO 0 and no CAP_SYS_NICE, dropped from
// the bounding set too so that a program started as root does not regain it. Fork and exec,
// since posix_spawn cannot drop a capability; the child calls only async-signal-safe functions.
pid_t spawn_without_realtime(const std::vector<std::string>& args, int stdout_fd, int stdin_fd,
                             const std::vector<std::string>& env);

int wait_exit(pid_t pid);

void end_process(pid_t& pid, int signal);

bool run(const std::vector<std::string>& args, const fs::path* cwd = nullptr);

// Runs `args` to its end (at most `limit`) and answers what it wrote, or none when it failed
// or overran.
std::optional<std::string> output_of(const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = std::chrono::seconds(3));

bool installed(const std::string& program);

void end_processes(std::vector<pid_t>& pids, int signal);

// Processes that only spin, on the cores this process may use, for as long as they live.
class BusyLoops {
public:
    explicit BusyLoops(int n);
    ~BusyLoops();

private:
    std::vector<pid_t> pids_;
};

std::string read_text(const fs::path& path);

}  // namespace corvane_bench::first_sound
