// Whole-file replacement that a crash cannot leave half written (quarn_core::atomic_file),
// with the system's error message as its error text.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "quarn_core/atomic_file.hpp"

namespace corvane_desktop::atomic_file {

// Folder::own removes the copies that cut writes left beside the target; only the data
// folder is the program's own.
using Folder = quarn_core::atomic_file::Folder;

// `before_rename` runs once the temporary file is complete; returning false abandons the
// write there (the temporary file is removed, the target untouched). Tests use it to stand
// for a crash at that point. The new file gets `mode` (before the umask).
std::expected<void, std::string> write(const std::filesystem::path& path, Folder folder, std::string_view bytes,
                                       const std::function<bool()>& before_rename = {}, unsigned mode = 0666);

// The whole content of a file, or the system's description of the failure (a folder fails).
std::expected<std::string, std::string> read(const std::filesystem::path& path);

}  // namespace corvane_desktop::atomic_file
