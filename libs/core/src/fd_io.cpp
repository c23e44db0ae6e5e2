/*
 * Moves a whole buffer through a POSIX file descriptor, calling write or read again after short
 * transfers and after interruption by a signal. Other failures are returned as a std::error_code
 * built from errno.
 */
#include "quarn_core/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace quarn_core::fd_io {

// Must be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // A partial write is followed by another write of the remainder.
        done += static_cast<std::size_t>(w);
    }
    return {};
}

std::expected<std::size_t, std::error_code> read_up_to(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // Zero means end of file, so a count below n tells the caller that the end was reached
        // first.
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return done;
}

}  // namespace quarn_core::fd_io
