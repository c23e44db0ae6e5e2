// Whole-file replacement that a crash cannot leave half written: the bytes go to a
// temporary file in the same folder, are flushed to disk, and only then renamed over the
// target, so a reader sees either the old content or the new. The temporary file is
// "<target>.tmp-<pid>-<n>". A replacement that completes in the program's own folder
// (Folder::own) removes the ones of the same target that writers no longer running left
// behind (a crash or a kill between write and rename), never one that a live writer still
// holds. In a folder the user chose (Folder::user) nothing but the writer's own copy is ever
// touched: a file of the user's may carry such a name.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace quarn_core::atomic_file {

// Where the target lives, which decides whether left copies beside it are removed.
enum class Folder {
    own,   // the program's data folder: every copy of its files there is the program's
    user,  // a folder the user chose
};

// Writes the new content to the temporary file's descriptor.
using Fill = std::function<std::expected<void, std::error_code>(int fd)>;

// `before_rename` runs once the temporary file is complete; returning false abandons the
// write there (the temporary file is removed, the target untouched, the error
// ECANCELED). Tests use it to stand for a crash at that point. The new file is created with
// `mode` (before the umask).
std::expected<void, std::error_code> replace_with(const std::filesystem::path& path, Folder folder, const Fill& fill,
                                                  const std::function<bool()>& before_rename = {},
                                                  unsigned mode = 0666);
std::expected<void, std::error_code> replace(const std::filesystem::path& path, Folder folder, std::string_view bytes,
                                             const std::function<bool()>& before_rename = {}, unsigned mode = 0666);

}  // namespace quarn_core::atomic_file
