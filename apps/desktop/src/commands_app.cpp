/*
 * Thin command handlers for the application shell: each one takes the CommandContext, reads from
 * ctx.app or ctx.state.repo, and hands the front end a plain value or a string error. Version data
 * is built from the compile-time PRODUCT_VERSION, BUILD_TAG and EDITION constants.
 */
#include "commands_app.hpp"

#include <algorithm>

#include "corvane_desktop/panic.hpp"

namespace corvane_desktop::commands {

namespace {

// An empty string also counts as blank, because all_of over no characters is true. The range
// '\t'..'\r' covers tab, newline, vertical tab, form feed and carriage return.
bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

void to_json(Json& j, const VersionInfo& v) {
    j = Json{{"productVersion", v.product_version},
             {"buildTag", v.build_tag},
             {"edition", v.edition},
             {"hasVideo", v.has_video},
             {"unnumbered", v.unnumbered}};
}

void show_main_window(const CommandContext& ctx) {
    if (auto* window = ctx.app.main_window()) {
        window->show();
        window->set_focus();
    }
}

std::string get_build_tag(const CommandContext&) { return std::string(BUILD_TAG); }

VersionInfo get_version_info(const CommandContext&) {
    // has_video is always false here. unnumbered is true when BUILD_TAG is empty or only white
    // space; for example, " " gives true.
    return VersionInfo{std::string(PRODUCT_VERSION), std::string(BUILD_TAG), std::string(EDITION), false,
                       is_blank(BUILD_TAG)};
}

std::vector<std::pair<std::string, std::string>> get_prefs(const CommandContext& ctx) {
    // The front end treats an unreadable table as one without settings.
    return ctx.state.repo->prefs_all().value_or(std::vector<std::pair<std::string, std::string>>{});
}

std::expected<void, std::string> set_pref(const CommandContext& ctx, std::string key, std::string value) {
    auto r = ctx.state.repo->set_pref(key, value);
    if (!r) return std::unexpected(r.error().display());
    return {};
}

bool take_crash_marker(const CommandContext&) { return corvane_desktop::take_crash_marker(); }

}  // namespace corvane_desktop::commands
