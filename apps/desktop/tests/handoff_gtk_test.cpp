// The window's own hand-off parts on real services: a GTK file drag and the clipboard on an X
// server of the test's own, and the file manager call on a private session bus with a
// stand-in file manager. Each runs in a child process of its own (GTK and GLib keep
// process-lifetime allocations that leak checking at exit would report).
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "../host/window/gtk_handoff.hpp"
#include "quarn_drop/drag.hpp"
#include "test_support.hpp"
#include "x_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane_test {
namespace {

using corvane_desktop::host::GtkDragSource;

// GTK on a private X server that lives as long as the child.
std::optional<XServer> start_gtk() {
    auto x = XServer::start();
    if (!x) return std::nullopt;
    ::setenv("DISPLAY", x->display.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
    return x;
}

// Turns the GTK loop until `done` or 10 seconds.
template <typename Fn>
bool pump_until(Fn done) {
    const auto deadline = Clock::now() + 10s;
    while (!done() && Clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    return done();
}

std::string atom_name(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

class HandoffGtk : public TempHome {
protected:
    // Runs `body` in a child process; the test fails when any check in it fails.
    template <typename Fn>
    void in_child(Fn body) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                // The child's own reporting is off: its failures are caught here and written
                // to stderr, which the parent shows.
                ::testing::TestPartResultArray failures;
                {
                    ::testing::ScopedFakeTestPartResultReporter catcher(
                        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                    body();
                }
                int failed = 0;
                for (int i = 0; i < failures.size(); ++i) {
                    const auto& f = failures.GetTestPartResult(i);
                    if (!f.failed()) continue;
                    ++failed;
                    std::fprintf(stderr, "%s:%d: %s\n", f.file_name() ? f.file_name() : "?", f.line_number(),
                                 f.message());
                }
                std::fflush(stdout);
                std::error_code ec;
                fs::remove_all(home_, ec);  // the child's own HOME; its tear-down never runs
                std::_Exit(failed > 0 ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

TEST_F(HandoffGtk, FileDragFromAWidgetEndsAsCancelledWhenCancelled) {
    in_child([&] {
        auto x = start_gtk();
        if (!x) {
            std::printf("no X server: not checked\n");
            return;
        }
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* area = gtk_event_box_new();
        gtk_widget_set_size_request(area, 200, 200);
        gtk_container_add(GTK_CONTAINER(window), area);
        gtk_widget_show_all(window);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(area) != FALSE; }));

        GdkDragContext* begun = nullptr;
        g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer p) {
                             *static_cast<GdkDragContext**>(p) = c;
                         }),
                         &begun);
        const auto a = home_ / "a.wav";
        write_file(a, "x");
        GtkDragSource source(area);

        // Bytes that are no image: no drag.
        auto bad = quarn_drop::drag::start_file_drag(&source, {a.string()}, std::vector<std::uint8_t>{1, 2, 3},
                                                     [](bool) {});
        ASSERT_FALSE(bad);
        EXPECT_THAT(bad.error().display(), ::testing::StartsWith("启动系统拖拽失败："));
        EXPECT_GT(bad.error().display().size(), std::string("启动系统拖拽失败：").size());
        EXPECT_EQ(begun, nullptr);

        // The built-in picture loads; the drag offers the file list.
        std::optional<bool> cancelled;
        auto ok = quarn_drop::drag::start_file_drag(&source, {a.string()}, std::nullopt,
                                                    [&](bool c) { cancelled = c; });
        ASSERT_TRUE(ok) << ok.error().display();
        ASSERT_NE(begun, nullptr);
        std::vector<std::string> targets;
        for (GList* t = gdk_drag_context_list_targets(begun); t; t = t->next)
            targets.push_back(atom_name(GDK_POINTER_TO_ATOM(t->data)));
        EXPECT_EQ(targets, std::vector<std::string>{"text/uri-list"});
        EXPECT_FALSE(cancelled);

        gtk_drag_cancel(begun);
        EXPECT_TRUE(pump_until([&] { return cancelled.has_value(); }));
        EXPECT_EQ(cancelled, true);
        gtk_widget_destroy(window);
    });
}

// Another X client reading the clipboard, as a paste into another program does.
class ClipboardReader {
public:
    explicit ClipboardReader(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_) win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    }
    ~ClipboardReader() {
        if (!dpy_) return;
        XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // The clipboard's content in that format; nothing when refused. The owner (this
    // process's GTK) answers while the loop turns.
    std::optional<std::string> read(const char* target) {
        const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
        const Atom type = XInternAtom(dpy_, target, False);
        const Atom prop = XInternAtom(dpy_, "CORVANE_TEST", False);
        XConvertSelection(dpy_, clipboard, type, prop, win_, CurrentTime);
        XFlush(dpy_);
        std::optional<XSelectionEvent> reply;
        pump_until([&] {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (e.type == SelectionNotify) reply = e.xselection;
            }
            return reply.has_value();
        });
        if (!reply || reply->property == None) return std::nullopt;
        Atom actual;
        int format;
        unsigned long count, rest;
        unsigned char* data = nullptr;
        std::optional<std::string> out;
        if (XGetWindowProperty(dpy_, win_, prop, 0, 1 << 20, True, AnyPropertyType, &actual, &format, &count, &rest,
                               &data) == Success) {
            if (format == 32) {  // a list of atoms
                std::string names;
                for (unsigned long i = 0; i < count; ++i) {
                    char* n = XGetAtomName(dpy_, reinterpret_cast<Atom*>(data)[i]);
                    names += std::string(n ? n : "") + "\n";
                    if (n) XFree(n);
                }
                out = names;
            } else if (data) {
                out = std::string(reinterpret_cast<char*>(data), count);
            }
            if (data) XFree(data);
        }
        return out;
    }

private:
    Display* dpy_;
    Window win_ = 0;
};

TEST_F(HandoffGtk, ClipboardOffersTheFilesToOtherPrograms) {
    in_child([&] {
        auto x = start_gtk();
        if (!x) {
            std::printf("no X server: not checked\n");
            return;
        }
        ASSERT_TRUE(corvane_desktop::host::write_clipboard_files(gdk_display_get_default(),
                                                                 {"/tmp/x/a b.wav", "/tmp/x/雨.wav"}));
        ClipboardReader reader(x->display);
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(reader.read("text/uri-list"), "file:///tmp/x/a%20b.wav\r\nfile:///tmp/x/%E9%9B%A8.wav\r\n");
        EXPECT_EQ(reader.read("x-special/gnome-copied-files"),
                  "copy\nfile:///tmp/x/a%20b.wav\nfile:///tmp/x/%E9%9B%A8.wav");
        EXPECT_EQ(reader.read("text/plain"), "/tmp/x/a b.wav\n/tmp/x/雨.wav");
        auto targets = reader.read("TARGETS");
        ASSERT_TRUE(targets);
        for (const char* t : {"text/uri-list\n", "x-special/gnome-copied-files\n", "text/plain\n"})
            EXPECT_THAT(*targets, ::testing::HasSubstr(t));

        // A second copy replaces the first.
        ASSERT_TRUE(corvane_desktop::host::write_clipboard_files(gdk_display_get_default(), {"/tmp/y.wav"}));
        EXPECT_EQ(reader.read("text/uri-list"), "file:///tmp/y.wav\r\n");
    });
}

// A file manager on the bus that notes each ShowItems call.
struct FakeFileManager {
    static constexpr const char* XML = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

    std::vector<std::pair<std::vector<std::string>, std::string>> calls;
    bool named = false;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &iter, &startup);
            std::vector<std::string> uris;
            for (const gchar* u = nullptr; g_variant_iter_next(iter, "&s", &u);) uris.emplace_back(u);
            g_variant_iter_free(iter);
            self->calls.emplace_back(std::move(uris), startup);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

TEST_F(HandoffGtk, FileManagerIsAskedOverTheSessionBusWithoutWaiting) {
    in_child([&] {
        // A private session bus on a socket of the test's own, for as long as `cat` reads.
        const fs::path socket = home_ / "bus";
        const fs::path config = home_ / "session.conf";
        write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
)");
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        auto session = Child::spawn({"dbus-run-session", "--config-file=" + config.string(), "--", "cat"}, env, {},
                                    input[0]);
        ::close(input[0]);
        ASSERT_TRUE(session);
        // However the test ends, `cat` gets its end of input first, so that the session takes
        // its bus down before the session program is reaped.
        struct EndSession {
            int fd;
            Child* child;
            bool end() {
                if (fd >= 0) ::close(std::exchange(fd, -1));
                return child->wait_exit(10s).has_value();
            }
            ~EndSession() { end(); }
        } end_session{input[1], session.get()};
        const auto deadline = Clock::now() + 10s;
        while (!fs::exists(socket) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(socket)) << session->err();
        const std::string address = "unix:path=" + socket.string();

        GError* error = nullptr;
        GDBusConnection* service = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_TRUE(service) << (error ? error->message : "");
        FakeFileManager fake;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(FakeFileManager::XML, nullptr);
        GDBusInterfaceVTable vtable{&FakeFileManager::on_call, nullptr, nullptr, {}};
        ASSERT_NE(g_dbus_connection_register_object(service, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                    &vtable, &fake, nullptr, nullptr),
                  0u);
        g_bus_own_name_on_connection(
            service, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<FakeFileManager*>(p)->named = true; },
            nullptr, &fake, nullptr);
        ASSERT_TRUE(pump_until([&] { return fake.named; }));

        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // A path that does not exist is the file manager's business.
        EXPECT_TRUE(corvane_desktop::host::show_in_file_manager("/tmp/no such/雨.wav"));
        ASSERT_TRUE(pump_until([&] { return !fake.calls.empty(); }));
        EXPECT_EQ(fake.calls[0].first, std::vector<std::string>{"file:///tmp/no%20such/%E9%9B%A8.wav"});
        EXPECT_EQ(fake.calls[0].second, "");

        // No bus to send on: the bus library's message.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "no-bus").string()).c_str(), 1);
        auto failed = corvane_desktop::host::show_in_file_manager("/tmp/a.wav");
        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error(), ::testing::HasSubstr("No such file or directory"));

        g_dbus_node_info_unref(node);
        g_object_unref(service);
        EXPECT_TRUE(end_session.end());
    });
}

}  // namespace
}  // namespace corvane_test
