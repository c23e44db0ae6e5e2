// File-system operations the volume code shares.
#pragma once

#include <filesystem>
#include <string>

namespace corvane_platform {

// Renames `from` to `to` without ever replacing what is at `to` (renameat2 with
// RENAME_NOREPLACE; where the file system lacks it, a check right before the rename).
// Answers 0 or the error number.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The system's wording of an error number, "… (os error N)".
std::string os_error_text(int err);

}  // namespace corvane_platform
