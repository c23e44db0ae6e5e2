// The native menu bar of the main window, built from the menu model.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/host/main_thread.hpp"
#include "corvane_desktop/host/menu.hpp"

namespace corvane_desktop::host {

struct MenuHandlers {
    std::function<void(std::string_view id)> item;         // an application item was chosen
    std::function<void(menu::Standard)> standard;          // a standard item was chosen
};

// Builds the bar with its shortcuts in `accel`; the first item or menu that cannot be made
// ends the build with its error. The handlers must outlive the bar.
std::expected<GtkWidget*, std::string> build_menu_bar(const std::vector<menu::Menu>& menus, GtkAccelGroup* accel,
                                                      const MenuHandlers* handlers);

// Hides the top-level menu titled `title` while its shortcuts keep working. Submenus are
// not searched. Reports on standard error when called off the main thread or when no
// top-level menu has that title; never fails.
void hide_menu_item_keeping_key_equivalent(GtkWidget* menu_bar, const MainThread& main, std::string_view title);

}  // namespace corvane_desktop::host
