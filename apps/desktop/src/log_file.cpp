/*
 * Writes timestamped lines into daily log files, one file per tag and UTC+8 date, and prunes old
 * ones. log_line_at formats the time with utc8_civil and appends the line. At most once per
 * SWEEP_INTERVAL_SECS, tracked in LAST_CLEANUP, it also sweeps the folder. The sweep reads names
 * through FolderEntries and maps each tagged name to its date's start through dated_start and
 * days_from_civil. It then unlinks files older than MAX_AGE_SECS.
 */
#include "corvane_desktop/log_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "xdg_dir.hpp"

namespace corvane_desktop::log_file {

namespace {

constexpr std::string_view SWEPT_PREFIXES[] = {"ptsl-", "diag-", "crash-"};

std::uint64_t clock_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Decimal digits with at most one leading '+', within [0, max].
std::optional<std::uint64_t> parse_piece(std::string_view s, std::uint64_t max) {
    // "+07" gives 7, while "", "+" and "++7" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking max after every digit stops a long digit run early; with max at most 2^32-1,
        // v*10+9 stays far below the uint64 limit.
        if (v > max) return std::nullopt;
    }
    return v;
}

// Midnight UTC+8 of the date a swept file name carries, or nothing when the name is not
// one of ours.
std::optional<std::uint64_t> dated_start(std::string_view name) {
    std::string_view rest;
    bool tagged = false;
    for (auto prefix : SWEPT_PREFIXES) {
        if (name.starts_with(prefix)) {
            rest = name.substr(prefix.size());
            tagged = true;
            break;
        }
    }
    if (!tagged || !rest.ends_with(".log")) return std::nullopt;
    rest.remove_suffix(4);

    // The date part is split on dashes into exactly three pieces. A fourth piece, or fewer than
    // three, rejects the name, so tag-YYYY-MM-DD passes and tag-YYYY-MM does not.
    std::string_view pieces[3];
    std::size_t count = 0;
    while (true) {
        auto dash = rest.find('-');
        if (count == 3) return std::nullopt;
        pieces[count++] = rest.substr(0, dash);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    if (count != 3) return std::nullopt;
    auto year = parse_piece(pieces[0], 2'147'483'647);
    auto month = parse_piece(pieces[1], 0xFFFF'FFFF);
    auto day = parse_piece(pieces[2], 0xFFFF'FFFF);
    // Only ranges are checked, not the length of the month; a day past the month's end simply
    // counts on into the next month.
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    // Midnight of that date in UTC+8 lies UTC8_OFFSET_SECS before midnight UTC, hence the
    // subtraction; a result before the epoch clamps to 0.
    std::int64_t start = days_from_civil(static_cast<std::int32_t>(*year), static_cast<std::uint32_t>(*month),
                                         static_cast<std::uint32_t>(*day)) *
                             86'400 -
                         UTC8_OFFSET_SECS;
    return start < 0 ? 0 : static_cast<std::uint64_t>(start);
}

// The names in a folder, "." and ".." left out. A failed read comes out as its error; the
// listing goes on after it when the folder's read position has moved past the failing part,
// and ends when it is stuck there.
class FolderEntries {
public:
    explicit FolderEntries(const std::filesystem::path& dir) : dir_(::opendir(dir.c_str())) {}
    ~FolderEntries() {
        if (dir_) ::closedir(dir_);
    }
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;

    bool opened() const { return dir_ != nullptr; }

    std::optional<EntryName> next() {
        // Once a failed read leaves the position unmoved, every later call ends the listing
        // instead of failing again forever.
        while (!stuck_) {
            const off_t before = ::lseek(::dirfd(dir_), 0, SEEK_CUR);
            // readdir returns null both at the end and on error; only the cleared errno tells the
            // two apart.
            errno = 0;
            if (const dirent* e = ::readdir(dir_)) {
                std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                return std::string(name);
            }
            if (errno == 0) return std::nullopt;
            const int error = errno;
            stuck_ = ::lseek(::dirfd(dir_), 0, SEEK_CUR) == before;
            return std::unexpected(std::error_code(error, std::system_category()));
        }
        return std::nullopt;
    }

private:
    DIR* dir_;
    bool stuck_ = false;
};

}  // namespace

std::filesystem::path app_log_dir() { return detail::xdg_folder("XDG_STATE_HOME", ".local/state", "Corvane"); }

std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    // Years are counted from March, so the leap day falls at the end of the year and January and
    // February belong to the year before. With m=1, (153*10+2)/5 is 306, so the first of January
    // is day 306 of that shifted year.
    std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t m = month;
    std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Subtracting the constant moves the origin to the Unix epoch, so the result is negative for
    // days before it.
    return era * 146'097 + doe - 719'468;
}

CivilTime utc8_civil(std::uint64_t epoch_secs) {
    // The offset is added before splitting, so date and time come out in UTC+8; sod is the second
    // within that day and gives hour, minute and second.
    std::uint64_t shifted = epoch_secs + static_cast<std::uint64_t>(UTC8_OFFSET_SECS);
    std::int64_t z = static_cast<std::int64_t>(shifted / 86'400);
    std::uint64_t sod = shifted % 86'400;

    z += 719'468;
    std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    std::int64_t doe = z - era * 146'097;
    std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;

    CivilTime t;
    t.year = yoe + era * 400 + (m <= 2 ? 1 : 0);
    t.month = static_cast<unsigned>(m);
    t.day = static_cast<unsigned>(d);
    t.hour = static_cast<unsigned>(sod / 3'600);
    t.minute = static_cast<unsigned>(sod % 3'600 / 60);
    t.second = static_cast<unsigned>(sod % 60);
    return t;
}

std::string day_file_name(std::string_view tag, const CivilTime& t) {
    return fmt::format("{}-{:04}-{:02}-{:02}.log", tag, t.year, t.month, t.day);
}

void log_line(std::string_view tag, std::string_view message) { log_line_at(clock_now(), tag, message); }

void log_line_at(std::uint64_t now, std::string_view tag, std::string_view message) {
    CivilTime t = utc8_civil(now);
    std::string line = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] {}\n", t.year, t.month, t.day, t.hour,
                                   t.minute, t.second, message);
    auto dir = app_log_dir();
    auto path = dir / day_file_name(tag, t);
    // One append per line, so lines of concurrent writers never interleave.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // A failed write is ignored, and the sweep below still runs.
        if (::write(fd, line.data(), line.size()) < 0) {
        }
        ::close(fd);
    }

    std::uint64_t last = LAST_CLEANUP.load(std::memory_order_relaxed);
    // A zero last time always sweeps. A clock that moved back counts as no time passed, so no
    // sweep runs until now is SWEEP_INTERVAL_SECS past the stored time.
    if (last != 0 && (now > last ? now - last : 0) < SWEEP_INTERVAL_SECS) return;
    LAST_CLEANUP.store(now, std::memory_order_relaxed);
    sweep(dir, now);
}

void sweep(const std::filesystem::path& dir, std::uint64_t now) {
    FolderEntries entries(dir);
    // A folder that cannot be opened is left alone.
    if (!entries.opened()) return;
    sweep_entries(dir, now, [&entries] { return entries.next(); });
}

void sweep_entries(const std::filesystem::path& dir, std::uint64_t now, const EntrySource& next) {
    // Until MAX_AGE_SECS have passed since the epoch the cutoff is 0, and no file's start is below
    // that.
    std::uint64_t cutoff = now > MAX_AGE_SECS ? now - MAX_AGE_SECS : 0;
    while (auto entry = next()) {
        if (!*entry) continue;  // one that cannot be read is skipped, the others still count
        auto start = dated_start(**entry);
        // unlink, not remove: a folder with a matching name is not ours to delete.
        if (start && *start < cutoff) ::unlink((dir / **entry).c_str());
    }
}

}  // namespace corvane_desktop::log_file
