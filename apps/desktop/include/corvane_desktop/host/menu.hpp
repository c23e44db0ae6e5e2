// The application's menu bar as data, and what choosing one of its items sends to the front
// end. The window front door builds the native bar from it; the back end does no work of its
// own for any item. On Linux the bar sits at the top of the main window, and the standard
// items that only exist on macOS (Services, Hide, Hide Others, Show All, Bring All to Front)
// are left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/json.hpp"

namespace corvane_desktop::host::menu {

// The platform's predefined items that exist on Linux; their titles and shortcuts are the
// platform's.
enum class Standard { About, Quit, Cut, Copy, Paste, SelectAll, Fullscreen, Minimize };

struct Item {
    enum class Kind { App, Standard, Separator, Submenu };
    Kind kind = Kind::Separator;
    std::string_view id;           // App
    std::string_view label;        // App; the title of a Submenu
    std::string_view accelerator;  // App, Standard: "CmdOrCtrl+," notation; empty: none
    Standard standard{};           // Standard
    std::vector<Item> items;       // Submenu
};

struct Menu {
    std::string_view title;
    std::vector<Item> items;
};

// The top-level menus, left to right.
std::vector<Menu> menu_bar();

// The title of the menu that start-up asks to hide while keeping its shortcuts; it sits
// inside Settings, so the request finds no top-level menu of that title.
inline constexpr std::string_view EDIT_MENU_TITLE = "编辑";

struct MenuEvent {
    std::string name;
    Json payload;
};

// The event an item's id sends; nothing for ids that send none (the standard items among
// them). Ids compare exactly.
std::optional<MenuEvent> menu_event(std::string_view id);

struct Accelerator {
    bool ctrl = false, shift = false, alt = false, super = false;
    std::string key;  // one character, or a key name such as "F11"
};

// Reads the accelerator notation ("CmdOrCtrl+Shift+1"); "CmdOrCtrl" is Control on Linux.
// Nothing when the text names no key or an unknown modifier.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// Diagnostics of the hide routine (standard error).
std::string hide_off_main_thread_line(std::string_view title);
std::string hide_not_found_line(std::string_view title);

}  // namespace corvane_desktop::host::menu
