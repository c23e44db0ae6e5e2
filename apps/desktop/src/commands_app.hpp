// Command functions of the application shell.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop::commands {

// to_json writes these fields under the keys productVersion, buildTag, edition, hasVideo and
// unnumbered. get_version_info fills them from build constants.
struct VersionInfo {
    std::string product_version;
    std::string build_tag;
    std::string edition;
    bool has_video = false;
    bool unnumbered = false;
};
void to_json(Json& j, const VersionInfo& v);

void show_main_window(const CommandContext& ctx);
std::string get_build_tag(const CommandContext& ctx);
VersionInfo get_version_info(const CommandContext& ctx);
std::vector<std::pair<std::string, std::string>> get_prefs(const CommandContext& ctx);
std::expected<void, std::string> set_pref(const CommandContext& ctx, std::string key, std::string value);
// Forwards to the library-level take_crash_marker of the same name and answers its result
// unchanged.
bool take_crash_marker(const CommandContext& ctx);

}  // namespace corvane_desktop::commands
