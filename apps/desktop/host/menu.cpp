/*
 * Describes the application menu bar as data and maps menu item ids to front-end events.
 * Preference items all become one open-prefs event carrying the page name. A fixed set of ids
 * become events named after themselves, and any other id yields no event. Accelerator texts are
 * parsed into modifier flags and a key, and the two lines reported when hiding a menu fails are
 * formatted here.
 */
#include "corvane_desktop/host/menu.hpp"

#include <array>

#include <fmt/format.h>

#include "corvane_desktop/shell_texts.hpp"

namespace corvane_desktop::host::menu {

namespace {

Item app(std::string_view id, std::string_view label, std::string_view accelerator = {}) {
    return Item{Item::Kind::App, id, label, accelerator, {}, {}};
}
Item standard(Standard s) { return Item{Item::Kind::Standard, {}, {}, {}, s, {}}; }
Item separator() { return Item{}; }

constexpr std::string_view PREFS_PREFIX = "prefs-";
constexpr std::string_view OPEN_PREFS = "open-prefs";
// Ids whose event is the id itself, with a null payload.
constexpr std::array<std::string_view, 6> PLAIN_EVENTS{
    "menu-import-audio",   "menu-import-library", "menu-export-library",
    "menu-module-catalog", "menu-module-ucs",     "menu-toggle-mark",
};

}  // namespace

std::vector<Menu> menu_bar() {
    // The edit submenu holds only standard actions and closes the settings menu.
    Item edit{Item::Kind::Submenu, {}, EDIT_MENU_TITLE, {}, {},
              {standard(Standard::Cut), standard(Standard::Copy), standard(Standard::Paste),
               standard(Standard::SelectAll)}};
    return {
        {"Corvane",
         {standard(Standard::About), separator(), app(OPEN_PREFS, "偏好设置…", "CmdOrCtrl+,"), separator(),
          standard(Standard::Quit)}},
        {"文件",
         {app("menu-import-audio", "导入素材…"), separator(), app("menu-import-library", "导入索引包…"),
          app("menu-export-library", "导出索引包…")}},
        {"设置",
         {app("prefs-general", "通用"), app("prefs-appearance", "外观"), app("prefs-translation", "翻译"),
          app("prefs-maintenance", "索引维护"), app("prefs-audio", "音频设备"), separator(), std::move(edit)}},
        {"显示",
         {app("menu-module-catalog", "素材库", "CmdOrCtrl+1"), app("menu-module-ucs", "UCS", "CmdOrCtrl+2"),
          app("menu-toggle-mark", "标记抽屉", "CmdOrCtrl+3"), separator(), standard(Standard::Fullscreen)}},
        {"窗口", {standard(Standard::Minimize)}},
    };
}

std::optional<MenuEvent> menu_event(std::string_view id) {
    // For example, prefs-audio gives open-prefs with the payload "audio". The prefix check comes
    // first, so any prefs- id passes, whether it is listed in the bar or not.
    if (id.starts_with(PREFS_PREFIX)) return MenuEvent{std::string(OPEN_PREFS), Json(id.substr(PREFS_PREFIX.size()))};
    // The plain open-prefs item, from the app menu, opens the general page.
    if (id == OPEN_PREFS) return MenuEvent{std::string(OPEN_PREFS), Json("general")};
    for (auto plain : PLAIN_EVENTS)
        if (id == plain) return MenuEvent{std::string(id), Json(nullptr)};
    return std::nullopt;
}

// Modifiers come before the key, separated by '+'. An unknown modifier or a missing key gives
// nothing. For example, CmdOrCtrl++ splits at index 9, sets ctrl and leaves "+" as the key, while
// Shift+ empties the text after its modifier and gives nothing.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator acc;
    while (!text.empty()) {
        // The key itself may be '+', so only a '+' that is not the last character separates.
        auto plus = text.size() > 1 ? text.find('+', 1) : std::string_view::npos;
        std::string_view part = text.substr(0, plus);
        if (plus == std::string_view::npos) {
            acc.key = std::string(part);
            return acc;
        }
        text.remove_prefix(plus + 1);
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") acc.ctrl = true;
        else if (part == "Shift") acc.shift = true;
        else if (part == "Alt" || part == "Option") acc.alt = true;
        else if (part == "Super" || part == "Cmd" || part == "Command" || part == "Meta") acc.super = true;
        else return std::nullopt;
    }
    return std::nullopt;
}

std::string hide_off_main_thread_line(std::string_view title) {
    return fmt::format(fmt::runtime(MENU_HIDE_OFF_MAIN), title);
}

std::string hide_not_found_line(std::string_view title) {
    return fmt::format(fmt::runtime(MENU_HIDE_NOT_FOUND), title);
}

}  // namespace corvane_desktop::host::menu
