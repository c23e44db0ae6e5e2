/*
 * Turns the menu model into a GTK menu bar and routes item activation back to the caller's
 * handlers. fill walks the item tree recursively, making one menu item per entry, registering
 * shortcuts in the shared accel group and attaching a heap ItemData that is freed with its signal
 * connection. Standard items take their labels and shortcuts from a fixed table, not from the
 * model. The first error destroys the widget not yet appended and travels up to build_menu_bar,
 * which drops the whole bar. A separate step hides a top-level menu while letting its shortcuts
 * still fire.
 */
#include "gtk_menu.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace corvane_desktop::host {

namespace {

using menu::Item;
using menu::Standard;

// The platform's titles and shortcuts of the standard items.
struct StandardItem {
    Standard which;
    std::string_view label;
    std::string_view accelerator;
};
// An empty shortcut here means the item has none, and add_accelerator then registers nothing.
constexpr StandardItem STANDARD_ITEMS[] = {
    {Standard::About, "关于 Corvane", ""},   {Standard::Quit, "退出", "Ctrl+Q"},
    {Standard::Cut, "剪切", "Ctrl+X"},       {Standard::Copy, "复制", "Ctrl+C"},
    {Standard::Paste, "粘贴", "Ctrl+V"},     {Standard::SelectAll, "全选", "Ctrl+A"},
    {Standard::Fullscreen, "全屏", "F11"},   {Standard::Minimize, "最小化", ""},
};

// Linear search; a value missing from the table falls back to the first entry.
const StandardItem& standard_of(Standard s) {
    for (const auto& item : STANDARD_ITEMS)
        if (item.which == s) return item;
    return STANDARD_ITEMS[0];
}

std::expected<void, std::string> add_accelerator(GtkWidget* item, GtkAccelGroup* accel, std::string_view text) {
    if (text.empty()) return {};
    auto parsed = menu::parse_accelerator(text);
    guint key = 0;
    if (parsed) {
        // A one-byte key is taken as a character and mapped by its code; longer keys are looked up
        // as key names. Ctrl+Q gives the keyval of Q, while F11 is found by the name F11.
        gunichar c = parsed->key.size() == 1 ? static_cast<unsigned char>(parsed->key[0]) : 0;
        key = c ? gdk_unicode_to_keyval(c) : gdk_keyval_from_name(parsed->key.c_str());
    }
    // A failed parse, or a key GDK does not know (0 or VoidSymbol), is an error naming the text.
    if (!parsed || key == 0 || key == GDK_KEY_VoidSymbol) return std::unexpected(fmt::format("invalid accelerator {}", text));
    int mods = (parsed->ctrl ? GDK_CONTROL_MASK : 0) | (parsed->shift ? GDK_SHIFT_MASK : 0) |
               (parsed->alt ? GDK_MOD1_MASK : 0) | (parsed->super ? GDK_SUPER_MASK : 0);
    // The keyval is lowered so Ctrl+Q registers as q with Control; Shift comes only from the mask.
    // GTK_ACCEL_VISIBLE shows the shortcut beside the label.
    gtk_widget_add_accelerator(item, "activate", accel, gdk_keyval_to_lower(key), static_cast<GdkModifierType>(mods),
                               GTK_ACCEL_VISIBLE);
    return {};
}

// Context of one item's activate handler: is_standard picks between standard and id, and handlers
// is borrowed, not owned.
struct ItemData {
    const MenuHandlers* handlers;
    std::string id;
    Standard standard;
    bool is_standard;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    if (d->is_standard) {
        if (d->handlers->standard) d->handlers->standard(d->standard);
    } else if (d->handlers->item) {
        d->handlers->item(d->id);
    }
}

void attach(GtkWidget* item, ItemData* data) {
    // The destroy notify frees the ItemData when the connection goes, which happens when the item
    // is destroyed.
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), data,
                          [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags{});
}

std::expected<void, std::string> fill(GtkWidget* shell, const std::vector<Item>& items, GtkAccelGroup* accel,
                                      const MenuHandlers* handlers) {
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
            case Item::Kind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case Item::Kind::App: {
                widget = gtk_menu_item_new_with_label(std::string(item.label).c_str());
                attach(widget, new ItemData{handlers, std::string(item.id), {}, false});
                if (auto r = add_accelerator(widget, accel, item.accelerator); !r) {
                    // The widget is still floating and not yet appended; sinking then unreffing
                    // destroys it along with its ItemData.
                    g_object_ref_sink(widget);
                    g_object_unref(widget);
                    return r;
                }
                break;
            }
            case Item::Kind::Standard: {
                const auto& standard_item = standard_of(item.standard);
                widget = gtk_menu_item_new_with_label(std::string(standard_item.label).c_str());
                attach(widget, new ItemData{handlers, {}, item.standard, true});
                if (auto r = add_accelerator(widget, accel, standard_item.accelerator); !r) {
                    g_object_ref_sink(widget);
                    g_object_unref(widget);
                    return r;
                }
                break;
            }
            case Item::Kind::Submenu: {
                widget = gtk_menu_item_new_with_label(std::string(item.label).c_str());
                GtkWidget* sub = gtk_menu_new();
                gtk_menu_set_accel_group(GTK_MENU(sub), accel);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
                // On failure the submenu, attached to widget, is destroyed with it; items already
                // appended to shell go when the caller drops the bar.
                if (auto r = fill(sub, item.items, accel, handlers); !r) {
                    g_object_ref_sink(widget);
                    g_object_unref(widget);
                    return r;
                }
                break;
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return {};
}

// Lets a shortcut fire whenever the item is sensitive, visible or not.
gboolean allow_accel_while_hidden(GtkWidget* widget, guint, gpointer) { return gtk_widget_is_sensitive(widget); }

}  // namespace

std::expected<GtkWidget*, std::string> build_menu_bar(const std::vector<menu::Menu>& menus, GtkAccelGroup* accel,
                                                      const MenuHandlers* handlers) {
    GtkWidget* bar = gtk_menu_bar_new();
    // Sinks the floating reference so the bar is owned here, and one unref on error destroys it
    // with everything filled so far.
    g_object_ref_sink(bar);
    for (const auto& m : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(std::string(m.title).c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        if (auto r = fill(sub, m.items, accel, handlers); !r) {
            g_object_unref(bar);
            return std::unexpected(r.error());
        }
    }
    gtk_widget_show_all(bar);
    return bar;  // the caller owns the reference taken above
}

void hide_menu_item_keeping_key_equivalent(GtkWidget* menu_bar, const MainThread& main, std::string_view title) {
    // Off the main thread nothing is touched; a line goes to standard error instead.
    if (!main.is_current()) {
        std::fprintf(stderr, "%s\n", menu::hide_off_main_thread_line(title).c_str());
        return;
    }
    if (!menu_bar) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_bar));
    bool found = false;
    // Stops at the first match; only the bar's direct children are compared.
    for (GList* l = children; l && !found; l = l->next) {
        auto* item = GTK_MENU_ITEM(l->data);
        const char* label = gtk_menu_item_get_label(item);
        if (label && title == label) {
            gtk_widget_hide(GTK_WIDGET(item));
            // A hidden item refuses its shortcuts by default; the items of its menu ask it.
            g_signal_connect(item, "can-activate-accel", G_CALLBACK(allow_accel_while_hidden), nullptr);
            found = true;
        }
    }
    g_list_free(children);
    if (!found) std::fprintf(stderr, "%s\n", menu::hide_not_found_line(title).c_str());
}

}  // namespace corvane_desktop::host
