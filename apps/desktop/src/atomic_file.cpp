/*
 * Writes a file through the core atomic replace, giving back its error as message text. Also reads
 * a whole file through a raw descriptor in 64 KiB chunks.
 */
#include "corvane_desktop/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "quarn_core/atomic_file.hpp"
#include "quarn_core/fd_io.hpp"

namespace corvane_desktop::atomic_file {

std::expected<void, std::string> write(const std::filesystem::path& path, Folder folder, std::string_view bytes,
                                       const std::function<bool()>& before_rename, unsigned mode) {
    auto r = quarn_core::atomic_file::replace(path, folder, bytes, before_rename, mode);
    if (!r) return std::unexpected(r.error().message());
    return {};
}

std::expected<std::string, std::string> read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(quarn_core::fd_io::last_error().message());
    std::string text;
    constexpr std::size_t CHUNK = 65536;
    while (true) {
        const std::size_t at = text.size();
        // The string grows by one chunk before each read and is cut back to what arrived. A read
        // shorter than the chunk, zero at end of file included, ends the loop.
        text.resize(at + CHUNK);
        auto n = quarn_core::fd_io::read_up_to(fd, text.data() + at, CHUNK);
        if (!n) {
            ::close(fd);
            return std::unexpected(n.error().message());
        }
        text.resize(at + *n);
        if (*n < CHUNK) break;
    }
    ::close(fd);
    return text;
}

}  // namespace corvane_desktop::atomic_file
