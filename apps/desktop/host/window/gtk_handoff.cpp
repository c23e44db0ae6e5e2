/*
 * Hands files from the window to the desktop in three ways: a GTK drag whose state lives in a heap
 * Drag, the clipboard through a heap ClipboardFiles, and a ShowItems message on the session bus.
 * GtkDragSource::start connects three handlers to the widget with the Drag as their user data;
 * drag-data-get answers with the URIs, drag-failed marks a failure, and drag-end disconnects them,
 * frees the Drag and reports the outcome. The clipboard data lives until GTK calls clipboard_clear
 * when the content is replaced. Each of the three turns paths into URIs through file_uri.
 */
#include "gtk_handoff.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace corvane_desktop::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* URI_LIST = "text/uri-list";
constexpr const char* GNOME_COPIED = "x-special/gnome-copied-files";
constexpr const char* PLAIN = "text/plain";

// Returns the error's message, or "unknown error" for a null error or one without a message, and
// frees the error either way so callers need not.
std::string take_error(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

// One drag of ours from start to end. GTK's signals on the widget also carry the page's own
// drags, so each handler looks for its context first.
struct Drag {
    GtkWidget* widget = nullptr;
    GdkDragContext* context = nullptr;
    // One file URI per path, in the order given to start; each drag-data-get answer is built from
    // these.
    std::vector<std::string> uris;
    quarn_drop::drag::EndCallback on_end;
    // Set by drag-failed; drag-end counts the drag as cancelled when this is set, whatever action
    // the context selected.
    bool failed = false;
};

void on_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* selection, guint, guint,
                 gpointer data) {
    auto* drag = static_cast<Drag*>(data);
    if (context != drag->context) return;
    // Stopping the emission keeps later handlers, the webview's own included, from answering this
    // drag as well.
    g_signal_stop_emission_by_name(widget, "drag-data-get");
    std::vector<gchar*> uris;
    for (auto& u : drag->uris) uris.push_back(u.data());
    // gtk_selection_data_set_uris takes a null-terminated array; the pointers point into
    // drag->uris, which outlives the call.
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(selection, uris.data());
}

gboolean on_failed(GtkWidget* widget, GdkDragContext* context, GtkDragResult, gpointer data) {
    auto* drag = static_cast<Drag*>(data);
    if (context != drag->context) return FALSE;
    g_signal_stop_emission_by_name(widget, "drag-failed");
    drag->failed = true;
    return FALSE;  // not handled here: GTK slides the items back
}

void on_end(GtkWidget* widget, GdkDragContext* context, gpointer data) {
    auto* drag = static_cast<Drag*>(data);
    if (context != drag->context) return;
    g_signal_stop_emission_by_name(widget, "drag-end");
    // All three handlers of this drag are disconnected before the Drag is freed, so no later
    // signal reaches a freed pointer.
    g_signal_handlers_disconnect_by_data(widget, drag);
    std::unique_ptr<Drag> owned(drag);
    // Cancelled when drag-failed ran or the drop target selected no action.
    const bool cancelled = drag->failed || gdk_drag_context_get_selected_action(context) == 0;
    // Drops the reference start took after gtk_drag_begin_with_coordinates.
    g_object_unref(drag->context);
    // The callback runs last, with the handlers already gone; the Drag is freed on return.
    if (drag->on_end) drag->on_end(cancelled);
}

GdkPixbuf* load_image(std::span<const std::uint8_t> bytes, std::string& error) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) && gdk_pixbuf_loader_close(loader, &err)) {
        out = gdk_pixbuf_loader_get_pixbuf(loader);
        // The pixbuf belongs to the loader, so it is referenced before the loader is released; the
        // caller owns the result.
        if (out) g_object_ref(out);
        else error = "the image holds no picture";
    } else {
        error = take_error(err);
        err = nullptr;
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

struct ClipboardFiles {
    std::string uri_list;  // one URI a line, CR LF after each
    std::string copied;    // "copy", then one URI a line
    std::string plain;     // the paths, one a line
};

void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto* files = static_cast<const ClipboardFiles*>(data);
    // info is the third field of the target entries in write_clipboard_files: 0 the URI list, 1
    // the gnome copied files, anything else the plain paths.
    const std::string& text = info == 0 ? files->uri_list : info == 1 ? files->copied : files->plain;
    // Format 8 means bytes; the text goes out without a terminating null.
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

// GTK calls this when the clipboard content is replaced or cleared; it ends the ClipboardFiles
// handed over in write_clipboard_files.
void clipboard_clear(GtkClipboard*, gpointer data) { delete static_cast<ClipboardFiles*>(data); }

}  // namespace

std::string file_uri(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    // A null URI from GIO gives an empty string.
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

std::expected<void, std::string> GtkDragSource::start(const std::vector<fs::path>& files,
                                                      std::span<const std::uint8_t> image,
                                                      quarn_drop::drag::EndCallback on_end_cb) {
    // The drag needs the widget's GdkWindow, which exists only once realized; a detached source
    // also stops here.
    if (!widget_ || !gtk_widget_get_realized(widget_)) return std::unexpected(std::string("the window is not shown"));
    std::string image_error;
    GdkPixbuf* icon = load_image(image, image_error);
    // The image fails before any signal is connected, so nothing is left to undo.
    if (!icon) return std::unexpected(image_error);

    auto drag = std::make_unique<Drag>();
    drag->widget = widget_;
    for (const auto& f : files) drag->uris.push_back(file_uri(f));
    drag->on_end = std::move(on_end_cb);

    GtkTargetEntry target{const_cast<gchar*>(URI_LIST), 0, 0};
    GtkTargetList* targets = gtk_target_list_new(&target, 1);
    // The current event, possibly null, ties the drag to the pointer action that started it; it is
    // a copy, freed below.
    GdkEvent* event = gtk_get_current_event();
    g_signal_connect(widget_, "drag-data-get", G_CALLBACK(on_data_get), drag.get());
    g_signal_connect(widget_, "drag-failed", G_CALLBACK(on_failed), drag.get());
    g_signal_connect(widget_, "drag-end", G_CALLBACK(on_end), drag.get());
    // Button 1 and copy only; -1, -1 take the start point from the event.
    GdkDragContext* context = gtk_drag_begin_with_coordinates(widget_, targets, GDK_ACTION_COPY, 1, event, -1, -1);
    if (event) gdk_event_free(event);
    gtk_target_list_unref(targets);
    // On refusal the handlers are disconnected and the unique_ptr frees the Drag.
    if (!context) {
        g_signal_handlers_disconnect_by_data(widget_, drag.get());
        g_object_unref(icon);
        return std::unexpected(std::string("the window system refused the drag"));
    }
    // A reference of its own keeps the context comparable in the handlers until drag-end releases
    // it.
    drag->context = GDK_DRAG_CONTEXT(g_object_ref(context));
    // Hotspot 0, 0 puts the pointer at the icon's top-left corner.
    gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
    g_object_unref(icon);
    drag.release();  // owned by the drag until its end
    return {};
}

bool write_clipboard_files(GdkDisplay* display, const std::vector<fs::path>& files) {
    if (!display) return false;
    auto data = std::make_unique<ClipboardFiles>();
    data->copied = "copy";
    for (const auto& f : files) {
        const std::string uri = file_uri(f);
        data->uri_list += uri + "\r\n";
        data->copied += "\n" + uri;
        if (!data->plain.empty()) data->plain += "\n";
        data->plain += f.string();
    }
    const GtkTargetEntry targets[] = {{const_cast<gchar*>(URI_LIST), 0, 0},
                                      {const_cast<gchar*>(GNOME_COPIED), 0, 1},
                                      {const_cast<gchar*>(PLAIN), 0, 2}};
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // Any earlier content goes first; when it was set here, clipboard_clear frees its
    // ClipboardFiles.
    gtk_clipboard_clear(clipboard);
    // GTK asks clipboard_get for the bytes only when something pastes; on refusal data is still
    // owned here and freed.
    if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), clipboard_get, clipboard_clear,
                                     data.get()))
        return false;
    data.release();  // the clipboard frees it when its content is replaced
    return true;
}

std::expected<void, std::string> show_in_file_manager(const std::string& path) {
    GError* error = nullptr;
    // A connection of its own: the address is read afresh each time and nothing lingers.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected(take_error(error));
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return std::unexpected(take_error(error));

    const std::string uri = file_uri(path);
    const gchar* uris[] = {uri.c_str(), nullptr};
    GDBusMessage* call = g_dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                        "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes the array of URIs and a startup id, left empty.
    g_dbus_message_set_body(call, g_variant_new("(^ass)", uris, ""));
    g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    std::expected<void, std::string> result;
    // With no reply expected, the flush makes sure the message has left before the connection is
    // closed below.
    if (!g_dbus_connection_send_message(bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error) ||
        !g_dbus_connection_flush_sync(bus, nullptr, &error))
        result = std::unexpected(take_error(error));
    g_object_unref(call);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return result;
}

}  // namespace corvane_desktop::host
