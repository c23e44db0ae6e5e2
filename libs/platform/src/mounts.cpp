/*
 * Reads the Linux mount table and disk identities behind the MountSystem interface.
 * parse_mountinfo splits mountinfo lines into fields and decodes the kernel's octal escapes.
 * LinuxMountSystem caches the parsed table and rereads it only when poll on its open file reports
 * a change, and finds a UUID or label by matching /dev/disk links against a mount's device. A
 * second descriptor, opened in the constructor, serves wait_for_change alone, so reading the table
 * never consumes the waiter's change notice. system and set_system share one process-wide instance
 * under a mutex, built on first use.
 */
#include "corvane_platform/mounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

namespace corvane_platform::mounts {

namespace fs = std::filesystem;

namespace {

// Skips runs of blanks, so empty fields never appear; tabs are not separators.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a blank, tab, newline and backslash in a path as "\ooo".
std::string decode_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs three octal digits after the backslash; anything shorter or non-octal is copied as
        // is. Example: "\040" gives (0<<6)|(4<<3)|0 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && is_octal(s[i + 1]) && is_octal(s[i + 2]) && is_octal(s[i + 3])) {
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Accepts only "major:minor" with each number filling its side completely; "8:1x" or ":1" fail and
// the line is skipped.
bool parse_device(std::string_view text, unsigned& major, unsigned& minor) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto a = std::from_chars(text.data(), text.data() + colon, major);
    auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor);
    return a.ec == std::errc{} && a.ptr == text.data() + colon && b.ec == std::errc{} &&
           b.ptr == text.data() + text.size();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Seeks back to the start first, since the same descriptor is read again after each change; reads
// interrupted by a signal are retried.
std::optional<std::string> read_all(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    std::string text;
    std::array<char, 8192> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// POLLPRI (with POLLERR) is how the kernel says the mount table changed since this open
// file last looked; a plain file never says it.
constexpr short kChanged = POLLPRI | POLLERR;

}  // namespace

MountTable parse_mountinfo(std::string_view text) {
    MountTable out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const auto fields = split_fields(text.substr(pos, end - pos));
        pos = end + 1;
        // id, parent, major:minor, root, mount point, options, optional fields..., "-",
        // file system type, source, super options.
        if (fields.size() < 9) continue;
        // The separator is searched from field 6 on because the count of optional fields before it
        // varies; the dash plus type and source make the three fields required from it.
        auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
        if (fields.end() - dash < 3) continue;
        MountEntry e;
        if (!parse_device(fields[2], e.dev_major, e.dev_minor)) continue;
        e.mount_point = decode_octal(fields[4]);
        e.fs_type = decode_octal(dash[1]);
        e.source = decode_octal(dash[2]);
        out.push_back(std::move(e));
    }
    return out;
}

bool is_pseudo_fs(std::string_view fs_type) {
    static constexpr std::string_view kPseudo[] = {
        "autofs",  "binfmt_misc", "bpf",      "cgroup", "cgroup2",  "configfs",   "debugfs",   "devpts",
        "devtmpfs", "efivarfs",   "fusectl",  "fuse.gvfsd-fuse", "hugetlbfs", "mqueue", "nfsd", "nsfs",
        "pipefs",  "proc",        "pstore",   "ramfs",  "rpc_pipefs", "securityfs", "selinuxfs", "sockfs",
        "sysfs",   "tmpfs",       "tracefs"};
    return std::ranges::find(kPseudo, fs_type) != std::end(kPseudo);
}

std::string decode_udev_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Decodes "\xHH" with two hex digits; a backslash followed by anything else is kept
        // literally. Example: "My\x20Disk" gives "My Disk".
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int hi = hex_value(name[i + 2]), lo = hex_value(name[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>((hi << 4) | lo));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

LinuxMountSystem::LinuxMountSystem(fs::path mountinfo, fs::path disk_dir)
    : mountinfo_(std::move(mountinfo)), disk_dir_(std::move(disk_dir)) {
    // Opened now, so that a change made before the first wait is not missed. Only the
    // kernel's own table announces changes; a wait on any other file would never end.
    watch_fd_ = ::open(mountinfo_.c_str(), O_RDONLY | O_CLOEXEC);
    struct statfs fs_info {};
    // A descriptor not on procfs, such as a test copy in a plain file, is closed, leaving
    // watch_fd_ at -1 so wait_for_change answers false at once.
    if (watch_fd_ >= 0 && (::fstatfs(watch_fd_, &fs_info) != 0 || fs_info.f_type != PROC_SUPER_MAGIC)) {
        ::close(watch_fd_);
        watch_fd_ = -1;
    }
}

LinuxMountSystem::~LinuxMountSystem() {
    if (table_fd_ >= 0) ::close(table_fd_);
    if (watch_fd_ >= 0) ::close(watch_fd_);
}

std::shared_ptr<const MountTable> LinuxMountSystem::mount_table() {
    std::lock_guard lock(mu_);
    // Opened on first use and kept; when opening fails an empty table is answered and the open is
    // tried again on the next call.
    if (table_fd_ < 0) table_fd_ = ::open(mountinfo_.c_str(), O_RDONLY | O_CLOEXEC);
    if (table_fd_ < 0) return std::make_shared<const MountTable>();
    if (table_) {
        pollfd p{table_fd_, POLLPRI, 0};
        // A copy of the table in a plain file never reports a change: it is read once.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & kChanged)) return table_;
    }
    auto text = read_all(table_fd_);
    // A failed read keeps the last good table rather than answering an empty one, unless none was
    // read yet.
    if (!text) return table_ ? table_ : std::make_shared<const MountTable>();
    MountTable all = parse_mountinfo(*text);
    // The root mount is kept even when its type is in the pseudo list, as with a tmpfs root.
    std::erase_if(all, [](const MountEntry& e) { return e.mount_point != "/" && is_pseudo_fs(e.fs_type); });
    table_ = std::make_shared<const MountTable>(std::move(all));
    return table_;
}

std::optional<std::string> LinuxMountSystem::link_naming(std::string_view subdir, const MountEntry& mount) const {
    std::error_code ec;
    std::vector<fs::path> links;
    // A missing directory leaves the list empty through ec instead of throwing; sorting makes the
    // same link win each time when several match.
    for (const auto& entry : fs::directory_iterator(disk_dir_ / subdir, ec)) links.push_back(entry.path());
    std::sort(links.begin(), links.end());
    std::optional<fs::path> source;
    // Only an absolute source is resolved; a source like "server:/share" can match by device
    // number alone.
    if (mount.source.starts_with('/')) {
        auto c = fs::canonical(mount.source, ec);
        if (!ec) source = std::move(c);
    }
    const dev_t device = makedev(mount.dev_major, mount.dev_minor);
    for (const auto& link : links) {
        auto target = fs::canonical(link, ec);
        if (ec) continue;
        struct stat st {};
        // Block devices are matched by number; file systems that report a device number of
        // their own (btrfs) by the device path the mount names.
        const bool same_device = ::stat(target.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
        if (same_device || (source && *source == target)) return decode_udev_name(link.filename().native());
    }
    return std::nullopt;
}

std::optional<std::string> LinuxMountSystem::fs_uuid(const MountEntry& mount) { return link_naming("by-uuid", mount); }

std::optional<std::string> LinuxMountSystem::fs_label(const MountEntry& mount) { return link_naming("by-label", mount); }

void LinuxMountSystem::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool LinuxMountSystem::wait_for_change() {
    if (watch_fd_ < 0) return false;
    for (;;) {
        pollfd p{watch_fd_, POLLPRI, 0};
        // Blocks with no timeout; EINTR restarts the poll, and any other failure or a wake without
        // a change flag answers false.
        const int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & kChanged);
    }
}

namespace {
std::mutex g_system_mu;
std::shared_ptr<MountSystem> g_system;
}  // namespace

std::shared_ptr<MountSystem> system() {
    std::lock_guard lock(g_system_mu);
    if (!g_system) g_system = std::make_shared<LinuxMountSystem>();
    return g_system;
}

std::shared_ptr<MountSystem> set_system(std::shared_ptr<MountSystem> replacement) {
    std::lock_guard lock(g_system_mu);
    // Answers the replaced system so a caller such as ScopedMountSystem can put it back.
    return std::exchange(g_system, std::move(replacement));
}

}  // namespace corvane_platform::mounts
