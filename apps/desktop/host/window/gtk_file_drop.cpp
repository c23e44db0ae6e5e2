#include "gtk_file_drop.hpp"

#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/host/file_drop.hpp"

namespace corvane_desktop::host {

namespace {

// One drag at a time passes over the view.
struct DropState {
    explicit DropState(AppHandle a) : app(std::move(a)) {}
    ~DropState() {
        if (leave_check) g_source_remove(leave_check);
    }
    AppHandle app;
    GdkDragContext* inside = nullptr;   // the file drag over the view now
    GdkDragContext* leaving = nullptr;  // the file drag that left, unless it was dropped
    GdkDragContext* dropped = nullptr;  // the drag whose files are being fetched
    guint leave_check = 0;
    int x = 0, y = 0;  // physical pixels in the view
};

// A drag of files from another application.
bool is_file_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context)) return false;
    const GdkAtom uri_list = gdk_atom_intern_static_string(file_drop::URI_LIST);
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

void remember_position(DropState& s, GtkWidget* view, int x, int y) {
    const int scale = gtk_widget_get_scale_factor(view);
    s.x = x * scale;
    s.y = y * scale;
}

gboolean on_motion(GtkWidget* view, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    if (!is_file_drag(context)) return FALSE;  // the page's own
    remember_position(s, view, x, y);
    const bool entering = s.inside != context;
    s.inside = context;
    s.app.emit(entering ? file_drop::ENTER_EVENT : file_drop::OVER_EVENT, file_drop::position_payload(s.x, s.y));
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// GTK also sends a leave just before a drop; whether it was one shows once the main loop
// turns again.
gboolean leave_unless_dropped(gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    s.leave_check = 0;
    if (s.leaving && s.leaving == s.inside) {
        s.inside = nullptr;
        s.app.emit(file_drop::LEAVE_EVENT, Json(nullptr));
    }
    s.leaving = nullptr;
    return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    if (s.inside != context) return;  // the page's own
    g_signal_stop_emission_by_name(view, "drag-leave");
    s.leaving = context;
    if (!s.leave_check) s.leave_check = g_idle_add(leave_unless_dropped, data);
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, int x, int y, guint time, gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    if (!is_file_drag(context)) return FALSE;
    remember_position(s, view, x, y);
    s.inside = s.leaving = nullptr;
    s.dropped = context;
    gtk_drag_get_data(view, context, gdk_atom_intern_static_string(file_drop::URI_LIST), time);
    return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, int, int, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    auto& s = *static_cast<DropState*>(data);
    if (s.dropped != context) return;  // data the page asked for
    g_signal_stop_emission_by_name(view, "drag-data-received");
    s.dropped = nullptr;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::vector<std::string> paths;
    if (bytes && length > 0)
        paths = file_drop::paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), length));
    s.app.emit(file_drop::DROP_EVENT, file_drop::drop_payload(paths, s.x, s.y));
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
}

}  // namespace

void accept_file_drops(WebKitWebView* view, AppHandle app) {
    auto* state = new DropState(std::move(app));
    g_object_set_data_full(G_OBJECT(view), "corvane-file-drop", state,
                           [](gpointer p) { delete static_cast<DropState*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace corvane_desktop::host
