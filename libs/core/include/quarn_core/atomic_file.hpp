// Whole-file replacement that a crash cannot leave half written: the bytes go to a
// temporary copy "<target>.tmp-<pid>-<n>" in the same folder, are flushed to disk, and only
// then renamed over the target, so a reader sees either the old content or the new. A name
// that is already taken (a copy that a cut write left, also one of an earlier run under the
// same pid, as a program in a pid namespace gets the same pid every run) moves the writer on
// to the next n.
//
// A completed replacement in the program's own folder (Folder::own) also removes the copies of
// the same target that writers no longer running left behind (a crash or a kill between write
// and rename). A copy stays while it was written in the last minute (its writer, perhaps in
// another pid namespace, may not hold its lock yet, or may have been refused one), while
// someone holds a lock on it (a writer takes one right after creating its copy and keeps it to
// the rename), or while its pid belongs to a process that started before the copy was last
// written; a copy with this process's own pid written before this process started is an
// earlier run's. In a folder the user chose (Folder::user) nothing but the writer's own copy
// is ever touched: a file of the user's may carry such a name.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// For tests: this process as the copies' names and the clean-up take it, a pid and a start
// time in seconds since the epoch. Setting one also starts the copies' counter again at 0, as
// a new run of the program would; nullopt goes back to the real process.
struct OwnProcess {
    pid_t pid;
    long long started;
};
void set_own_process_for_testing(std::optional<OwnProcess> stand_in);

}  // namespace quarn_core::atomic_file
