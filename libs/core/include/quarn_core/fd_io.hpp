// Whole reads and writes on a file descriptor, retried across interruptions and short
// transfers.
#pragma once

#include <cstddef>
#include <expected>
#include <system_error>

namespace quarn_core::fd_io {

std::error_code last_error();

// Writes all `n` bytes.
std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t n);
// Reads until `n` bytes are in or the file ends; answers the count read.
std::expected<std::size_t, std::error_code> read_up_to(int fd, void* data, std::size_t n);

}  // namespace quarn_core::fd_io
