/*
 * Helpers for the main window's setup: whether a position and size overlap any monitor, the title,
 * a background colour chosen from preference pairs, the ready log line, and a fallback that shows
 * a window still hidden.
 */
#include "corvane_desktop/host/window_setup.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_desktop/shell_texts.hpp"

namespace corvane_desktop::host {

bool on_any_screen(std::optional<Position> position, std::optional<Size> size,
                   const std::optional<std::vector<ScreenRect>>& monitors) {
    // Any absent input counts as not on a screen.
    if (!position || !size || !monitors) return false;
    // Wide arithmetic: a huge size or far-off position must not wrap into an overlap.
    const std::int64_t x = position->x, y = position->y;
    const std::int64_t w = size->width, h = size->height;
    for (const auto& m : *monitors) {
        const std::int64_t mx = m.position.x, my = m.position.y;
        // Strict comparisons mean a rectangle that only touches a monitor's edge does not count:
        // with a monitor at (0, 0) of 1920x1080, a window at x = 1920 fails 1920 > 1920.
        if (mx + std::int64_t{m.size.width} > x && my + std::int64_t{m.size.height} > y && x + w > mx && y + h > my)
            return true;
    }
    return false;
}

std::string window_title() { return fmt::format("{}{}", WINDOW_TITLE_PREFIX, BUILD_TAG); }

app_config::Rgba background_colour(const std::optional<std::vector<std::pair<std::string, std::string>>>& prefs) {
    std::optional<std::string> theme, style;
    if (prefs) {
        // The first pair with each key wins; later duplicates are ignored.
        for (const auto& [key, value] : *prefs) {
            if (!theme && key == "theme") theme = value;
            if (!style && key == "uiStyle") style = value;
        }
    }
    // Any theme other than "dark", or none, gives the light colour; an unknown or absent style
    // falls through to the grey pair.
    const bool dark = theme && *theme == "dark";
    if (style && *style == "modern") return dark ? app_config::Rgba{0x0D, 0x11, 0x14} : app_config::Rgba{0xF7, 0xF8, 0xF9};
    if (style && *style == "workbench") return dark ? app_config::Rgba{26, 24, 21} : app_config::Rgba{0xDE, 0xDA, 0xD0};
    return dark ? app_config::Rgba{0x2B, 0x2B, 0x30} : app_config::Rgba{0xE8, 0xE8, 0xE8};
}

std::string window_ready_line(std::optional<Position> position, std::optional<Size> size) {
    std::string pos = position ? fmt::format("({}, {})", position->x, position->y) : "(unknown)";
    std::string dims = size ? fmt::format("{}x{}", size->width, size->height) : "(unknown)";
    return fmt::format(fmt::runtime(WINDOW_READY), pos, dims);
}

bool show_if_still_hidden(MainWindow* window) {
    if (!window) return false;
    auto visible = window->is_visible();
    // An unknown visibility is left alone; only a window known to be hidden is shown and focused,
    // and only then is true returned.
    if (!visible || *visible) return false;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(WINDOW_FALLBACK_SHOW.size()), WINDOW_FALLBACK_SHOW.data());
    std::fflush(stderr);
    window->show();
    window->set_focus();
    return true;
}

}  // namespace corvane_desktop::host
