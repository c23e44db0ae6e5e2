// The diagnostic log: one plain-text file per tag and day in the log folder, stamped in
// UTC+8, swept of its own old day files.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane_desktop::log_file {

// Epoch seconds of the last sweep in this run; 0 before the first.
inline std::atomic<std::uint64_t> LAST_CLEANUP{0};

inline constexpr std::uint64_t SWEEP_INTERVAL_SECS = 7 * 86'400;
inline constexpr std::uint64_t MAX_AGE_SECS = 30 * 86'400;
inline constexpr std::int64_t UTC8_OFFSET_SECS = 8 * 3'600;

struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// "$XDG_STATE_HOME/Corvane", or "$HOME/.local/state/Corvane" when XDG_STATE_HOME is unset,
// empty or relative (the temporary folder stands in for an unset HOME); created if missing.
// The crash marker lives here too.
std::filesystem::path app_log_dir();

std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);
CivilTime utc8_civil(std::uint64_t epoch_secs);
// "{tag}-YYYY-MM-DD.log" for the UTC+8 date.
std::string day_file_name(std::string_view tag, const CivilTime& t);

// Appends one stamped line to the tag's day file; never reports a failure.
void log_line(std::string_view tag, std::string_view message);
// The same at a given clock reading (whole epoch seconds).
void log_line_at(std::uint64_t now, std::string_view tag, std::string_view message);
// Removes the tagged day files of `dir` dated before `now` minus 30 days. Entries of the
// folder that cannot be read are skipped.
void sweep(const std::filesystem::path& dir, std::uint64_t now);

// One entry of a folder listing: its name, or why it could not be read.
using EntryName = std::expected<std::string, std::error_code>;
// The next entry of a listing; nothing at its end.
using EntrySource = std::function<std::optional<EntryName>()>;
// The sweep over the entries `next` lists, removing from `dir`.
void sweep_entries(const std::filesystem::path& dir, std::uint64_t now, const EntrySource& next);

}  // namespace corvane_desktop::log_file
