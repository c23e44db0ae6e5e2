// The flat ZIP archives of library packages, on libzip: regular files only, Deflate, mode
// 0o100644, one time stamp, no large-file option; encrypted entries refused.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quarn_core::package {

// Archives the regular files directly inside `src_dir` into `dest`. The archive is written
// to a temporary file beside `dest` and renamed over it only when complete, so a failure
// leaves an existing `dest` as it was.
std::expected<void, std::string> zip_dir(const std::filesystem::path& src_dir, const std::filesystem::path& dest);

// Extracts the package entries of the archive `src` into the existing folder `dest_dir`.
// Before anything is written it refuses an archive with more than MAX_ENTRIES entries, a
// known name twice, an encrypted entry, a manifest over MAX_MANIFEST_BYTES, a database or
// peak file over MAX_DATA_ENTRY_BYTES, or data entries larger together than the free space
// of `dest_dir`. Only the three known names are extracted, each to a path built here;
// other names, and names that are not a flat file name, are skipped. No entry writes more
// than its declared size.
std::expected<void, std::string> unzip_dir(const std::filesystem::path& src, const std::filesystem::path& dest_dir);

}  // namespace quarn_core::package
