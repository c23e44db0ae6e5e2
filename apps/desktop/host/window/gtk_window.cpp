// The window front door: one GTK window holding the menu bar and a WebKitGTK webview that
// shows the web front end, with the GTK main loop as the main thread. The entry of the
// window module (window_module.hpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "corvane_desktop/app_config.hpp"
#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/host/menu.hpp"
#include "corvane_desktop/host/quit_signals.hpp"
#include "corvane_desktop/host/window_module.hpp"
#include "corvane_desktop/host/window_setup.hpp"
#include "corvane_desktop/marks_startup.hpp"
#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "corvane_desktop/thread.hpp"
#include "commands_translate.hpp"
#include "corvane_desktop/volume_watcher.hpp"
#include "gtk_bridge.hpp"
#include "gtk_file_drop.hpp"
#include "gtk_handoff.hpp"
#include "gtk_main_thread.hpp"
#include "gtk_menu.hpp"
#include "gtk_open_panel.hpp"

namespace corvane_desktop::host {

namespace assets {
extern const std::string_view icon_32;
extern const std::string_view icon_128;
}  // namespace assets

namespace {

void say(std::FILE* to, const std::string& line) {
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
}

GdkPixbuf* pixbuf_from_png(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        out = gdk_pixbuf_loader_get_pixbuf(loader);
        if (out) g_object_ref(out);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

// The main window as commands and the start-up fallback see it. Main thread only; calls
// from elsewhere are handed to it.
class GtkMainWindow final : public MainWindow {
public:
    GtkMainWindow(GtkWidget* window, GtkWidget* view, std::shared_ptr<MainThread> main)
        : window_(window), drag_(view), main_(std::move(main)) {}

    void show() override {
        on_main([](GtkWidget* w) { gtk_widget_show(w); });
    }
    void set_focus() override {
        on_main([](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
    }
    std::optional<bool> is_visible() const override {
        if (!main_->is_current() || !window_) return std::nullopt;
        return gtk_widget_get_visible(window_) != FALSE;
    }
    std::optional<std::vector<std::string>> run_open_panel(const OpenPanelSpec& spec) override {
        if (!main_->is_current()) return std::nullopt;
        return run_gtk_open_panel(window_ ? GTK_WINDOW(window_) : nullptr, spec);
    }
    quarn_drop::drag::DragSource* drag_source() override { return &drag_; }
    bool write_clipboard_files(const std::vector<std::filesystem::path>& files) override {
        if (!main_->is_current() || !window_) return false;
        return host::write_clipboard_files(gtk_widget_get_display(window_), files);
    }
    std::expected<void, std::string> reveal_in_file_manager(const std::string& path) override {
        return show_in_file_manager(path);
    }
    void detach() {
        window_ = nullptr;
        drag_.detach();
    }

private:
    template <typename Fn>
    void on_main(Fn fn) {
        if (main_->is_current()) {
            if (window_) fn(window_);
            return;
        }
        main_->post([this, fn] {
            if (window_) fn(window_);
        });
    }

    GtkWidget* window_;
    GtkDragSource drag_;
    std::shared_ptr<MainThread> main_;
};

void set_background(GtkWidget* window, WebKitWebView* view, app_config::Rgba c) {
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", c.r, c.g, c.b, c.a / 255.0);
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view, &rgba);
    }
    g_object_unref(css);
}

// Everything the window front door builds, alive for the whole main loop.
struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accel = nullptr;
    MenuHandlers menu_handlers;
};

void build_window(Window& w, const app_config::AppConfig& config) {
    const auto& c = config.main_window;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, std::string(c.title).c_str());
    // The configured sizes are the page's. The webview asks for the minimum itself, so the
    // window's minimum adds whatever else it holds (the menu bar); the window's own size is
    // set once the menu bar is in (fit_to_page).
    gtk_window_set_default_size(win, c.width, c.height);
    gtk_window_set_resizable(win, c.resizable);
    gtk_window_set_deletable(win, c.closable);
    gtk_window_set_decorated(win, c.decorations);
    gtk_window_set_keep_above(win, c.always_on_top);
    gtk_window_set_focus_on_map(win, c.focused);
    gtk_window_set_accept_focus(win, TRUE);
    if (c.fullscreen) gtk_window_fullscreen(win);
    if (c.maximized) gtk_window_maximize(win);

    GList* icons = nullptr;
    for (auto png : {assets::icon_32, assets::icon_128})
        if (GdkPixbuf* icon = pixbuf_from_png(png)) icons = g_list_append(icons, icon);
    gtk_window_set_icon_list(win, icons);
    g_list_free_full(icons, g_object_unref);

    w.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(win, w.accel);

    w.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_widget_set_size_request(GTK_WIDGET(w.view), c.min_width, c.min_height);
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_javascript(settings, c.javascript);
    webkit_settings_set_enable_developer_extras(settings, c.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), box);
    gtk_widget_show(GTK_WIDGET(w.view));
    gtk_widget_show(box);
    set_background(w.window, w.view, c.background);
    if (c.visible) gtk_widget_show(w.window);
}

// Sizes the window so that the webview, below the menu bar, gets the configured size.
void fit_to_page(Window& w, const app_config::WindowConfig& c) {
    int bar_minimum = 0, bar = 0;
    gtk_widget_get_preferred_height(w.menu_bar, &bar_minimum, &bar);
    gtk_window_resize(GTK_WINDOW(w.window), c.width, c.height + bar);
}

void run_standard(Window& w, menu::Standard item) {
    GtkWindow* win = GTK_WINDOW(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    switch (item) {
        case menu::Standard::About: {
            GdkPixbuf* logo = pixbuf_from_png(assets::icon_128);
            gtk_show_about_dialog(win, "program-name", std::string(app_config::PRODUCT_NAME).c_str(), "version",
                                  std::string(app_config::VERSION).c_str(), "logo", logo, nullptr);
            if (logo) g_object_unref(logo);
            break;
        }
        case menu::Standard::Quit:
            gtk_widget_destroy(w.window);
            break;
        case menu::Standard::Cut:
            webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_CUT);
            break;
        case menu::Standard::Copy:
            webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_COPY);
            break;
        case menu::Standard::Paste:
            webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_PASTE);
            break;
        case menu::Standard::SelectAll:
            webkit_web_view_execute_editing_command(w.view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case menu::Standard::Fullscreen:
            if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(win);
            else gtk_window_fullscreen(win);
            break;
        case menu::Standard::Minimize:
            gtk_window_iconify(win);
            break;
    }
}

// The start-up steps that concern the window, the menu bar last; an error ends start-up.
std::expected<void, std::string> setup(Window& w, const app_config::WindowConfig& c, AppState& state,
                                       const AppHandle& app, const MainThread& main) {
    GtkWindow* win = GTK_WINDOW(w.window);

    // Where the window system put the (still hidden) window, in physical pixels.
    gtk_widget_realize(w.window);
    std::optional<Position> position;
    std::optional<Size> size;
    const int scale = gtk_widget_get_scale_factor(w.window);
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gdk, &r);
        position = Position{r.x * scale, r.y * scale};
        if (r.width >= 0 && r.height >= 0)
            size = Size{static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)};
    }
    std::optional<std::vector<ScreenRect>> monitors;
    GdkDisplay* display = gtk_widget_get_display(w.window);
    if (int n = gdk_display_get_n_monitors(display); n > 0) {
        monitors.emplace();
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            const int s = gdk_monitor_get_scale_factor(m);
            monitors->push_back(ScreenRect{{g.x * s, g.y * s},
                                           {static_cast<std::uint32_t>(std::max(0, g.width * s)),
                                            static_cast<std::uint32_t>(std::max(0, g.height * s))}});
        }
    }
    if (!on_any_screen(position, size, monitors)) {
        say(stderr, std::string(WINDOW_OFF_SCREEN));
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        if (m) {
            GdkRectangle area;
            gdk_monitor_get_workarea(m, &area);
            int width = 0, height = 0;
            gtk_window_get_size(win, &width, &height);
            gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        }
    }

    gtk_window_set_title(win, window_title().c_str());

    auto prefs = state.repo->prefs_all();
    set_background(w.window, w.view,
                   background_colour(prefs ? std::optional(std::move(*prefs)) : std::nullopt));

    // The front end shows the window once its first frame is ready; this covers one that never does.
    auto fallback = Thread::spawn("", [app] {
        std::this_thread::sleep_for(SHOW_FALLBACK_DELAY);
        (void)app.run_on_main([&app] { show_if_still_hidden(app.main_window()); });
    });
    if (!fallback) panic(fmt::format("{}: {}", START_FAILED, fallback.error()));
    fallback->detach();

    say(stdout, window_ready_line(position, size));

    install_volume_watcher(app);

    // The audition history is cleared after the volume watcher is in.
    clear_history_at_start(*state.repo);
    // The local model translator, when its model file and a server program are present.
    say(stdout, install_model_translator(state));

    w.menu_handlers.item = [app](std::string_view id) {
        if (auto event = menu::menu_event(id)) app.emit(event->name, event->payload);
    };
    w.menu_handlers.standard = [&w](menu::Standard item) { run_standard(w, item); };
    auto bar = build_menu_bar(menu::menu_bar(), w.accel, &w.menu_handlers);
    if (!bar) return std::unexpected(bar.error());
    w.menu_bar = *bar;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window));
    gtk_box_pack_start(GTK_BOX(box), w.menu_bar, FALSE, FALSE, 0);
    g_object_unref(w.menu_bar);  // the box holds it now
    fit_to_page(w, c);
    hide_menu_item_keeping_key_equivalent(w.menu_bar, main, menu::EDIT_MENU_TITLE);
    return {};
}

}  // namespace

// The module's entry: the window front door (`run_window`, which loads this module).
extern "C" int corvane_run_window(const std::string& page_url, std::span<const CommandEntry> list, AppState& state) {
    // The configuration is built once, on a thread with a roomy stack, before the loop runs.
    std::optional<app_config::AppConfig> config;
    auto builder = Thread::spawn("", [&config, &page_url] { config = app_config::build(page_url); }, CONFIG_THREAD_STACK);
    if (!builder) panic(fmt::format("{}: {}", START_FAILED, builder.error()));
    builder->join();
    if (!config) return PANIC_EXIT_STATUS;  // the panic was reported where it happened

    g_set_prgname(std::string(config->identifier).c_str());
    g_set_application_name(std::string(config->product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) panic(fmt::format("{}: cannot open the display", START_FAILED));

    auto main = std::make_shared<GtkMainThread>();
    auto runtime = std::make_shared<Runtime>();
    Window w;
    build_window(w, *config);

    // Events are delivered in the order they are emitted, on the main thread.
    auto bridge_slot = std::make_shared<Bridge*>(nullptr);
    auto main_window = std::make_shared<GtkMainWindow>(w.window, GTK_WIDGET(w.view), main);
    AppHandle app(main, runtime,
                  [main, bridge_slot](std::string_view name, const Json& payload) {
                      Json line = Json::object();
                      line["event"] = name;
                      line["payload"] = payload;
                      main->post([bridge_slot, text = to_wire(line)] {
                          if (*bridge_slot) (*bridge_slot)->deliver_event(text);
                      });
                  },
                  main_window);
    Dispatcher dispatcher(list, state, app);
    Bridge bridge(w.window, w.view, config->url, dispatcher, main);
    bridge.install();
    accept_file_drops(w.view, app);
    *bridge_slot = &bridge;

    struct Closing {
        Bridge* bridge;
        GtkMainWindow* window;
        std::shared_ptr<Bridge*> slot;
        bool closed = false;
    } closing{&bridge, main_window.get(), bridge_slot};
    g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* c = static_cast<Closing*>(data);
                         c->closed = true;
                         c->bridge->detach();
                         c->window->detach();
                         *c->slot = nullptr;
                         gtk_main_quit();
                     }),
                     &closing);
    // A quit signal closes the window, as the user would. Posted tasks run only inside the
    // main loop below, so `closing` outlives them. Once the loop has ended, the process is on
    // its way out and a signal ends it at once.
    std::optional<QuitOnSignal> quit;
    quit.emplace([main, &closing, window = w.window] {
        main->post([&closing, window] {
            if (!closing.closed) gtk_widget_destroy(window);
        });
    });

    if (auto ready = setup(w, config->main_window, state, app, *main); !ready)
        panic(fmt::format("{}: {}", START_FAILED, ready.error()));
    // After the setup step's own writes.
    if (state.query_indexes) state.query_indexes->start();

    webkit_web_view_load_uri(w.view, config->url.c_str());
    gtk_main();
    quit.reset();

    main->stop();
    if (state.query_indexes) state.query_indexes->stop();
    runtime->shutdown();
    return 0;
}

static_assert(std::is_same_v<decltype(corvane_run_window), WindowEntry>);

}  // namespace corvane_desktop::host
