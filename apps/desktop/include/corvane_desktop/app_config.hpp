// The application's built-in configuration: its identity, where the front end is loaded
// from, the main window as it is created, and the framework operations the front end may
// call. All of it is compiled in; no configuration file is read at run time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_desktop::app_config {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowConfig {
    std::string_view label;
    std::string_view page;   // resolved against the front end's address
    std::string_view title;  // start-up replaces it
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // no maximum
    bool visible = true;                // false: created hidden, shown later
    bool focused = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool decorations = true, transparent = false, always_on_top = false;
    Rgba background;
    bool file_drop = true;
    bool javascript = true;
    bool zoom_hotkeys = false;
    bool developer_tools = false;
};

inline constexpr std::string_view PRODUCT_NAME = "Corvane";
inline constexpr std::string_view VERSION = "0.1.0";
inline constexpr std::string_view IDENTIFIER = "com.corvane.desktop";

// The front end is served by a development server on this machine; the program carries no
// copy of it. Its build output lives beside the sources and is not used here.
inline constexpr std::string_view DEV_URL = "http://localhost:1420/";
inline constexpr std::string_view FRONTEND_DIST = "../dist";

inline constexpr WindowConfig MAIN_WINDOW{
    .label = "main",
    .page = "index.html",
    .title = "Corvane",
    .width = 1360,
    .height = 860,
    .min_width = 1024,
    .min_height = 640,
    .visible = false,
    .background = {0xF7, 0xF8, 0xF9, 0xFF},
};

// What the main window's own page may call besides the application's commands: the
// framework's core default set and the file-dialog plug-in's default set. Anything else
// (window setters, window creation, file-system or process access) is refused.
inline constexpr std::array<std::string_view, 95> GRANTED_OPERATIONS{
    "app.name", "app.version", "app.framework_version", "app.identifier", "app.bundle_type",
    "app.register_listener", "app.remove_listener", "app.supports_multiple_windows",
    "dialog.message", "dialog.open", "dialog.save",
    "event.listen", "event.unlisten", "event.emit", "event.emit_to",
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    "menu.new", "menu.create_default", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
    "menu.remove_at", "menu.items", "menu.get", "menu.popup", "menu.text", "menu.set_text", "menu.is_enabled",
    "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator", "menu.set_icon",
    "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.set_as_help_menu_for_nsapp",
    "menu.set_as_windows_menu_for_nsapp",
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
    "path.basename", "path.is_absolute",
    "resources.close",
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_tooltip", "tray.set_title", "tray.set_visible",
    "tray.set_temp_dir_path", "tray.set_show_menu_on_left_click",
    "webview.get_all_webviews", "webview.webview_position", "webview.webview_size",
    "webview.internal_toggle_devtools",
    "window.get_all_windows", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.is_fullscreen", "window.is_minimized",
    "window.is_maximized", "window.is_focused", "window.is_decorated", "window.is_resizable",
    "window.is_maximizable", "window.is_minimizable", "window.is_closable", "window.is_visible",
    "window.is_enabled", "window.is_always_on_top", "window.title", "window.current_monitor",
    "window.primary_monitor", "window.monitor_from_point", "window.available_monitors",
    "window.cursor_position", "window.theme", "window.activity_name", "window.scene_identifier",
    "window.internal_toggle_maximize",
};

bool is_granted(std::string_view operation);

// The configuration as the window front door takes it.
struct AppConfig {
    std::string_view product_name = PRODUCT_NAME;
    std::string_view version = VERSION;
    std::string_view identifier = IDENTIFIER;
    WindowConfig main_window = MAIN_WINDOW;
    std::string url;  // the main window's page
};

// `page_url`: where the main window's page is loaded from; empty means its page on the
// development server.
AppConfig build(std::string page_url = {});

// `page` resolved against `base` (a folder address ending in '/' or a page address).
std::string resolve_page(std::string_view base, std::string_view page);

}  // namespace corvane_desktop::app_config
