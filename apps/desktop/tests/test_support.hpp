// Shared fixtures of the application tests: a temporary HOME (with the XDG folder variables
// unset, so the data and log folders lie under it) and a command harness over the real
// dispatcher with a real catalogue there.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/main_thread.hpp"
#include "corvane_desktop/log_file.hpp"
#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/request_json.hpp"
#include "quarn_audio/output/test_host.hpp"
#include "quarn_core/sqlite_repository.hpp"

extern char** environ;

namespace corvane_test {

// Every program a test starts plays on the silent null device: CI machines have no sound
// card, and a test must never make a real one sound.
inline const bool kNullAudioHost = ::setenv("CORVANE_AUDIO_HOST", "null", 1) == 0;

using corvane_desktop::Json;
namespace fs = std::filesystem;

// Polls `done` every 10 ms for at most `limit`, which only ends a failure: generous, since a
// sanitizer build on busy cores can be slow to start a process, a thread or a call.
template <typename Fn>
bool eventually(Fn done, std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// `inner` inside `depth` arrays, each in the next: JSON nested that deep.
inline std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The environment variables that decide where the data and log folders (and REAPER's
// resource folder) are.
inline constexpr const char* FOLDER_VARS[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"};

// A fresh HOME for the test, without XDG folder variables; the old values come back
// afterwards.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        for (const char* var : FOLDER_VARS) {
            if (const char* old = std::getenv(var)) old_env_.emplace_back(var, old);
            ::unsetenv(var);
        }
        ::setenv("HOME", home_.c_str(), 1);
        corvane_desktop::log_file::LAST_CLEANUP.store(0);
    }
    void TearDown() override {
        for (const char* var : FOLDER_VARS) ::unsetenv(var);
        for (const auto& [var, value] : old_env_) ::setenv(var.c_str(), value.c_str(), 1);
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    fs::path log_dir() const { return corvane_desktop::log_file::app_log_dir(); }
    fs::path data_dir() const { return corvane_desktop::app_data_dir(); }

    // The mount point home/mnt of volume "V" ("Lib", online), registered in the data folder's
    // catalogue for the program a test starts.
    fs::path mounted_volume_v() const {
        const fs::path mount = home_ / "mnt";
        fs::create_directories(mount);
        auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db").value();
        EXPECT_TRUE(repo->upsert_volume(quarn_core::Volume{"V", "Lib", mount.string(), true, 1}));
        return mount;
    }

    // Every line of every "crash" day file.
    std::string crash_log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(log_dir(), ec))
            if (e.path().filename().string().starts_with("crash-")) all += read_file(e.path());
        return all;
    }

    fs::path home_;
    std::vector<std::pair<std::string, std::string>> old_env_;
};

// The crash-log hook, installed once per test process as start-up would.
inline void ensure_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] { corvane_desktop::install_panic_hook(); });
}

// Calls commands through the dispatcher as a front door would, with the test's thread as
// the main thread.
class Harness {
public:
    explicit Harness(const fs::path& data_dir,
                     std::span<const corvane_desktop::CommandEntry> list = corvane_desktop::command_list(),
                     std::shared_ptr<corvane_desktop::host::MainWindow> window = nullptr,
                     std::shared_ptr<quarn_audio::output::TestHost> audio_host = quarn_audio::output::TestHost::create(),
                     // What the audio thread reaches the test device through (none: directly).
                     std::shared_ptr<quarn_audio::output::Host> audio_host_access = nullptr)
        : window_(std::move(window)),
          audio_host_(std::move(audio_host)),
          main_(std::make_shared<corvane_desktop::host::QueueMainThread>()),
          runtime_(std::make_shared<corvane_desktop::Runtime>(corvane_desktop::Runtime::Options{2, 2})) {
        fs::create_directories(data_dir);
        repo_ = quarn_core::SqliteRepository::open(data_dir / "quarn.db").value();
        if (!audio_host_access) audio_host_access = audio_host_;
        state_ = std::make_unique<corvane_desktop::AppState>(
            repo_, nullptr,
            corvane_desktop::AudioBridge::spawn_with_host(std::move(audio_host_access), std::nullopt).value());
        app_.emplace(main_, runtime_, [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(events_mu_);
            events_.emplace_back(std::string(name), payload);
        }, window_);
        dispatcher_.emplace(list, *state_, *app_);
    }
    ~Harness() { runtime_->shutdown(); }

    // An answer to come; the main thread sets it.
    struct Pending {
        std::atomic<bool> done{false};
        std::optional<corvane_desktop::Answer> answer;
    };

    // Hands the request to the dispatcher on this thread, as a front door does on the main
    // thread, and returns as soon as the dispatcher does.
    std::shared_ptr<Pending> send(std::string name, corvane_desktop::Payload payload = Json::object()) {
        auto pending = std::make_shared<Pending>();
        dispatcher_->handle(corvane_desktop::Request{std::move(name), std::move(payload),
                                                     [pending, main = main_](corvane_desktop::Answer a) {
                                                         // Handed to the main thread, like every
                                                         // answer a front door writes.
                                                         main->post([pending, a = std::move(a)]() mutable {
                                                             pending->answer = std::move(a);
                                                             pending->done.store(true);
                                                         });
                                                     }});
        return pending;
    }

    // Runs the main thread until the answer has come (30 s at most).
    corvane_desktop::Answer wait(const std::shared_ptr<Pending>& pending) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pending->done.load() && std::chrono::steady_clock::now() < deadline)
            main_->run_one(std::chrono::milliseconds(10));
        if (!pending->done.load()) return std::unexpected(std::string("no answer"));
        return std::move(*pending->answer);
    }

    corvane_desktop::Answer call(std::string name, corvane_desktop::Payload payload = Json::object()) {
        return wait(send(std::move(name), std::move(payload)));
    }

    // The payload text goes through the front doors' request parser.
    corvane_desktop::Answer call_json(std::string name, std::string_view payload) {
        return call(std::move(name), corvane_desktop::request::parse(payload).value());
    }

    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(events_mu_);
        return events_;
    }

    corvane_desktop::AppState& state() { return *state_; }
    std::shared_ptr<quarn_core::SqliteRepository> repo() { return repo_; }
    corvane_desktop::host::AppHandle& app() { return *app_; }
    corvane_desktop::host::QueueMainThread& main() { return *main_; }
    // The scripted output device the audio thread plays on.
    quarn_audio::output::TestHost& audio_host() { return *audio_host_; }

private:
    std::shared_ptr<corvane_desktop::host::MainWindow> window_;
    std::shared_ptr<quarn_audio::output::TestHost> audio_host_;
    std::shared_ptr<corvane_desktop::host::QueueMainThread> main_;
    std::shared_ptr<corvane_desktop::Runtime> runtime_;
    std::shared_ptr<quarn_core::SqliteRepository> repo_;
    std::unique_ptr<corvane_desktop::AppState> state_;
    std::optional<corvane_desktop::host::AppHandle> app_;
    std::optional<corvane_desktop::Dispatcher> dispatcher_;
    std::mutex events_mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

// A temporary HOME with the command harness over a catalogue in its data folder.
class CommandHome : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        h_.emplace(data_dir());
    }
    void TearDown() override {
        h_.reset();
        TempHome::TearDown();
    }

    std::optional<Harness> h_;
};

// A catalogue row with what the command tests look at; the file name is the path's last part.
inline quarn_core::AssetFile test_asset(std::string volume, std::string rel, std::optional<std::string> en = {},
                                        std::optional<std::string> zh = {}) {
    quarn_core::AssetFile a;
    a.id = {std::move(volume), std::move(rel)};
    a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
    a.ext = "wav";
    a.size_bytes = 10;
    a.description = std::move(en);
    a.description_zh = std::move(zh);
    a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
    return a;
}

struct ProcessResult {
    int status = -1;
    int signal = 0;  // the signal that ended the program, when one did
    std::string out;
    std::string err;
};

// This process's environment without the XDG folder variables, for a program started by a
// test.
inline std::vector<std::string> env_without_folder_vars() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        auto var = v.substr(0, v.find('='));
        if (std::none_of(std::begin(FOLDER_VARS), std::end(FOLDER_VARS), [&](std::string_view f) { return f == var; }))
            env.emplace_back(v);
    }
    return env;
}

// This process's environment with HOME set to `home` and no XDG folder variables, for the
// program started by a test.
inline std::vector<std::string> program_env(const fs::path& home) {
    std::vector<std::string> env = env_without_folder_vars();
    env.push_back("HOME=" + home.string());
    return env;
}

// A started child with pipes to its standard streams; pid -1 when it could not start.
struct PipedChild {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

// LD_PRELOAD of `lib`, a stand-in put in front of the program, and the sanitizer told not to
// refuse a library that loads before its runtime.
inline std::vector<std::string> preload_env(const std::string& lib) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + lib,
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

// program_env(home) with `extra_env` ("NAME=value"), each replacing the variable of that name.
inline std::vector<std::string> program_env(const fs::path& home, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env = program_env(home);
    for (const auto& extra : extra_env) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(extra);
    }
    return env;
}

// Starts `exe` with `args` and exactly the environment `env`, its standard streams on pipes
// that only this process holds. Quit signals start with their default actions, whatever the
// test runner's are.
inline PipedChild start_program(const fs::path& exe, const std::vector<std::string>& args,
                                std::vector<std::string> env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store{exe.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    PipedChild child;
    const int rc = posix_spawn(&child.pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return {};
    }
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

// Waits for the child and answers its exit status (128 + the signal when a signal ended it);
// `signal`, when given, gets the signal that ended it, or 0.
inline int wait_exit_status(pid_t pid, int* signal = nullptr) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program started by a test with pipes to its standard streams: HOME set to `home`, no XDG
// folder variables, and `extra_env` ("NAME=value", each replacing the variable of that name).
class StartedProgram {
public:
    StartedProgram(const fs::path& exe, const std::vector<std::string>& args, const fs::path& home,
                   const std::vector<std::string>& extra_env = {}) {
        const PipedChild child = start_program(exe, args, program_env(home, extra_env));
        pid_ = child.pid;
        in_ = child.in;
        fds_[0] = {child.out, POLLIN, 0};
        fds_[1] = {child.err, POLLIN, 0};
    }
    ~StartedProgram() {
        close_input();
        for (auto& f : fds_)
            if (f.fd >= 0) ::close(f.fd);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    pid_t pid() const { return pid_; }
    // What the program wrote so far.
    const ProcessResult& output() const { return result_; }

    void write(std::string_view text) {
        if (in_ >= 0 && !text.empty() && ::write(in_, text.data(), text.size()) < 0) {
        }
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Reads until a whole line of standard output contains `text`; false when the output
    // ends first, or nothing comes for a minute.
    bool wait_for_line(std::string_view text) {
        for (;;) {
            for (std::size_t nl; (nl = result_.out.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1)
                if (std::string_view(result_.out).substr(scanned_, nl - scanned_).find(text) != std::string_view::npos) {
                    scanned_ = nl + 1;
                    return true;
                }
            if (!read_some()) return false;
        }
    }

    // Reads both outputs to their end (or until nothing comes for a minute) and waits for the
    // program to end. The input stays as it is: close it first where its end ends the program.
    ProcessResult finish() {
        while (read_some()) {
        }
        if (pid_ > 0) result_.status = wait_exit_status(std::exchange(pid_, -1), &result_.signal);
        return result_;
    }

    // Bytes the program wrote to its standard output that were not read yet.
    std::size_t unread_output() const {
        int n = 0;
        return fds_[0].fd >= 0 && ::ioctl(fds_[0].fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Waits up to `limit` for the program to end, leaving it to `finish`; false when it is
    // still running then.
    bool ends_within(std::chrono::seconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
            if (info.si_pid == pid_) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            ::usleep(10'000);
        }
    }

private:
    // One read from whichever output has something; false once both ended or a minute
    // passed without anything.
    bool read_some() {
        if (fds_[0].fd < 0 && fds_[1].fd < 0) return false;
        if (::poll(fds_, 2, 60'000) <= 0) return false;
        std::string* sinks[2] = {&result_.out, &result_.err};
        for (int i = 0; i < 2; ++i) {
            if (fds_[i].fd < 0 || !(fds_[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds_[i].fd, buf, sizeof buf);
            if (n <= 0) ::close(std::exchange(fds_[i].fd, -1));
            else sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    pollfd fds_[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
    ProcessResult result_;
    std::size_t scanned_ = 0;  // result_.out before this holds no line looked for yet
};

// Runs the program with HOME set to `home`, no XDG folder variables and `extra_env`, feeding
// `input` on stdin.
inline ProcessResult run_program(const std::vector<std::string>& args, const fs::path& home,
                                 const std::string& input = "", const std::vector<std::string>& extra_env = {}) {
    StartedProgram program(CORVANE_DESKTOP_EXE, args, home, extra_env);
    program.write(input);
    program.close_input();
    return program.finish();
}

// A copy of the program in a folder of its own, `sub` below it, for tests that put files
// where the program looks beside itself (its window module, the model server's files). A
// hard link where the file system allows; the folder lies beside the built program for that.
class ProgramCopy {
public:
    explicit ProgramCopy(const fs::path& sub = {}) {
        std::string tmpl = (fs::path(CORVANE_DESKTOP_EXE).parent_path() / "program-copy-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        fs::create_directories(root_ / sub);
        exe_ = root_ / sub / fs::path(CORVANE_DESKTOP_EXE).filename();
        std::error_code ec;
        fs::create_hard_link(CORVANE_DESKTOP_EXE, exe_, ec);
        if (ec) fs::copy_file(CORVANE_DESKTOP_EXE, exe_, ec);
    }
    ~ProgramCopy() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    const fs::path& exe() const { return exe_; }
    fs::path dir() const { return exe_.parent_path(); }

private:
    fs::path root_, exe_;
};

// One headless run: the process's result and its answer lines by request id.
struct HeadlessRun {
    ProcessResult process;
    std::map<int, std::string> lines;
};

inline HeadlessRun run_headless_lines(const fs::path& home, const std::vector<std::string>& request_lines,
                                      const std::vector<std::string>& extra_env = {}) {
    std::string input;
    for (const auto& line : request_lines) input += line + "\n";
    HeadlessRun run{run_program({"--headless"}, home, input, extra_env), {}};
    EXPECT_EQ(run.process.status, 0) << run.process.err;
    std::istringstream out(run.process.out);
    for (std::string line; std::getline(out, line);) {
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) run.lines[j["id"].get<int>()] = line;
    }
    return run;
}

// Request lines numbered 1, 2, … from bodies holding the rest of the object ("cmd", "args").
inline std::vector<std::string> numbered_requests(const std::vector<std::string>& bodies) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < bodies.size(); ++i)
        lines.push_back(R"({"id":)" + std::to_string(i + 1) + "," + bodies[i] + "}");
    return lines;
}

// The answers of one headless run for the requests, by request id.
inline std::map<int, Json> headless_answers(const fs::path& home, const std::vector<Json>& requests) {
    std::vector<std::string> lines;
    for (const auto& r : requests) lines.push_back(r.dump());
    std::map<int, Json> out;
    for (const auto& [id, line] : run_headless_lines(home, lines).lines) out[id] = Json::parse(line);
    return out;
}

}  // namespace corvane_test
