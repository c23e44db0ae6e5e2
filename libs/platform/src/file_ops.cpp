/*
 * Wraps the no-replace rename with a fallback for file systems that reject the flag, and formats
 * error numbers for messages.
 */
#include "corvane_platform/file_ops.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace corvane_platform {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only errors saying the flag is unsupported fall back; EEXIST and every other error go
    // straight to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace corvane_platform
