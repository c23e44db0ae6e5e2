// The model server child process: configuration paths, the operating-system gate, the start
// on first use with the clean-up of a server left from an earlier run, the health wait, the
// idle watcher and the stop at exit.
#include "corvane_desktop/translate_engine.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "corvane_desktop/prefs.hpp"
#include "corvane_desktop/thread.hpp"
#include "quarn_core/translate_texts.hpp"
#include "quarn_core/utf8.hpp"
#include "translate_engine_http.hpp"

extern char** environ;

namespace corvane_desktop::translate_engine {

namespace texts = quarn_core::translate::texts;
using Clock = std::chrono::steady_clock;

std::string ServerSettings::url(std::string_view path) const { return fmt::format("http://{}:{}{}", host, port, path); }

fs::path ModelConfig::model_path() const { return models_dir / MODEL_FILE_NAME; }

// Resolved against the script's directory; a bare script name has an empty parent and falls back
// to the current directory.
fs::path ModelConfig::native_server_path() const {
    fs::path dir = script.parent_path();
    if (dir.empty()) dir = ".";
    return dir / "llama" / "x64" / "llama-server";
}

// The pid file sits beside the models directory, in its parent, not inside it.
fs::path ModelConfig::pid_file() const {
    fs::path dir = models_dir.parent_path();
    if (dir.empty()) dir = ".";
    return dir / PID_FILE_NAME;
}

namespace {

// Any kind of entry, links followed.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Sanitized so that a path that is not valid UTF-8 can still go into a command line, and that
// command line is what is_our_server_process compares against.
std::string path_text(const fs::path& p) { return quarn_core::utf8::sanitize(p.native()); }

}  // namespace

bool ModelConfig::native_available() const { return entry_exists(native_server_path()); }

// Both the interpreter and the script must exist; either one alone is not enough.
bool ModelConfig::python_available() const { return entry_exists(python) && entry_exists(script); }

// The directory of the running executable, read from /proc/self/exe; on failure an empty path,
// which leaves every path built from it relative.
fs::path app_resource_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
}

// The environment variable wins if it is valid UTF-8 and not blank after trimming. Otherwise the
// first existing candidate of three layouts is used, and if none exists the first candidate is
// returned anyway, so a later existence check fails.
fs::path default_python_path(const fs::path& resource_dir) {
    if (const char* env = std::getenv(std::string(PYTHON_ENV).c_str())) {
        std::string_view value(env);
        if (quarn_core::utf8::is_valid(value)) {
            std::string_view trimmed = quarn_core::translate::trim_white(value);
            if (!trimmed.empty()) return fs::path(std::string(trimmed));
        }
    }
    const fs::path python = resource_dir / "python";
    for (const fs::path& candidate : {python / "bin" / "python3", python / "python.exe", python / "bin" / "python"})
        if (entry_exists(candidate)) return candidate;
    return python / "bin" / "python3";
}

ModelConfig model_config_for(const fs::path& resource_dir) {
    ModelConfig c;
    c.models_dir = prefs::effective_models_dir();
    c.script = resource_dir / SERVER_SCRIPT_NAME;
    c.python = default_python_path(resource_dir);
    return c;
}

ModelConfig model_config() { return model_config_for(app_resource_dir()); }

// ---------------------------------------------------------------------------------------
// Operating-system gate

bool os_version_supported(std::string_view output) {
    // Only the first two dot-separated pieces count, and a missing, signed or non-numeric piece
    // reads as 0. So "13.3" and "14" pass, while "13.2.1", "13" (minor 0) and "abc" (major 0)
    // fail.
    const std::string text = quarn_core::utf8::sanitize(output);
    std::string_view s = quarn_core::translate::trim_white(text);
    auto piece = [&](std::size_t index) -> std::uint32_t {
        std::size_t start = 0;
        // Skips `index` dots; if there are too few, the piece is missing and reads as 0.
        for (std::size_t i = 0; i < index; ++i) {
            std::size_t dot = s.find('.', start);
            if (dot == std::string_view::npos) return 0;
            start = dot + 1;
        }
        std::size_t end = s.find('.', start);
        std::string_view p = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::uint32_t v = 0;
        if (p.empty() || p.front() == '+' || p.front() == '-') return 0;
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        if (ec != std::errc() || ptr != p.data() + p.size()) return 0;
        return v;
    };
    const std::uint32_t major = piece(0), minor = piece(1);
    return major > 13 || (major == 13 && minor >= 3);
}

bool os_supports_with(const VersionRunner& run) {
    auto output = run();
    // A version command that cannot be run counts as support, so only a version that is read and
    // found too low blocks the engine.
    if (!output) return true;
    return os_version_supported(*output);
}

namespace {

// Runs `argv` (looked up on the search path) with stdin and stderr on the null device and
// answers its standard output; nothing when it cannot be started.
std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // Copied because posix_spawnp wants mutable char pointers, which the const strings cannot
    // give.
    std::vector<std::string> store = argv;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(out[0]);
    int status = 0;
    // The child is reaped so that it does not remain a zombie; its exit status is not used.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return text;
}

}  // namespace

bool os_supports_native_engine() {
    // A function-local static, so the command runs at most once per process and every later call
    // gets the cached answer.
    static const bool supported = os_supports_with([] { return run_capture({"sw_vers", "-productVersion"}); });
    return supported;
}

// ---------------------------------------------------------------------------------------
// Command lines and processes

unsigned server_thread_count() {
    // Counts the CPUs this process may run on, not all of the machine's. Falls back to 4 when the
    // query fails or finds none, and caps the count at 32.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
    int n = CPU_COUNT(&set);
    if (n <= 0) return 4;
    return static_cast<unsigned>(std::min(n, 32));
}

// Must build exactly the argv that is_our_server_process compares, so the same config and thread
// count give the same list. The thread count is used for both -t and -tb.
std::vector<std::string> native_command(const ModelConfig& config, unsigned threads) {
    const ServerSettings& s = config.server;
    const std::string t = std::to_string(threads);
    return {config.native_server_path().string(),
            "-m", path_text(config.model_path()),
            "--host", s.host,
            "--port", std::to_string(s.port),
            "-ngl", std::to_string(s.gpu_layers),
            "-c", std::to_string(s.context_size),
            "-t", t,
            "-tb", t,
            "--no-webui",
            "--log-disable"};
}

std::vector<std::string> python_command(const ModelConfig& config, unsigned threads) {
    const ServerSettings& s = config.server;
    std::string script = config.script.native();
    // A script path that is not valid UTF-8 is replaced by the bare script name.
    if (!quarn_core::utf8::is_valid(script)) script = SERVER_SCRIPT_NAME;
    return {config.python.string(),
            script,
            "--model", path_text(config.model_path()),
            "--port", std::to_string(s.port),
            "--host", s.host,
            "--n-gpu-layers", std::to_string(s.gpu_layers),
            "--n-threads", std::to_string(threads),
            "--n-ctx", std::to_string(s.context_size)};
}

// Recognises a server left over from an earlier run. The process must belong to the same user and
// its cmdline must equal one of the two commands. A different thread count or model path therefore
// makes it a stranger, and it is left alone.
bool is_our_server_process(pid_t pid, const ModelConfig& config, unsigned threads) {
    if (pid <= 0) return false;
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
    std::ifstream in(proc / "cmdline", std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string raw = ss.str();
    std::vector<std::string> argv;
    // cmdline ends with a NUL, so "a\0b\0" splits into {"a","b"} with no empty last item.
    for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        argv.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return argv == native_command(config, threads) || argv == python_command(config, threads);
}

// " 1234\n" gives 1234; "+5", "-1", "0", "12x" and an empty text give nothing.
std::optional<pid_t> parse_pid(std::string_view text) {
    std::string_view s = quarn_core::translate::trim_white(text);
    std::uint32_t value = 0;
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    // Zero and values beyond pid_t would address process groups, never one process.
    if (value == 0 || value > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(value);
}

// A normal exit with code 1 gives "exit status: 1" and a kill by signal 9 gives "signal: 9"; any
// other status is shown raw.
std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
    return fmt::format("status: {}", wait_status);
}

bool idle_expired(Clock::duration since_last_use, std::chrono::seconds limit) {
    // Truncated to whole seconds and compared strictly, so with a 300 s limit an idle time of
    // 300.9 s has not yet expired.
    return std::chrono::duration_cast<std::chrono::seconds>(since_last_use) > limit;
}

namespace {

// Starts `argv` with all three standard streams on the null device and no descriptor of
// ours inherited. The error is the system's text.
std::expected<pid_t, std::string> spawn_server(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Closes every descriptor from 3 upward in the child, whether or not it was opened with
    // close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The program may ignore SIGPIPE; its server should not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> store = argv;
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: argv[0] must be a path, because the search path is not
    // consulted.
    int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    return pid;
}

// Unknown means waitpid failed, for example because the pid was already reaped or is not our
// child.
enum class ChildState { Running, Exited, Unknown };

// Non-blocking status query; an exited child is reaped and its status stored.
ChildState query_child(pid_t pid, int* status = nullptr) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == 0) return ChildState::Running;
    if (r == pid) {
        if (status) *status = st;
        return ChildState::Exited;
    }
    return ChildState::Unknown;
}

// The wait is blocking and is retried on EINTR, so the process is gone and reaped on return.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A TCP connection to the port succeeded within the time-out.
bool port_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // A non-blocking connect, waiting up to `timeout` for the socket to become writable, with the
    // outcome read from SO_ERROR. The host must be a numeric IPv4 address; a name fails inet_pton
    // and counts as no answer.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    bool ok = false;
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) {
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
    }
    ::close(fd);
    return ok;
}

std::optional<pid_t> read_pid_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    // Sanitized first so that stray bytes in the file only make parse_pid refuse it.
    return parse_pid(quarn_core::utf8::sanitize(ss.str()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The engine

struct TranslationEngine::Inner {
    // A copy of the config's server settings, so the watcher thread can read them without the
    // engine.
    ServerSettings settings;
    fs::path pid_file;

    // Held for a whole start; the idle watcher and the stop at exit take it too.
    std::timed_mutex child_mu;
    // Set only after our own process passes the health check; an exited child is dropped by the
    // next start.
    std::optional<pid_t> child;
    // The server being started while `child` is still empty, for the stop at exit.
    std::atomic<pid_t> starting{0};

    // Guards last_used, which touch() writes and the idle watcher reads.
    std::mutex used_mu;
    Clock::time_point last_used = Clock::now();

    // Latched by any failed start; from then on ensure_server refuses without trying again.
    std::atomic<bool> failed{false};

    std::mutex watch_mu;
    std::condition_variable watch_cv;
    // Set by the destructor under watch_mu so that the watcher's wait predicate sees it.
    bool engine_gone = false;
};

namespace {

// Wakes every idle_check, or at once when engine_gone is set, and then returns. Idle time is first
// checked without child_mu so a busy start does not stall the watcher. Once the limit has passed,
// it checks again under the lock, kills the child and removes the pid file. last_used is not
// reset, so each later tick removes the pid file again until a start calls touch().
void idle_loop(const std::shared_ptr<TranslationEngine::Inner>& inner) {
    for (;;) {
        {
            std::unique_lock lock(inner->watch_mu);
            if (inner->watch_cv.wait_for(lock, inner->settings.idle_check, [&] { return inner->engine_gone; }))
                return;
        }
        Clock::duration idle;
        {
            std::lock_guard lock(inner->used_mu);
            idle = Clock::now() - inner->last_used;
        }
        if (!idle_expired(idle, inner->settings.idle_limit)) continue;
        std::lock_guard lock(inner->child_mu);
        // A start may have held the lock meanwhile; the server it just started stays.
        {
            std::lock_guard used(inner->used_mu);
            idle = Clock::now() - inner->last_used;
        }
        if (!idle_expired(idle, inner->settings.idle_limit)) continue;
        if (inner->child) {
            kill_and_reap(*inner->child);
            inner->child.reset();
        }
        remove_quietly(inner->pid_file);
    }
}

}  // namespace

// Takes no action of its own; the server is started later by ensure_server.
TranslationEngine::TranslationEngine(ModelConfig config, std::shared_ptr<Inner> inner, bool use_python)
    : config_(std::move(config)), inner_(std::move(inner)), use_python_(use_python) {}

// Returns null when the OS check fails, the model file is missing, or neither engine is present.
// The native server is preferred, and Python is used only when the native one is missing. No
// server is started here.
std::unique_ptr<TranslationEngine> TranslationEngine::try_start(const ModelConfig& config) {
    if (!os_supports_native_engine()) return nullptr;
    if (!entry_exists(config.model_path())) return nullptr;
    const bool native = config.native_available();
    if (!native && !config.python_available()) return nullptr;

    auto inner = std::make_shared<Inner>();
    inner->settings = config.server;
    inner->pid_file = config.pid_file();
    // Without its watcher an engine would keep its server for good: no watcher, no engine.
    auto watcher = Thread::spawn("", [inner] { idle_loop(inner); });
    if (!watcher) return nullptr;
    watcher->detach();
    return std::unique_ptr<TranslationEngine>(new TranslationEngine(config, std::move(inner), !native));
}

// The watcher is woken first so it returns instead of waiting out idle_check; then the server is
// stopped.
TranslationEngine::~TranslationEngine() {
    {
        std::lock_guard lock(inner_->watch_mu);
        inner_->engine_gone = true;
    }
    inner_->watch_cv.notify_all();
    stop_server();
}

void TranslationEngine::touch() {
    std::lock_guard lock(inner_->used_mu);
    inner_->last_used = Clock::now();
}

std::optional<pid_t> TranslationEngine::server_pid() const {
    std::lock_guard lock(inner_->child_mu);
    return inner_->child;
}

void TranslationEngine::stop_server() {
    // Waits at most one second for the lock, so an exit is not held up by a start that may run up
    // to health_limit.
    std::unique_lock lock(inner_->child_mu, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(1))) {
        // A start is under way: its child goes, and that start then fails as an early exit.
        if (pid_t pid = inner_->starting.load(); pid > 0) ::kill(pid, SIGKILL);
        return;
    }
    if (inner_->child) {
        ::kill(*inner_->child, SIGTERM);
        // A moment to close cleanly, then for good.
        for (int i = 0; i < 20 && query_child(*inner_->child) == ChildState::Running; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (query_child(*inner_->child) == ChildState::Running) kill_and_reap(*inner_->child);
        inner_->child.reset();
        remove_quietly(inner_->pid_file);
    }
}

// Returns at once if our child is still running. Otherwise it clears away whatever is left from
// before, waits for the port to be free, spawns the server and polls /health until it answers or
// health_limit passes. Any failure after the clean-up latches `failed`.
std::expected<void, std::string> TranslationEngine::ensure_server() {
    if (inner_->failed.load()) return std::unexpected(std::string(texts::ENGINE_FAILED_BEFORE));
    {
        std::lock_guard lock(inner_->child_mu);
        if (inner_->child && query_child(*inner_->child) == ChildState::Running) {
            touch();
            return {};
        }
    }
    // Locked again and checked again, since another caller may have started a server between the
    // two locks. An exited child was already reaped by query_child, so it is only forgotten.
    std::lock_guard lock(inner_->child_mu);
    if (inner_->child) {
        if (query_child(*inner_->child) == ChildState::Running) {
            touch();
            return {};
        }
        inner_->child.reset();
    }
    const ServerSettings& s = inner_->settings;
    const unsigned threads = server_thread_count();

    // A client error here does not latch `failed`, so the next call tries again.
    auto client = http::Client::create(s.start_request_timeout);
    if (!client) return std::unexpected(client.error());
    (void)client->post(s.url("/shutdown"), std::nullopt);

    // A pid from the file is only killed if its command line is exactly ours, so a reused pid
    // belonging to another program is spared. It is not our child, so it is not reaped.
    if (auto pid = read_pid_file(inner_->pid_file); pid && is_our_server_process(*pid, config_, threads)) {
        ::kill(*pid, SIGTERM);
        std::this_thread::sleep_for(s.stale_pause);
        ::kill(*pid, SIGKILL);
    }
    remove_quietly(inner_->pid_file);

    // Latches `failed` so that every later call fails without retrying.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        inner_->failed.store(true);
        return std::unexpected(std::move(text));
    };
    bool port_free = false;
    // Up to port_attempts probes, port_pause apart. With zero attempts, port_free stays false and
    // the start fails.
    for (unsigned i = 0; i < s.port_attempts; ++i) {
        if (!port_answers(s.host, s.port, s.port_connect_timeout)) {
            port_free = true;
            break;
        }
        std::this_thread::sleep_for(s.port_pause);
    }
    // A port still taken would let something else answer our health probe.
    if (!port_free)
        return fail(fmt::format(fmt::runtime(texts::ENGINE_SPAWN_FAILED), std::strerror(EADDRINUSE)));

    auto spawned = spawn_server(use_python_ ? python_command(config_, threads) : native_command(config_, threads));
    if (!spawned) return fail(fmt::format(fmt::runtime(texts::ENGINE_SPAWN_FAILED), spawned.error()));
    const pid_t pid = *spawned;
    // Published before the long health wait so that stop_server, unable to take child_mu, can
    // still kill this process.
    inner_->starting.store(pid);
    {
        // Written so that a later run can find and stop this server if this process ends without
        // stop_server.
        std::ofstream out(inner_->pid_file, std::ios::binary | std::ios::trunc);
        out << pid;
    }
    const auto started = Clock::now();
    auto exited_early = [&](int status) {
        inner_->starting.store(0);
        remove_quietly(inner_->pid_file);
        return fail(fmt::format(fmt::runtime(texts::ENGINE_EXITED_EARLY), exit_status_text(status)));
    };
    for (;;) {
        int status = 0;
        // An early exit is reported with its status, e.g. "exit status: 1".
        if (query_child(pid, &status) == ChildState::Exited) return exited_early(status);
        // The timeout path kills and reaps the child itself, since it was never stored in `child`.
        if (Clock::now() - started > s.health_limit) {
            inner_->starting.store(0);
            remove_quietly(inner_->pid_file);
            kill_and_reap(pid);
            return fail(std::string(texts::ENGINE_START_TIMEOUT));
        }
        auto health = client->get(s.url("/health"));
        if (health && health->success()) {
            // Only our own server's answer counts.
            if (query_child(pid, &status) == ChildState::Exited) return exited_early(status);
            inner_->child = pid;
            inner_->starting.store(0);
            touch();
            return {};
        }
        std::this_thread::sleep_for(s.health_pause);
    }
}

// Acts only when the installed default translator is a TranslationEngine; otherwise it does
// nothing.
void stop_installed_server() {
    if (auto* engine = dynamic_cast<TranslationEngine*>(&quarn_core::translate::default_translator()))
        engine->stop_server();
}

}  // namespace corvane_desktop::translate_engine
