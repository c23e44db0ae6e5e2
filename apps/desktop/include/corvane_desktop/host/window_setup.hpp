// The decisions of the main window's start-up that need no window system: whether the window
// lies on a screen, its title, its background colour from the theme preferences, and the
// line that reports it ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/app_config.hpp"

namespace corvane_desktop::host {

// Physical pixels.
struct Position {
    std::int32_t x = 0, y = 0;
};
struct Size {
    std::uint32_t width = 0, height = 0;
};
struct ScreenRect {
    Position position;
    Size size;
};

// The front end normally shows the window itself once its first frame is ready; after this
// delay start-up shows it anyway.
inline constexpr std::chrono::seconds SHOW_FALLBACK_DELAY{3};
// The configuration is built on a thread of its own with this stack.
inline constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// True when both the window's position and size are known, the monitors could be read and
// one of them overlaps the window by at least one pixel (a shared edge is no overlap).
bool on_any_screen(std::optional<Position> position, std::optional<Size> size,
                   const std::optional<std::vector<ScreenRect>>& monitors);

// "Corvane 0.1.0 · " and the build tag.
std::string window_title();

// The window's colour for the stored "theme" and "uiStyle" preferences (the first entry of
// each key counts); an unreadable preference table is passed as nothing.
app_config::Rgba background_colour(const std::optional<std::vector<std::pair<std::string, std::string>>>& prefs);

// The standard-output line written once the hidden window is set up.
std::string window_ready_line(std::optional<Position> position, std::optional<Size> size);

class MainWindow;
// The show fallback once its delay has passed (main thread): a window that exists and says
// it is hidden is shown and focused, with the fallback line on standard error; a visible
// window, or one whose visibility cannot be read, is left alone. True when it acted.
bool show_if_still_hidden(MainWindow* window);

}  // namespace corvane_desktop::host
