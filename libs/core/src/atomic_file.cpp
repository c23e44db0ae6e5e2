#include "quarn_core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "quarn_core/fd_io.hpp"

namespace quarn_core::atomic_file {

namespace {

std::atomic<unsigned> g_counter{0};

}  // namespace

std::expected<void, std::error_code> replace_with(const std::filesystem::path& path, const Fill& fill,
                                                  const std::function<bool()>& before_rename, unsigned mode) {
    auto tmp = path;
    tmp += fmt::format(".tmp-{}-{}", ::getpid(), g_counter.fetch_add(1));

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(fd_io::last_error());

    auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(ec);
    };

    if (auto filled = fill(fd); !filled) return fail(filled.error());
    if (::fsync(fd) != 0) return fail(fd_io::last_error());
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail(fd_io::last_error());

    if (before_rename && !before_rename()) return fail(std::error_code(ECANCELED, std::system_category()));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(fd_io::last_error());

    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    auto parent = path.parent_path();
    int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes,
                                             const std::function<bool()>& before_rename, unsigned mode) {
    return replace_with(
        path, [&](int fd) { return fd_io::write_all(fd, bytes.data(), bytes.size()); }, before_rename, mode);
}

}  // namespace quarn_core::atomic_file
