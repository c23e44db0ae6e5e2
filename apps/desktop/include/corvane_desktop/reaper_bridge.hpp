// The application's half of the REAPER bridge. The two halves meet only in files: the
// receiver script and the start-up hook in REAPER's resource folder, the queue of request
// files and the project record in the data folder.
//
// On Linux REAPER keeps its resource folder in `$XDG_CONFIG_HOME/REAPER` (default
// ~/.config/REAPER); an unset, empty or relative XDG_CONFIG_HOME is ignored. Nothing in it is
// ever created when REAPER is absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/json.hpp"

namespace corvane_desktop::reaper_bridge {

// How far the installation has come: {"installed", "script_ready", "startup_hooked",
// "resource_dir"}.
struct ReaperStatusDto {
    bool installed = false;
    bool script_ready = false;
    bool startup_hooked = false;
    std::string resource_dir;
};
void to_json(Json& j, const ReaperStatusDto& s);

// The open project's media folder as the receiver last reported it: {"dir", "saved"}.
struct ReaperProjDirDto {
    std::string dir;
    bool saved = true;
};
void to_json(Json& j, const ReaperProjDirDto& d);

// The receiver script, compiled in, written out byte for byte.
std::string_view receiver_script();

// REAPER's resource folder; none when HOME is not set.
std::optional<std::filesystem::path> resource_dir();

// The bytes as the inside of a double-quoted Lua string that denotes exactly them:
// backslash, double quote, control bytes and bytes outside well-formed UTF-8 are escaped, so
// no home folder can end the string early or break REAPER's start-up script.
std::string lua_string_body(std::string_view bytes);

// The three lines appended to REAPER's start-up script to load the receiver at `script`.
std::string hook_text(const std::filesystem::path& script);

ReaperStatusDto status();

// Writes the receiver script and hooks it into the start-up script (backing up one that
// lacks the hook); the answer tells the user to restart REAPER.
std::expected<std::string, std::string> install();

// Hands each drop its millisecond value: the clock's, but always above every value handed
// out before, so two drops in one millisecond never share request names.
class RequestStamps {
public:
    explicit RequestStamps(std::function<std::int64_t()> now_ms);
    std::int64_t next();

private:
    std::function<std::int64_t()> now_ms_;
    std::mutex mu_;
    std::int64_t last_ = -1;
};

// The process's stamps, on the system clock (0 before the epoch).
RequestStamps& process_stamps();

// Queues one request per path in `queue_dir` (created when missing), all named with one
// millisecond value whose names are free there. Each request is written under a hidden
// temporary name and renamed into place, so the receiver never reads half of one;
// `before_rename` (tests) sees each complete temporary file. Answers the number written.
std::expected<std::size_t, std::string> drop(const std::filesystem::path& queue_dir,
                                             const std::vector<std::string>& paths, std::uint8_t mode,
                                             RequestStamps& stamps,
                                             const std::function<void(const std::filesystem::path&)>& before_rename = {});

// The project record at `record` as the receiver wrote it.
std::expected<ReaperProjDirDto, std::string> project_dir(const std::filesystem::path& record);

}  // namespace corvane_desktop::reaper_bridge
