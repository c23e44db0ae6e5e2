#include "quarn_core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/fd_io.hpp"

namespace quarn_core::atomic_file {

namespace {

std::atomic<unsigned> g_counter{0};

std::mutex g_own_mu;
std::optional<OwnProcess> g_stand_in;

constexpr std::string_view kCopyMark = ".tmp-";
// What /proc's start time and the boot time, each rounded, may be off by.
constexpr long kStartSlackSeconds = 2;
// A copy written this lately stays whatever its pid says: between creating its copy and
// locking it a writer holds no lock, a writer refused a lock goes on without one, and the pid
// of one in another pid namespace tells nothing here. A writer keeps its copy's time fresh as
// it writes.
constexpr long kLatelySeconds = 60;
// Taken names come from cut writes, a few at most in a row; past this many the write gives up
// rather than walk a folder full of them.
constexpr int kNameAttempts = 100;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's pid when `name` is a temporary copy of `target`: "<target>.tmp-<pid>-<n>".
std::optional<pid_t> copy_writer(std::string_view name, std::string_view target) {
    if (!name.starts_with(target)) return std::nullopt;
    name.remove_prefix(target.size());
    if (!name.starts_with(kCopyMark)) return std::nullopt;
    name.remove_prefix(kCopyMark.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = name.substr(0, dash);
    if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return std::nullopt;
    long long pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0 || pid > INT_MAX)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// When the process of /proc/`entry` started, in seconds since the epoch; nothing when /proc
// cannot tell.
std::optional<long long> process_start(std::string_view entry) {
    std::ifstream stat_file(fmt::format("/proc/{}/stat", entry));
    std::string line;
    if (!std::getline(stat_file, line)) return std::nullopt;
    // The command name may hold blanks and parentheses: the fields follow its last ')'.
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(paren + 1));
    std::string field;
    // Field 22 (start time, in clock ticks since boot) is the 20th after the name.
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc{}) return std::nullopt;

    std::ifstream system_stat("/proc/stat");
    long long boot = -1;
    for (std::string l; std::getline(system_stat, l);)
        if (l.starts_with("btime ")) {
            if (std::from_chars(l.data() + 6, l.data() + l.size(), boot).ec != std::errc{}) return std::nullopt;
            break;
        }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || hz <= 0) return std::nullopt;
    return boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hz));
}

pid_t own_pid() {
    std::lock_guard lock(g_own_mu);
    return g_stand_in ? g_stand_in->pid : ::getpid();
}

// This process as the clean-up judges copies: its pid and when it started. /proc/self is
// this process whichever pid namespace the mounted /proc belongs to.
struct Own {
    pid_t pid;
    std::optional<long long> started;
};
Own own_process() {
    {
        std::lock_guard lock(g_own_mu);
        if (g_stand_in) return {g_stand_in->pid, g_stand_in->started};
    }
    return {::getpid(), process_start("self")};
}

// Whether the process named by a copy may still be writing it: the pid exists and its
// process started before the copy was last written (a later one was given the pid anew).
// This process's own pid is judged by the same rule: a program in a pid namespace gets the
// same pid every run, so a copy written before this run started is an earlier run's.
bool writer_may_live(pid_t pid, const struct stat& copy, const Own& own) {
    std::optional<long long> started;
    if (pid == own.pid) {
        started = own.started;
    } else {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
        started = process_start(std::to_string(pid));
    }
    return !started || *started <= static_cast<long long>(copy.st_mtim.tv_sec) + kStartSlackSeconds;
}

bool written_lately(const struct stat& copy) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - copy.st_mtim.tv_sec < kLatelySeconds;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary copies of `target` in the folder `dir_fd` (which it closes) that a
// writer left behind: one not written lately, whose process is gone and on which nobody holds
// a lock any more. The names are taken relative to the folder and never followed (a link is
// not a copy), so nothing outside the folder is touched. A copy that cannot be judged stays.
void remove_left_copies(int dir_fd, std::string_view target) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    std::vector<std::pair<std::string, pid_t>> copies;
    while (const dirent* e = ::readdir(dir))
        if (auto pid = copy_writer(e->d_name, target)) copies.emplace_back(e->d_name, *pid);
    const Own own = copies.empty() ? Own{} : own_process();
    for (const auto& [name, pid] : copies) {
        struct stat named {};
        if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
        if (written_lately(named) || writer_may_live(pid, named, own)) continue;
        // A writer in another pid namespace or on another host of a shared folder shows no
        // pid here: the lock it holds until its rename is what tells.
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {}, still {};
        if (::fstat(fd, &opened) == 0 && same_file(opened, named) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir_fd, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 && same_file(still, opened))
            ::unlinkat(dir_fd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

void set_own_process_for_testing(std::optional<OwnProcess> stand_in) {
    std::lock_guard lock(g_own_mu);
    g_stand_in = stand_in;
    if (stand_in) g_counter.store(0);
}

std::expected<void, std::error_code> replace_with(const std::filesystem::path& path, Folder folder, const Fill& fill,
                                                  const std::function<bool()>& before_rename, unsigned mode) {
    const pid_t pid = own_pid();
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 1; fd < 0; ++attempt) {
        tmp = path;
        tmp += fmt::format("{}{}-{}", kCopyMark, pid, g_counter.fetch_add(1));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0 && (errno != EEXIST || attempt == kNameAttempts)) return std::unexpected(fd_io::last_error());
    }
    // Held until the rename (by a second descriptor, past the close below), so that the
    // clean-up of another process's replacement sees this copy is still being written.
    int lock_fd = -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);

    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        if (lock_fd >= 0) ::close(lock_fd);
        return std::unexpected(ec);
    };

    if (auto filled = fill(fd); !filled) return fail(filled.error());
    if (::fsync(fd) != 0) return fail(fd_io::last_error());
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail(fd_io::last_error());

    if (before_rename && !before_rename()) return fail(std::error_code(ECANCELED, std::system_category()));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(fd_io::last_error());
    if (lock_fd >= 0) ::close(lock_fd);

    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    auto parent = path.parent_path();
    int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        // Copies that writers cut short (a crash, a kill) would otherwise stay for good.
        if (folder == Folder::own) remove_left_copies(dfd, path.filename().native());
        else ::close(dfd);
    }
    return {};
}

std::expected<void, std::error_code> replace(const std::filesystem::path& path, Folder folder, std::string_view bytes,
                                             const std::function<bool()>& before_rename, unsigned mode) {
    return replace_with(
        path, folder, [&](int fd) { return fd_io::write_all(fd, bytes.data(), bytes.size()); }, before_rename, mode);
}

}  // namespace quarn_core::atomic_file
