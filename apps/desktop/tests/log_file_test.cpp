/*
 * Pins down the day-file logger: which file each line lands in and how it is stamped in UTC+8, the
 * civil-date arithmetic behind file names, which files the sweep removes and when a logged line
 * sets one off, and how the data and log folders follow the XDG variables and HOME. Most tests
 * pass fixed epoch seconds to log_line_at and sweep, so their dates never depend on the real
 * clock. Only one test reads the live clock, and it allows for the day turning during the write.
 * LAST_CLEANUP is read straight from the logger to see whether a sweep time was recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/log_file.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;

constexpr std::uint64_t MAR_05_2025_0000_UTC = 1741132800;  // 08:00 on 5 March in UTC+8
constexpr std::uint64_t MAR_05_2025_1630_UTC = 1741192200;  // 00:30 on 6 March in UTC+8
// 00:00 on 31 March in UTC+8, which is 16:00 on 30 March in UTC; the start of 1 March in UTC+8
// lies exactly 30 days before it.
constexpr std::uint64_t MAR_31_2025_0000_UTC8 = 1743350400;

class LogFile : public TempHome {};

TEST_F(LogFile, LinesGoToTheTagsDayFileStampedInUtcPlusEight) {
    log_file::log_line_at(MAR_05_2025_0000_UTC, "diag", "first");
    // 61 s after 08:00:00 gives 08:01:01; the embedded newline is written as it is, so this one
    // entry fills two lines of the file.
    log_file::log_line_at(MAR_05_2025_0000_UTC + 61, "diag", "second\nspans two lines");
    // 16:30 UTC is already 00:30 on the next day in UTC+8, so this line opens the 6 March file
    // although the UTC date is still 5 March.
    log_file::log_line_at(MAR_05_2025_1630_UTC, "diag", "after midnight");
    // Another tag on the same day gets a file of its own, and an empty message still writes the
    // stamp, a blank and a newline.
    log_file::log_line_at(MAR_05_2025_0000_UTC, "ptsl", "");

    EXPECT_EQ(read_file(log_dir() / "diag-2025-03-05.log"),
              "[2025-03-05 08:00:00] first\n[2025-03-05 08:01:01] second\nspans two lines\n");
    EXPECT_EQ(read_file(log_dir() / "diag-2025-03-06.log"), "[2025-03-06 00:30:00] after midnight\n");
    EXPECT_EQ(read_file(log_dir() / "ptsl-2025-03-05.log"), "[2025-03-05 08:00:00] \n");
}

TEST_F(LogFile, AClockBeforeTheEpochCountsAsSecondZeroAndNeverArmsTheSweep) {
    // Second zero is 08:00 on 1 January 1970 in UTC+8; LAST_CLEANUP staying 0 shows that a line at
    // this time records no sweep.
    log_file::log_line_at(0, "crash", "early");
    EXPECT_EQ(read_file(log_dir() / "crash-1970-01-01.log"), "[1970-01-01 08:00:00] early\n");
    EXPECT_EQ(log_file::LAST_CLEANUP.load(), 0u);
}

TEST_F(LogFile, TheRealClockWritesTodaysFile) {
    // The day may turn while the line is written: it is in the file of the day before or after.
    const auto day_file = [] {
        // The name comes from the UTC+8 civil date of the current second, and it is read both
        // before and after the write.
        return log_file::day_file_name("diag", log_file::utc8_civil(static_cast<std::uint64_t>(::time(nullptr))));
    };
    const auto before = day_file();
    log_file::log_line("diag", "now");
    const auto after = day_file();
    // When the two names differ the line may sit in either file, so both contents are joined and
    // only the ending is checked.
    const std::string written = read_file(log_dir() / before) + (after == before ? "" : read_file(log_dir() / after));
    EXPECT_THAT(written, ::testing::EndsWith("] now\n"));
}

TEST_F(LogFile, DaysFromCivilCountsOnPastTheMonthsEnd) {
    EXPECT_EQ(log_file::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(log_file::days_from_civil(1969, 12, 31), -1);
    // 20152 days × 86400 s = 1741132800, the constant MAR_05_2025_0000_UTC, so the day count and
    // the timestamp agree on 5 March.
    EXPECT_EQ(log_file::days_from_civil(2025, 3, 5), 20152);
    // Day 30 of the 29-day February 2024 is not rejected: it counts on into March and gives the
    // same day number as 1 March.
    EXPECT_EQ(log_file::days_from_civil(2024, 2, 30), log_file::days_from_civil(2024, 3, 1));
}

TEST_F(LogFile, TheSweepRemovesOnlyOurDayFilesOlderThanThirtyDays) {
    fs::create_directories(log_dir());
    // Removed: crash, ptsl and diag day files from before the cut-off, including a one-digit month
    // and day, a plus-signed year, and 30 February 2024 (counted as 1 March 2024). The 28 February
    // 2025 file is 31 days old at the sweep time.
    const char* removed[] = {"crash-2020-01-01.log", "ptsl-2020-01-01.log", "diag-2020-1-1.log",
                             "diag-+2020-01-01.log", "diag-2025-02-28.log", "diag-2024-02-30.log"};
    // Kept: other tags, names that do not have the form tag-year-month-day.log, months 0 and 13,
    // day 32, an empty or eleven-digit year, and 1 March 2025, which is exactly 30 days old at the
    // sweep time.
    const char* kept[] = {".crash_marker",       "other-2020-01-01.log",   "diag-2020-13-01.log",
                          "diag-2020-00-10.log", "diag-2020-01-32.log",    "diag-2020-01-01-x.log",
                          "diag-2020-01.log",    "diag-2020-01-01.txt",    "crash.log",
                          "diag--01-01.log",     "diag-2025-03-01.log",    "diag-99999999999-01-01.log"};
    for (auto* n : removed) write_file(log_dir() / n, "x");
    for (auto* n : kept) write_file(log_dir() / n, "x");
    fs::create_directories(log_dir() / "diag-2019-01-01.log");  // a folder is never removed

    // The cut-off is strict: a file whose day began exactly 30 days before the sweep time stays.
    log_file::sweep(log_dir(), MAR_31_2025_0000_UTC8);
    for (auto* n : removed) EXPECT_FALSE(fs::exists(log_dir() / n)) << n;
    for (auto* n : kept) EXPECT_TRUE(fs::exists(log_dir() / n)) << n;
    EXPECT_TRUE(fs::is_directory(log_dir() / "diag-2019-01-01.log"));

    // One second later the first of March has fallen behind the cut-off too.
    log_file::sweep(log_dir(), MAR_31_2025_0000_UTC8 + 1);
    EXPECT_FALSE(fs::exists(log_dir() / "diag-2025-03-01.log"));
}

TEST_F(LogFile, TheFirstLineOfARunSweepsThenOnlyOnceEverySevenDays) {
    fs::create_directories(log_dir());
    write_file(log_dir() / "diag-2020-01-01.log", "old");
    // The first line of the run sweeps at once, so the 2020 file is removed, and the line's own
    // time is stored in LAST_CLEANUP.
    log_file::log_line_at(MAR_05_2025_0000_UTC, "diag", "first");
    EXPECT_FALSE(fs::exists(log_dir() / "diag-2020-01-01.log"));
    EXPECT_EQ(log_file::LAST_CLEANUP.load(), MAR_05_2025_0000_UTC);

    write_file(log_dir() / "diag-2020-01-02.log", "old");
    // 300 s after that sweep no new sweep runs, so the file written just before survives.
    log_file::log_line_at(MAR_05_2025_0000_UTC + 300, "diag", "five minutes later");
    EXPECT_TRUE(fs::exists(log_dir() / "diag-2020-01-02.log"));

    // 7 × 86400 − 1 s is one second short of a week and still skips the sweep; at exactly 604800 s
    // the sweep runs, so the interval check includes its bound.
    log_file::log_line_at(MAR_05_2025_0000_UTC + 7 * 86400 - 1, "diag", "not quite a week");
    EXPECT_TRUE(fs::exists(log_dir() / "diag-2020-01-02.log"));
    log_file::log_line_at(MAR_05_2025_0000_UTC + 7 * 86400, "diag", "a week later");
    EXPECT_FALSE(fs::exists(log_dir() / "diag-2020-01-02.log"));
}

// An entry that cannot be read is passed over; the sweep goes on with the next.
TEST_F(LogFile, TheSweepSkipsEntriesThatCannotBeRead) {
    fs::create_directories(log_dir());
    // An EntryName holds either a name or an error code; the middle entry is a listing step that
    // failed.
    std::vector<log_file::EntryName> listing{"diag-2020-01-01.log",
                                             std::unexpected(std::make_error_code(std::errc::io_error)),
                                             "crash-2020-01-01.log"};
    for (const auto& entry : listing)
        if (entry) write_file(log_dir() / *entry, "x");
    std::size_t at = 0;
    // sweep_entries draws names from this callback until it returns nullopt; the error in between
    // must not end the walk, so the crash file that follows is removed too.
    log_file::sweep_entries(log_dir(), MAR_31_2025_0000_UTC8, [&]() -> std::optional<log_file::EntryName> {
        if (at == listing.size()) return std::nullopt;
        return listing[at++];
    });
    EXPECT_FALSE(fs::exists(log_dir() / "diag-2020-01-01.log"));
    EXPECT_FALSE(fs::exists(log_dir() / "crash-2020-01-01.log"));
}

// The data folder follows XDG_DATA_HOME and the log folder XDG_STATE_HOME; a variable that
// is unset, empty or relative gives way to the default under HOME, which is taken unchanged
// (unset: the temporary folder; empty: relative to the working directory).
TEST_F(LogFile, FoldersFollowTheXdgVariablesAndFallBackToHome) {
    struct Case {
        const char* what;
        std::optional<std::string> home, data_var, state_var;
        fs::path data, log;
    };
    const std::string h = home_.string();
    // HOME unset falls back to TMPDIR, which is set below to home_/tmp; HOME empty yields paths
    // relative to the working directory, which is home_/cwd during the loop.
    const Case cases[] = {
        {"defaults under HOME", h, std::nullopt, std::nullopt, home_ / ".local/share/Corvane",
         home_ / ".local/state/Corvane"},
        {"absolute variables", h, h + "/d", h + "/s", home_ / "d/Corvane", home_ / "s/Corvane"},
        {"empty variables", h, "", "", home_ / ".local/share/Corvane", home_ / ".local/state/Corvane"},
        {"relative variables", h, "d", "./s", home_ / ".local/share/Corvane", home_ / ".local/state/Corvane"},
        {"variables without HOME", std::nullopt, h + "/d", h + "/s", home_ / "d/Corvane", home_ / "s/Corvane"},
        {"HOME unset", std::nullopt, std::nullopt, std::nullopt, home_ / "tmp/.local/share/Corvane",
         home_ / "tmp/.local/state/Corvane"},
        {"HOME empty", "", std::nullopt, std::nullopt, ".local/share/Corvane", ".local/state/Corvane"},
    };
    auto set = [](const char* var, const std::optional<std::string>& value) {
        if (value) ::setenv(var, value->c_str(), 1);
        else ::unsetenv(var);
    };
    fs::create_directories(home_ / "tmp");
    fs::create_directories(home_ / "cwd");
    ::setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
    auto cwd = fs::current_path();
    // Working from home_/cwd keeps the relative folders of the empty-HOME case inside the
    // temporary home; the previous directory is restored after the loop.
    fs::current_path(home_ / "cwd");
    for (const auto& c : cases) {
        set("HOME", c.home);
        set("XDG_DATA_HOME", c.data_var);
        set("XDG_STATE_HOME", c.state_var);
        EXPECT_EQ(app_data_dir(), c.data) << c.what;
        EXPECT_EQ(log_file::app_log_dir(), c.log) << c.what;
        // Each folder must exist once its lookup has returned.
        EXPECT_TRUE(fs::is_directory(c.data)) << c.what;
        EXPECT_TRUE(fs::is_directory(c.log)) << c.what;
    }
    // The relative log folder of the empty-HOME case resolved against home_/cwd, inside the
    // temporary home.
    EXPECT_TRUE(fs::is_directory(home_ / "cwd/.local/state/Corvane"));
    fs::current_path(cwd);
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace corvane_test
