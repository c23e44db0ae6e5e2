/*
 * Installs a receiver script into the host application's resource folder and hooks it into the
 * start-up script. It also reports that install's state, queues drop requests as files for the
 * receiver, and reads the media folder the receiver records. Install writes the embedded script,
 * then appends a hook line that holds the script path as an escaped Lua string. If the start-up
 * script already exists, it is copied to a timestamped backup first. A drop takes one stamp per
 * batch from RequestStamps, writes each request to a temp file and renames it into place without
 * replacing anything.
 */
#include "corvane_desktop/reaper_bridge.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane_desktop/atomic_file.hpp"
#include "corvane_desktop/fill_text.hpp"
#include "corvane_desktop/reaper_texts.hpp"
#include "quarn_core/fd_io.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/white_space.hpp"

namespace corvane_desktop::reaper_bridge {

namespace embedded {
extern const std::string_view corvane_receiver;
}

namespace fs = std::filesystem;
namespace texts = reaper_texts;

namespace {

std::string os_text(const std::error_code& ec) { return quarn_core::io_error_text(ec); }

struct Files {
    fs::path resource;
    fs::path script;
    fs::path startup;
};

// The script lives under SCRIPT_DIR inside the resource folder; the start-up file sits directly in
// it.
Files files_in(const fs::path& resource) {
    return {resource, resource / texts::SCRIPT_DIR / texts::SCRIPT_NAME, resource / texts::STARTUP};
}

// Creates (or truncates) the file and writes all of it.
std::error_code write_whole(const fs::path& path, std::string_view bytes, int extra_flags = O_TRUNC) {
    // The 0666 mode is reduced by the process umask. When O_EXCL is passed instead of the default
    // O_TRUNC, the open fails if the file already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0666);
    if (fd < 0) return quarn_core::fd_io::last_error();
    auto written = quarn_core::fd_io::write_all(fd, bytes.data(), bytes.size());
    std::error_code ec = written ? std::error_code{} : written.error();
    // A close failure is reported only when the write succeeded, so the first error is the one
    // returned.
    if (::close(fd) != 0 && !ec) ec = quarn_core::fd_io::last_error();
    return ec;
}

// The start-up script's bytes; none when it cannot be read. Its text need not be UTF-8:
// the hook is looked for, and appended, on bytes.
std::optional<std::string> read_startup(const fs::path& startup) {
    auto bytes = atomic_file::read(startup);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The start-up counts as hooked if the script's file name appears anywhere in its bytes; a missing
// or unreadable start-up counts as not hooked.
bool hooked(const std::optional<std::string>& startup) {
    return startup && startup->find(texts::SCRIPT_NAME) != std::string::npos;
}

std::int64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch gives 0 rather than a negative stamp.
    return ms < 0 ? 0 : ms;
}

std::int64_t system_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : s;
}

// A stamp is free only if, for every index from 0 to count-1, neither the final name nor the temp
// name exists. A name whose status cannot be read counts as free, since exists() is false for an
// unknown status.
bool names_free(const fs::path& queue, std::int64_t ms, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::error_code a, b;
        if (fs::exists(fs::symlink_status(queue / fill_text(texts::REQUEST_NAME, ms, i), a)) ||
            fs::exists(fs::symlink_status(queue / fill_text(texts::REQUEST_TEMP_NAME, ms, i), b)))
            return false;
    }
    return true;
}

}  // namespace

void to_json(Json& j, const ReaperStatusDto& s) {
    j = Json::object();
    j["installed"] = s.installed;
    j["script_ready"] = s.script_ready;
    j["startup_hooked"] = s.startup_hooked;
    j["resource_dir"] = s.resource_dir;
}

void to_json(Json& j, const ReaperProjDirDto& d) {
    j = Json::object();
    j["dir"] = d.dir;
    j["saved"] = d.saved;
}

std::string_view receiver_script() { return embedded::corvane_receiver; }

// CONFIG_VAR is used only when it holds an absolute path (it starts with '/'); otherwise the
// folder is CONFIG_DEFAULT under HOME. HOME must be set in both cases.
std::optional<fs::path> resource_dir() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    const std::string var(texts::CONFIG_VAR);
    if (const char* config = std::getenv(var.c_str()); config && *config == '/')
        return fs::path(config) / texts::RESOURCE_NAME;
    return fs::path(home) / texts::CONFIG_DEFAULT / texts::RESOURCE_NAME;
}

// Escapes bytes for the inside of a double-quoted Lua string. Backslash and quote gain a
// backslash; control bytes and 0x7f become three-digit decimal escapes, so a tab becomes \009.
// Other ASCII bytes pass through unchanged.
std::string lua_string_body(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[pos]);
        if (b == '\\' || b == '"') {
            out += '\\';
            out += static_cast<char>(b);
            ++pos;
        } else if (b < 0x20 || b == 0x7f) {
            // Three digits always, so a digit after the escape cannot join it.
            out += fmt::format("\\{:03d}", b);
            ++pos;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++pos;
        } else {
            // utf8::next moves next past the sequence at pos; a well-formed sequence is copied
            // whole. For a stray byte 0xFF, only that byte is written, as \255, and scanning
            // resumes where next stopped.
            std::size_t next = pos;
            const char32_t c = quarn_core::utf8::next(bytes, next);
            const std::string_view seq = bytes.substr(pos, next - pos);
            // A byte that is no part of a well-formed sequence keeps its value (the path must
            // name the very file) while the script stays UTF-8.
            if (c == U'\uFFFD' && seq != "\xEF\xBF\xBD") out += fmt::format("\\{:03d}", b);
            else out += seq;
            pos = next;
        }
    }
    return out;
}

// The hook receives the script's native path bytes, escaped, so the start-up script names exactly
// that file.
std::string hook_text(const fs::path& script) { return fill_text(texts::HOOK, lua_string_body(script.native())); }

// With no HOME, all flags stay at their defaults. Each check stands alone, and an error in a
// directory check reads as false.
ReaperStatusDto status() {
    ReaperStatusDto s;
    const auto resource = resource_dir();
    if (!resource) return s;
    const Files f = files_in(*resource);
    std::error_code ec;
    s.startup_hooked = hooked(read_startup(f.startup));
    s.installed = fs::is_directory(f.resource, ec);
    s.script_ready = fs::is_regular_file(f.script, ec);
    s.resource_dir = quarn_core::utf8::sanitize(f.resource.native());
    return s;
}

// Steps in order: the resource folder must exist, the script folder is created, and the script is
// written. Then one of three things happens: an existing hook returns UPDATED, a missing start-up
// is created holding only the hook, or an existing start-up is backed up and the hook is appended.
std::expected<std::string, std::string> install() {
    const auto resource = resource_dir();
    if (!resource) return std::unexpected(std::string(texts::NO_HOME));
    const Files f = files_in(*resource);
    std::error_code ec;
    if (!fs::is_directory(f.resource, ec)) return std::unexpected(std::string(texts::NO_REAPER));

    fs::create_directories(f.script.parent_path(), ec);
    if (ec) return std::unexpected(fill_text(texts::SCRIPT_DIR_FAILED, os_text(ec)));
    if (auto err = write_whole(f.script, receiver_script()))
        return std::unexpected(fill_text(texts::SCRIPT_WRITE_FAILED, os_text(err)));

    const std::string hook = hook_text(f.script);
    const std::optional<std::string> old = read_startup(f.startup);
    // The script was rewritten above even when the hook is already present, so running install
    // again refreshes the script.
    if (hooked(old)) return std::string(texts::UPDATED);

    if (!fs::exists(f.startup, ec)) {
        if (auto err = write_whole(f.startup, hook)) return std::unexpected(fill_text(texts::STARTUP_WRITE_FAILED, os_text(err)));
        return std::string(texts::INSTALLED);
    }

    // The backup is named by seconds since the epoch; a second install within the same second
    // overwrites that backup.
    const std::string backup_name = fill_text(texts::BACKUP_NAME, system_now_secs());
    fs::copy_file(f.startup, f.startup.parent_path() / backup_name, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fill_text(texts::BACKUP_FAILED, os_text(ec)));
    std::string content = old.value_or(std::string());
    // Adds a newline when needed so the hook always starts on its own line.
    if (content.empty() || content.back() != '\n') content += '\n';
    content += hook;
    if (auto err = write_whole(f.startup, content)) return std::unexpected(fill_text(texts::STARTUP_WRITE_FAILED, os_text(err)));
    return fill_text(texts::INSTALLED_WITH_BACKUP, backup_name);
}

RequestStamps::RequestStamps(std::function<std::int64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

// Returns the clock value if it is past the last stamp, else last+1, so stamps strictly increase
// even when the clock stalls or steps back. Clock readings 100, 100, 99 give stamps 100, 101, 102.
std::int64_t RequestStamps::next() {
    const std::int64_t now = now_ms_();
    std::lock_guard lock(mu_);
    last_ = now > last_ ? now : last_ + 1;
    return last_;
}

// One stamp sequence per process, driven by wall-clock milliseconds.
RequestStamps& process_stamps() {
    static RequestStamps stamps(system_now_ms);
    return stamps;
}

// Each path becomes one request file, named by the batch's stamp and the path's index. On success
// the result is the number of paths.
std::expected<std::size_t, std::string> drop(const fs::path& queue_dir, const std::vector<std::string>& paths,
                                             std::uint8_t mode, RequestStamps& stamps,
                                             const std::function<void(const fs::path&)>& before_rename) {
    if (paths.empty()) return std::unexpected(std::string(texts::NOTHING_TO_DROP));
    std::error_code ec;
    fs::create_directories(queue_dir, ec);
    if (ec) return std::unexpected(fill_text(texts::QUEUE_DIR_FAILED, os_text(ec)));

    // Stamps are drawn until the whole batch fits. A batch of 3 at stamp 500 needs indices 0, 1
    // and 2 free for both names.
    std::int64_t ms = stamps.next();
    while (!names_free(queue_dir, ms, paths.size())) ms = stamps.next();

    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path temp = queue_dir / fill_text(texts::REQUEST_TEMP_NAME, ms, i);
        const fs::path final_name = queue_dir / fill_text(texts::REQUEST_NAME, ms, i);
        // O_EXCL makes the write fail rather than reuse an existing temp file. The mode is cast to
        // unsigned so it is written as a number, not as a character.
        std::error_code err = write_whole(temp, fill_text(texts::REQUEST_BODY, static_cast<unsigned>(mode), paths[i]), O_EXCL);
        if (!err) {
            // before_rename runs after the temp file is complete and before it becomes visible
            // under its final name.
            if (before_rename) before_rename(temp);
            // Never over a request that appeared meanwhile (another program's drop).
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE) != 0)
                err = quarn_core::fd_io::last_error();
        }
        // On failure the temp file is removed. Requests already renamed earlier in this batch stay
        // queued.
        if (err) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return std::unexpected(fill_text(texts::REQUEST_WRITE_FAILED, os_text(err)));
        }
    }
    return paths.size();
}

// Reads up to three lines, split on '\n', dropping a '\r' that comes before a newline. The first
// line, trimmed, must be an existing folder. The third line marks the project unsaved only when it
// equals UNSAVED; a missing third line counts as saved.
std::expected<ReaperProjDirDto, std::string> project_dir(const fs::path& record) {
    auto bytes = atomic_file::read(record);
    if (!bytes || !quarn_core::utf8::is_valid(*bytes)) return std::unexpected(std::string(texts::NO_RECORD));

    std::vector<std::string_view> lines;
    std::string_view rest(*bytes);
    while (!rest.empty() && lines.size() < 3) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    namespace ws = quarn_core::white_space;
    const std::string dir(lines.empty() ? std::string_view() : ws::trim(lines[0]));
    const std::string_view state = lines.size() < 3 ? std::string_view() : ws::trim(lines[2]);
    if (dir.empty()) return std::unexpected(std::string(texts::NO_MEDIA_DIR));
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::unexpected(fill_text(texts::MEDIA_DIR_MISSING, dir));
    return ReaperProjDirDto{dir, state != texts::UNSAVED};
}

}  // namespace corvane_desktop::reaper_bridge
