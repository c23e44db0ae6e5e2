/*
 * Moves items into a freedesktop.org trash by rename alone. trash_item resolves the item's folders
 * but not the item, uses the home trash when the item shares its device, and otherwise finds the
 * disk's top folder with disk_top and uses .Trash/uid or .Trash-uid there. It reserves a name by
 * creating the info file exclusively, writes the trashinfo text, then renames without replacement,
 * dropping the info file and trying the next name when the target is taken.
 */
#include "corvane_platform/trash.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace corvane_platform::trash {

namespace fs = std::filesystem;
using corvane_platform::os_error_text;
using corvane_platform::rename_no_replace;

namespace {

// Names are tried up to this count before the trash gives up on an item.
constexpr int kMaxNameTries = 10000;

std::optional<dev_t> lstat_device(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

// A folder of the trash that is ours to use: created 0700 when missing, and never a
// symbolic link (someone else's link would send our files elsewhere).
bool ensure_private_dir(const fs::path& dir) {
    // EEXIST is accepted here because the lstat then checks that what exists is a real folder; a
    // file or link at that name fails.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, std::string_view text) {
    // Loops over short writes and restarts on EINTR; other errors leave errno from write for the
    // caller.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Every other byte, each byte of a multi-byte UTF-8 character included, becomes %XX; '/' stays so
// the path keeps its separators.
bool url_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '/';
}

}  // namespace

std::string trashinfo_text(const std::string& original, std::time_t deleted) {
    std::string encoded;
    for (unsigned char c : original) {
        if (url_safe(c)) encoded += static_cast<char>(c);
        else encoded += fmt::format("%{:02X}", c);
    }
    std::tm local{};
    ::localtime_r(&deleted, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", encoded, date);
}

std::string candidate_name(const std::string& name, int n) {
    if (n <= 1) return name;
    // A leading dot starts a hidden name, not an extension.
    std::size_t dot = name.rfind('.');
    // Examples: "rain.wav" with n 3 gives "rain (3).wav", ".profile" with n 2 gives ".profile
    // (2)", "notes" with n 2 gives "notes (2)".
    if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// With no DeviceOf given, lstat_device is used, so a final symbolic link is measured as itself.
FreedesktopTrash::FreedesktopTrash(fs::path home_trash, uid_t uid, DeviceOf device_of)
    : home_trash_(std::move(home_trash)), uid_(uid), device_of_(device_of ? std::move(device_of) : lstat_device) {}

// The top folder of the disk `item` lies on: the last ancestor still on `dev`.
std::optional<fs::path> FreedesktopTrash::disk_top(const fs::path& item, dev_t dev) const {
    // Starts from the parent, since the item may be a link or a mount point; climbs until the next
    // folder up is on another device or the root is reached, so for /media/usb/a/b with /media/usb
    // mounted it answers /media/usb.
    fs::path top = item.parent_path();
    if (device_of_(top) != dev) return std::nullopt;
    while (top.has_relative_path()) {
        fs::path up = top.parent_path();
        if (device_of_(up) != dev) break;
        top = std::move(up);
    }
    return top;
}

std::expected<fs::path, std::string> FreedesktopTrash::trash_item(const fs::path& path) {
    std::error_code ec;
    // Made absolute and normalized so "." and ".." are gone before the filename is taken; a path
    // ending in a slash has no filename and is refused.
    const fs::path given = fs::absolute(path, ec).lexically_normal();
    if (ec || !given.has_filename()) return std::unexpected(os_error_text(EINVAL));
    // The folders above the item resolved, the item itself not (a link goes as a link).
    const fs::path parent = fs::canonical(given.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    const fs::path item = parent / given.filename();
    struct stat item_st {};
    // The item itself must exist; a dangling link passes because lstat does not follow it.
    if (::lstat(item.c_str(), &item_st) != 0) return std::unexpected(os_error_text(errno));
    const auto dev = device_of_(item);
    if (!dev) return std::unexpected(os_error_text(ENOENT));

    // The home trash serves its own disk; its nearest existing folder tells which that is.
    fs::path home_probe = home_trash_;
    while (!fs::exists(home_probe, ec) && home_probe.has_relative_path()) home_probe = home_probe.parent_path();
    fs::path trash_dir;
    std::string original;
    // The home trash may not exist yet, so its device comes from its nearest existing ancestor;
    // the item goes there only when that device equals the item's.
    if (device_of_(home_probe) == dev) {
        fs::create_directories(home_trash_.parent_path(), ec);
        if (!ensure_private_dir(home_trash_)) return std::unexpected(os_error_text(errno ? errno : EACCES));
        trash_dir = home_trash_;
        original = item.native();
    } else {
        auto top = disk_top(item, *dev);
        if (!top) return std::unexpected(os_error_text(EXDEV));
        struct stat st {};
        const fs::path shared = *top / ".Trash";
        // The shared .Trash is used only when lstat shows a real folder with the sticky bit and
        // the user's folder in it can be made; otherwise the private .Trash-uid folder is used.
        if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
            ensure_private_dir(shared / std::to_string(uid_))) {
            trash_dir = shared / std::to_string(uid_);
        } else {
            trash_dir = *top / (".Trash-" + std::to_string(uid_));
            if (!ensure_private_dir(trash_dir)) return std::unexpected(os_error_text(errno ? errno : EACCES));
        }
        // On another disk the stored path is relative to the disk's top folder.
        original = item.lexically_relative(*top).native();
    }
    if (!ensure_private_dir(trash_dir / "files") || !ensure_private_dir(trash_dir / "info"))
        return std::unexpected(os_error_text(errno ? errno : EACCES));

    const std::string info_text = trashinfo_text(original, std::time(nullptr));
    const std::string name = item.filename().native();
    for (int n = 1; n <= kMaxNameTries; ++n) {
        const std::string candidate = candidate_name(name, n);
        const fs::path info = trash_dir / "info" / (candidate + ".trashinfo");
        // The info file is the reservation of the name: whoever creates it owns the name.
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A name already reserved by an info file moves on to the next candidate.
            if (errno == EEXIST) continue;
            return std::unexpected(os_error_text(errno));
        }
        const bool written = write_all(fd, info_text);
        const int write_err = errno;
        ::close(fd);
        if (!written) {
            ::unlink(info.c_str());
            return std::unexpected(os_error_text(write_err));
        }
        const fs::path target = trash_dir / "files" / candidate;
        const int err = rename_no_replace(item, target);
        // A failed rename undoes the reservation; EEXIST, a files entry with that name but no info
        // file, tries the next name, and any other error ends the attempt.
        if (err == 0) return target;
        ::unlink(info.c_str());
        if (err != EEXIST) return std::unexpected(os_error_text(err));
    }
    return std::unexpected(os_error_text(EEXIST));
}

fs::path home_trash_dir() {
    fs::path base;
    // XDG_DATA_HOME counts only as an absolute path; an empty or relative value falls back to
    // HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') base = xdg;
    else if (const char* home = std::getenv("HOME")) base = fs::path(home) / ".local/share";
    else base = "/tmp/.local/share";
    return base / "Trash";
}

void FakeTrash::refuse(const fs::path& path, std::string reason) {
    std::lock_guard lock(mu_);
    refusals_[path] = std::move(reason);
}

std::vector<fs::path> FakeTrash::trashed() const {
    std::lock_guard lock(mu_);
    return trashed_;
}

std::expected<fs::path, std::string> FakeTrash::trash_item(const fs::path& path) {
    std::lock_guard lock(mu_);
    if (auto it = refusals_.find(path); it != refusals_.end()) return std::unexpected(it->second);
    std::error_code ec;
    // Removes the item outright, folders included; a refused path is left in place and not
    // recorded.
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(ec.message());
    trashed_.push_back(path);
    return path;
}

namespace {

std::mutex g_mu;
std::shared_ptr<Trash> g_system;

}  // namespace

std::shared_ptr<Trash> system() {
    std::lock_guard lock(g_mu);
    if (g_system) return g_system;
    // HOME and XDG_DATA_HOME are read on each use, so a changed home is followed.
    return std::make_shared<FreedesktopTrash>(home_trash_dir(), ::getuid());
}

std::shared_ptr<Trash> set_system(std::shared_ptr<Trash> replacement) {
    std::lock_guard lock(g_mu);
    return std::exchange(g_system, std::move(replacement));
}

}  // namespace corvane_platform::trash
