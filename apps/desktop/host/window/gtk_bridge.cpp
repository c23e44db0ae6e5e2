/*
 * Connects the WebKitGTK page to the back end. install registers a reply-capable script message
 * handler in the bridge's own script world, injects the world and page scripts with the origin
 * filled in, and hooks the navigation policy. Each page message goes from on_message to handle,
 * which parses it and routes "invoke" to the Dispatcher and "core" to core_op. From core_op it
 * reaches core::call, the event operations, the dialogs or window_op. Every path answers through a
 * shared Reply that sends at most once and is released on the main thread. detach clears the
 * window and view, which the message, event, dialog and window paths check before use.
 */
#include "gtk_bridge.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corvane_desktop/app_config.hpp"
#include "corvane_desktop/host/core_services.hpp"
#include "corvane_desktop/host/origin.hpp"
#include "corvane_desktop/request_json.hpp"
#include "gtk_dialogs.hpp"

namespace corvane_desktop::host {

namespace scripts {
extern const std::string_view bridge_page;
extern const std::string_view bridge_world;
}  // namespace scripts

namespace {

constexpr std::string_view ORIGIN_PLACEHOLDER = "__CORVANE_ORIGIN__";
constexpr std::string_view REFUSED = "the bridge answers only the application's own page";
constexpr std::string_view INVALID_MESSAGE = "invalid bridge message";
constexpr std::string_view WINDOW_CLOSED = "the main window is closed";

// The script text with the application's origin filled in as a JavaScript string.
std::string with_origin(std::string_view script, const std::string& origin) {
    std::string out(script);
    std::string literal = Json(origin).dump();
    // Replaces every occurrence, not just the first, scanning again from the point of the last
    // replacement.
    for (auto at = out.find(ORIGIN_PLACEHOLDER); at != std::string::npos; at = out.find(ORIGIN_PLACEHOLDER, at))
        out.replace(at, ORIGIN_PLACEHOLDER.size(), literal);
    return out;
}

Json size_json(std::int64_t w, std::int64_t h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(std::int64_t x, std::int64_t y) { return Json{{"x", x}, {"y", y}}; }

// Gives null for a missing monitor, so callers can pass a failed lookup straight through. GDK
// geometry is in logical pixels, and each value is multiplied by the monitor's integer scale
// factor; for example, a 1920x1080 monitor at scale 2 reports size 3840x2160.
Json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    const int s = gdk_monitor_get_scale_factor(m);
    // The model may be null; the name is then JSON null, not an empty string.
    const char* model = gdk_monitor_get_model(m);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"position", position_json(g.x * s, g.y * s)},
                {"size", size_json(g.width * s, g.height * s)},
                {"workArea", Json{{"position", position_json(wa.x * s, wa.y * s)},
                                  {"size", size_json(wa.width * s, wa.height * s)}}},
                {"scaleFactor", static_cast<double>(s)}};
}

// Falls back to the first monitor when the display names no primary one, and gives null only when
// there are no monitors.
GdkMonitor* primary_monitor(GdkDisplay* display) {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return m;
}

}  // namespace

// One pending answer to the page. WebKit objects are touched on the main thread only, so the
// last owner hands the release there.
class Bridge::Reply {
public:
    // Takes its own references to the reply and the JS context, so both outlive the signal handler
    // that built this Reply. The destructor drops them, which is why the deleter in make_reply
    // runs it on the main thread.
    Reply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~Reply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }

    // The first call wins and later calls do nothing, so an early error and a late result can
    // never both answer. The page receives {"ok": value} or {"err": text}, serialized with to_wire
    // and returned as a JavaScript string.
    void send(const Answer& answer) {
        if (sent_) return;
        sent_ = true;
        Json out = Json::object();
        if (answer) out["ok"] = *answer;
        else out["err"] = answer.error();
        std::string text = to_wire(out);
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    // Set by the first send.
    bool sent_ = false;
};

// origin_ is empty when origin_of gives nothing for page_url. Then install injects no scripts, and
// on_message refuses every message.
Bridge::Bridge(GtkWidget* window, WebKitWebView* view, std::string page_url, Dispatcher& dispatcher,
               std::shared_ptr<MainThread> main)
    : window_(window), view_(view), origin_(origin_of(page_url).value_or("")), dispatcher_(dispatcher),
      main_(std::move(main)) {}

void Bridge::install() {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    // The detailed signal name ties this callback to messages for HANDLER only. It is connected
    // before registration, so no message can arrive unhandled.
    g_signal_connect(content, fmt::format("script-message-with-reply-received::{}", HANDLER).c_str(),
                     G_CALLBACK(&Bridge::on_message), this);
    // Registered in WORLD, so only scripts running in that world can post to the handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER, WORLD);

    // Without an origin (an address that is not http or https) nothing is injected at all.
    if (!origin_.empty()) {
        std::string world = with_origin(scripts::bridge_world, origin_);
        std::string page = with_origin(scripts::bridge_page, origin_);
        // The world script runs in WORLD, in the top frame only, before any page script.
        WebKitUserScript* world_script =
            webkit_user_script_new_for_world(world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, WORLD, nullptr, nullptr);
        // The page script runs in the page's own world, also top frame only and at document start.
        WebKitUserScript* page_script = webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, world_script);
        webkit_user_content_manager_add_script(content, page_script);
        // The content manager holds its own references, so ours are dropped here.
        webkit_user_script_unref(world_script);
        webkit_user_script_unref(page_script);
    }
    // Connected even when origin_ is empty.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Bridge::on_decide_policy), this);
}

void Bridge::detach() {
    window_ = nullptr;
    view_ = nullptr;
}

// Needs no reply and no callback, and does nothing once the view is detached.
void Bridge::deliver_event(const std::string& wire_text) {
    if (!view_) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    // The text travels as the argument `text`, not spliced into the script source, so its contents
    // never need escaping.
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(wire_text.c_str()));
    // Runs in WORLD, where the bridge script defines __corvaneDeliver. The guard makes a call that
    // arrives before that script has run a no-op.
    webkit_web_view_call_async_javascript_function(view_, "if (globalThis.__corvaneDeliver) __corvaneDeliver(text);",
                                                   -1, g_variant_builder_end(&args), WORLD, nullptr, nullptr,
                                                   nullptr, nullptr);
}

// Returning TRUE means the decision was made here (ignored); FALSE leaves it to WebKit's default
// handling.
gboolean Bridge::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The application has one window; pages open no others.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The main frame never shows a page of another origin (frames inside the page may).
        // This is where WebKitGTK tells main-frame loads apart, after redirects.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Subresources and subframe loads pass through untouched.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        // An address of the application's origin loads normally.
        if (uri && same_origin(uri, self->origin_ + "/")) return FALSE;
        // Any other address is logged to stderr, then ignored.
        std::fprintf(stderr, "[Corvane] 已拒绝主窗口导航到其他来源: %s\n", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The deleter holds only a weak pointer to MainThread. When the last owner drops the Reply on the
// main thread, it is deleted at once; otherwise its deletion is posted there.
Bridge::ReplyPtr Bridge::make_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::weak_ptr<MainThread> main = main_;
    return ReplyPtr(new Reply(reply, jsc_value_get_context(value)), [main](Reply* r) {
        auto m = main.lock();
        if (m && m->is_current()) {
            delete r;
            return;
        }
        // Released on the main thread; when it no longer runs, the process is ending anyway.
        if (m) m->post([r] { delete r; });
    });
}

// Always returns TRUE. Every message, refused ones included, is answered through the Reply, which
// is made first so that each early exit can send through it.
gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<Bridge*>(data);
    ReplyPtr answer = self->make_reply(value, reply);
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    // Checked for every message against the view's current address; with an empty origin_ or a
    // detached view, everything is refused.
    if (!uri || self->origin_.empty() || !same_origin(uri, self->origin_ + "/")) {
        answer->send(std::unexpected(std::string(REFUSED)));
        return TRUE;
    }
    // Only string messages are accepted; handle parses that text as JSON.
    if (!jsc_value_is_string(value)) {
        answer->send(std::unexpected(std::string(INVALID_MESSAGE)));
        return TRUE;
    }
    // The returned buffer is the caller's, so it is copied, then freed.
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    self->handle(message, answer);
    return TRUE;
}

void Bridge::handle(const std::string& text, const ReplyPtr& reply) {
    // The size is checked before parsing, so text over request::MAX_BYTES is never parsed.
    if (text.size() > request::MAX_BYTES) {
        reply->send(std::unexpected(fmt::format("{}: {}", INVALID_MESSAGE, request::too_long_text())));
        return;
    }
    auto parsed = request::parse(text);
    if (!parsed) {
        reply->send(std::unexpected(fmt::format("{}: {}", INVALID_MESSAGE, parsed.error())));
        return;
    }
    Json& message = *parsed;
    // Yields a member only when it is a string. A missing member and a non-string one both become
    // nullopt, and both count as invalid where the field is required.
    auto field = [&](const char* key) -> std::optional<std::string> {
        const Json* v = request::member(message, key);
        if (v && v->is_string()) return v->get<std::string>();
        return std::nullopt;
    };
    auto kind = field("kind");
    if (!kind) {
        reply->send(std::unexpected(std::string(INVALID_MESSAGE)));
        return;
    }
    // Moved out of the message, never copied: the arguments are the page's to size.
    Json args = Json::object();
    // A missing or null `args` leaves the empty object.
    if (Json* v = request::member(message, "args"); v && !v->is_null()) args = std::move(*v);

    if (*kind == "invoke") {
        auto command = field("cmd");
        if (!command) {
            reply->send(std::unexpected(std::string(INVALID_MESSAGE)));
            return;
        }
        // The payload is the JSON args unless `bytes` is present, which replaces them entirely
        // with its base64-decoded bytes; for example, "AQI=" gives the two bytes 1 and 2.
        Payload payload = std::move(args);
        if (auto bytes = field("bytes")) {
            gsize size = 0;
            guchar* raw = g_base64_decode(bytes->c_str(), &size);
            payload = std::vector<std::uint8_t>(raw, raw + size);
            g_free(raw);
        }
        // The completion may run on any thread. It answers directly on the main thread and
        // otherwise posts the answer there, since Reply touches WebKit objects. Once MainThread is
        // gone, no answer is sent.
        std::weak_ptr<MainThread> main = main_;
        dispatcher_.handle(Request{*command, std::move(payload), [reply, main](Answer answer) {
                                       auto m = main.lock();
                                       if (!m) return;
                                       if (m->is_current()) reply->send(answer);
                                       else m->post([reply, answer = std::move(answer)] { reply->send(answer); });
                                   }});
        return;
    }
    if (*kind == "core") {
        auto op = field("op");
        if (!op) {
            reply->send(std::unexpected(std::string(INVALID_MESSAGE)));
            return;
        }
        // An op must be granted in app_config before anything runs, even when it exists.
        if (!app_config::is_granted(*op)) {
            reply->send(std::unexpected(core::not_allowed_text(*op)));
            return;
        }
        core_op(*op, args, reply);
        return;
    }
    // Any other kind is invalid.
    reply->send(std::unexpected(std::string(INVALID_MESSAGE)));
}

// Tries the shared core services first, then the ops this host answers itself; an op that none of
// them knows gets the unavailable text.
void Bridge::core_op(const std::string& op, const Json& args, const ReplyPtr& reply) {
    // An empty result means core::call does not handle the op. Any Answer it returns, error or
    // not, is sent as is.
    if (auto answer = core::call(op, args)) {
        reply->send(*answer);
        return;
    }
    if (op == "app.framework_version") {
        reply->send(Json(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                     webkit_get_micro_version())));
        return;
    }
    // Both answer null and do nothing on this side.
    if (op == "event.listen" || op == "event.unlisten") {
        // Every event reaches the page; its bridge keeps the listeners.
        reply->send(Json(nullptr));
        return;
    }
    if (op == "event.emit" || op == "event.emit_to") {
        // Both emit forms need a valid `event` name before anything else is read.
        auto name = args.is_object() && args.contains("event") && args["event"].is_string()
                        ? std::optional<std::string>(args["event"].get<std::string>())
                        : std::nullopt;
        if (!name || !core::valid_event_name(*name)) {
            reply->send(std::unexpected(core::invalid_args_text(op, "`event` must be a valid event name")));
            return;
        }
        // event.emit always reaches the main window. event.emit_to does so only when the target is
        // the main window's label or {"kind": "Any"}; for example, a target naming another label
        // emits nothing but still answers null.
        bool to_main = true;
        if (op == "event.emit_to") {
            // A label, or {kind, label}: only the main window (or anyone) has listeners here.
            const Json target = args.contains("target") ? args["target"] : Json(nullptr);
            // Accepts a bare string or an object with a string `label`; anything else gives the
            // empty label.
            std::string label = target.is_string() ? target.get<std::string>()
                                : target.is_object() && target.contains("label") && target["label"].is_string()
                                    ? target["label"].get<std::string>()
                                    : "";
            bool any = target.is_object() && target.value("kind", "") == "Any";
            to_main = any || label == app_config::MAIN_WINDOW.label;
        }
        // A missing payload is emitted as JSON null.
        const Json* payload = request::member(args, "payload");
        if (to_main) dispatcher_.app().emit(*name, payload ? *payload : Json());
        reply->send(Json(nullptr));
        return;
    }
    // Dialog ops answer later, from the dialog's response. The `done` callback keeps the reply
    // alive until then.
    if (op.starts_with("dialog.")) {
        if (!window_) {
            reply->send(std::unexpected(std::string(WINDOW_CLOSED)));
            return;
        }
        auto done = [reply](Answer answer) { reply->send(answer); };
        // Any dialog op other than open or save opens the message box.
        if (op == "dialog.open") dialogs::open(GTK_WINDOW(window_), args, done);
        else if (op == "dialog.save") dialogs::save(GTK_WINDOW(window_), args, done);
        else dialogs::message(GTK_WINDOW(window_), args, done);
        return;
    }
    // window_op gives nullopt for names it does not know, and those fall through to the
    // unavailable answer below.
    if (op.starts_with("window.") || op.starts_with("webview.")) {
        if (!window_) {
            reply->send(std::unexpected(std::string(WINDOW_CLOSED)));
            return;
        }
        if (auto answer = window_op(op, args)) {
            reply->send(*answer);
            return;
        }
    }
    reply->send(std::unexpected(core::unavailable_text(op)));
}

// Every size and position is GTK's logical value times the window's scale factor; for example, an
// 800x600 allocation at scale 2 gives 1600x1200. `gdk` is null while the window is unrealized, and
// each query then falls back to GtkWindow calls.
std::optional<Answer> Bridge::window_op(std::string_view op, const Json& args) {
    GtkWindow* win = GTK_WINDOW(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    const int scale = gtk_widget_get_scale_factor(window_);
    // Without a GdkWindow the state is empty, so every state query below answers false.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};

    // There is one window, so both lists hold only the main label.
    if (op == "window.get_all_windows" || op == "webview.get_all_webviews")
        return Json::array({app_config::MAIN_WINDOW.label});
    if (op == "window.scale_factor") return Json(static_cast<double>(scale));
    // The window's inner area is the page's: the webview, below the menu bar.
    GtkAllocation page;
    // The view's allocation serves the inner size and both webview ops.
    gtk_widget_get_allocation(GTK_WIDGET(view_), &page);
    if (op == "window.inner_size") return size_json(page.width * scale, page.height * scale);
    if (op == "window.outer_size" || op == "window.outer_position") {
        GdkRectangle r{};
        if (gdk) {
            // The frame extents include the window decorations; unrealized windows fall back to
            // GtkWindow's position and size.
            gdk_window_get_frame_extents(gdk, &r);
        } else {
            gtk_window_get_position(win, &r.x, &r.y);
            gtk_window_get_size(win, &r.width, &r.height);
        }
        if (op == "window.outer_size") return size_json(r.width * scale, r.height * scale);
        return position_json(r.x * scale, r.y * scale);
    }
    if (op == "window.inner_position") {
        int x = 0, y = 0;
        // The client area's screen origin plus the view's offset inside the window gives the
        // view's screen position; for example, origin (100,50) with offset (0,30) at scale 2 gives
        // (200,160).
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        else gtk_window_get_position(win, &x, &y);
        int dx = 0, dy = 0;
        gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &dx, &dy);
        return position_json((x + dx) * scale, (y + dy) * scale);
    }
    if (op == "window.is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (op == "window.is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "window.is_maximized") return Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (op == "window.is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (op == "window.is_focused") return Json(gtk_window_is_active(win) != FALSE);
    if (op == "window.is_decorated") return Json(gtk_window_get_decorated(win) != FALSE);
    // Maximizable follows resizable, and minimizable is answered as always true.
    if (op == "window.is_resizable" || op == "window.is_maximizable") return Json(gtk_window_get_resizable(win) != FALSE);
    if (op == "window.is_minimizable") return Json(true);
    if (op == "window.is_closable") return Json(gtk_window_get_deletable(win) != FALSE);
    if (op == "window.is_visible") return Json(gtk_widget_get_visible(window_) != FALSE);
    if (op == "window.is_enabled") return Json(gtk_widget_get_sensitive(window_) != FALSE);
    if (op == "window.title") {
        const char* title = gtk_window_get_title(win);
        return Json(title ? title : "");
    }
    if (op == "window.current_monitor")
        return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_monitor(display));
    if (op == "window.primary_monitor") return monitor_json(primary_monitor(display));
    if (op == "window.available_monitors") {
        Json list = Json::array();
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return list;
    }
    // x and y are physical pixels, tested against each monitor's geometry scaled by that monitor's
    // own factor. The ranges are half-open, so a point on a shared edge belongs to the right or
    // lower monitor. No match answers null.
    if (op == "window.monitor_from_point") {
        if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
            !args["y"].is_number())
            return std::unexpected(core::invalid_args_text(op, "`x` and `y` must be numbers"));
        const double x = args["x"].get<double>(), y = args["y"].get<double>();
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            const int s = gdk_monitor_get_scale_factor(m);
            if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
                return monitor_json(m);
        }
        return Json(nullptr);
    }
    if (op == "window.cursor_position") {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        // Without a pointer device, the answer is (0,0).
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        return position_json(x * scale, y * scale);
    }
    // The theme is "dark" when the application prefers dark or the theme name contains "dark" in
    // any case; for example, "Adwaita-Dark" is lowered to "adwaita-dark" and matches.
    if (op == "window.theme") {
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &theme, nullptr);
        std::string name = theme ? theme : "";
        g_free(theme);
        for (auto& c : name) c = g_ascii_tolower(c);
        return Json(prefer_dark || name.find("dark") != std::string::npos ? "dark" : "light");
    }
    // Toggles only a resizable window, using the state read at the start, and answers null either
    // way.
    if (op == "window.internal_toggle_maximize") {
        if (gtk_window_get_resizable(win)) {
            if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(win);
            else gtk_window_maximize(win);
        }
        return Json(nullptr);
    }
    if (op == "webview.webview_size") return size_json(page.width * scale, page.height * scale);
    // The webview's position is its allocation inside the window, not a screen position.
    if (op == "webview.webview_position") return position_json(page.x * scale, page.y * scale);
    return std::nullopt;
}

}  // namespace corvane_desktop::host
