// Child programs whose output a test collects, and a private X server (Xvfb) on a display
// number it picks itself, for the tests that need a window system.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose output is collected in the background; killed if still running
// when dropped. Its standard input is `input_fd` when given, else empty.
class Child {
public:
    static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                        std::vector<int> keep_fds = {}, int input_fd = -1) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return nullptr;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (input_fd >= 0) posix_spawn_file_actions_adddup2(&fa, input_fd, 0);
        else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        for (int fd : keep_fds) posix_spawn_file_actions_adddup2(&fa, fd, fd);  // clears close-on-exec
        std::vector<std::string> a = argv, e = env;
        std::vector<char*> av, ev;
        for (auto& s : a) av.push_back(s.data());
        av.push_back(nullptr);
        for (auto& s : e) ev.push_back(s.data());
        ev.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) {
            ::close(out[0]);
            ::close(err[0]);
            return nullptr;
        }
        auto child = std::unique_ptr<Child>(new Child(pid));
        child->readers_.emplace_back([c = child.get(), fd = out[0]] { c->collect(fd, c->out_); });
        child->readers_.emplace_back([c = child.get(), fd = err[0]] { c->collect(fd, c->err_); });
        return child;
    }

    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(10s);
        }
        for (auto& t : readers_) t.join();
    }

    // Waits until the standard output or error holds `text`.
    bool wait_output(std::string_view text, std::chrono::milliseconds timeout, bool error_stream = true) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return (error_stream ? err_ : out_).find(text) != std::string::npos; });
    }

    // Waits up to `timeout` for the process to end. Once it has, also waits (within the same
    // time) for the ends of its outputs, so that out() and err() hold all it wrote: a reader
    // may not have taken the last lines yet when the process is reaped.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!status_) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (Clock::now() > deadline) break;
            else std::this_thread::sleep_for(20ms);
        }
        if (status_) {
            std::unique_lock lock(mu_);
            cv_.wait_until(lock, deadline, [&] { return outputs_ended_ == readers_.size(); });
        }
        return status_;
    }

    void terminate() {
        if (!status_) ::kill(pid_, SIGTERM);
        if (!wait_exit(10s)) ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }

    std::string out() {
        std::lock_guard lock(mu_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mu_);
        return err_;
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}

    void collect(int fd, std::string& sink) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            std::lock_guard lock(mu_);
            sink.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mu_);
        ++outputs_ended_;
        cv_.notify_all();
    }

    pid_t pid_;
    std::optional<int> status_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    std::size_t outputs_ended_ = 0;
    std::vector<std::thread> readers_;
};

// An X server on a display number it picks itself.
struct XServer {
    std::unique_ptr<Child> process;
    std::string display;

    static std::optional<XServer> start() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC)) return std::nullopt;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        auto child = Child::spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1600x1000x24",
                                   "-nolisten", "tcp", "-noreset"},
                                  env, {ready[1]});
        ::close(ready[1]);
        if (!child) {
            ::close(ready[0]);
            return std::nullopt;
        }
        // The server writes its display number once it accepts connections.
        std::string number;
        pollfd p{ready[0], POLLIN, 0};
        auto deadline = Clock::now() + 15s;
        while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[32];
            ssize_t n = ::read(ready[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        if (number.find('\n') == std::string::npos) return std::nullopt;
        number.resize(number.find('\n'));
        return XServer{std::move(child), ":" + number};
    }
};

}  // namespace corvane_test
