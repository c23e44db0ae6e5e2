// The real program in its window mode, on an X server of the test's own (Xvfb), showing
// pages served on loopback. The pages report what they see to their server; the test looks
// at the window through the X server, presses the menu shortcuts, and saves a screenshot
// under the build folder (window-test/) for a person to look at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Before Xlib, whose macros (Status, Success, None, ...) would clash with their names.
#include <httplib.h>

#include "corvane_desktop/host/window_setup.hpp"
#include "corvane_desktop/request_json.hpp"
#include "test_support.hpp"
#include "x_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <thread>

extern char** environ;

namespace corvane_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TITLE = "Corvane 0.1.0 · 20261208-release";
constexpr std::string_view FALLBACK_LINE = "[Corvane] 前端未在 3 秒内就绪，兜底显示窗口";

// What the pages report, by name.
class Reports {
public:
    void add(const Json& report) {
        std::lock_guard lock(mu_);
        if (report.is_object() && report.contains("name") && report["name"].is_string()) {
            auto name = report["name"].get<std::string>();
            seen_[name] = report.contains("value") ? report["value"] : Json(nullptr);
            arrived_.emplace(name, Clock::now());
        }
        cv_.notify_all();
    }
    // When the report of that name first arrived.
    std::optional<Clock::time_point> arrived(const std::string& name) {
        std::lock_guard lock(mu_);
        auto it = arrived_.find(name);
        if (it == arrived_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Json> wait(const std::string& name, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return seen_.contains(name); })) return std::nullopt;
        return seen_[name];
    }
    bool has(const std::string& name) {
        std::lock_guard lock(mu_);
        return seen_.contains(name);
    }
    std::string all() {
        std::lock_guard lock(mu_);
        Json j = Json::object();
        for (const auto& [k, v] : seen_) j[k] = v;
        return j.dump();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Json> seen_;
    std::map<std::string, Clock::time_point> arrived_;
};

// A loopback web server on a port of its own choosing.
class Site {
public:
    explicit Site(Reports& reports) {
        server_.Post("/report", [&reports](const httplib::Request& req, httplib::Response& res) {
            reports.add(Json::parse(req.body, nullptr, false));
            res.set_content("", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Site() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    void page(const std::string& path, std::string html) {
        server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
            res.set_content(html, "text/html; charset=utf-8");
        });
    }
    bool ok() const { return port_ > 0; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The application's page: every check it can make from inside, each reported by name and
// listed on the page for the screenshot.
constexpr std::string_view BRIDGE_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge check</title>
<style>
 body { font: 15px sans-serif; margin: 18px; color: #222; }
 li { margin: 2px 0; font-family: monospace; }
 iframe { width: 760px; height: 70px; border: 1px solid #999; }
</style></head>
<body><h2>Corvane bridge check</h2>
<iframe src="OTHER/frame.html"></iframe>
<ol id="log"></ol>
<script>
const C = window.__CORVANE__;
const report = (name, value) => {
  const li = document.createElement('li');
  li.textContent = name + ' = ' + JSON.stringify(value);
  document.getElementById('log').append(li);
  return fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
};
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
(async () => {
  // As a front end does once its first frame is ready: show the window, first thing.
  await report('visible-at-load', await C.window.isVisible());
  await report('show', await settle(C.invoke('show_main_window')));
  await report('visible-after-show', await C.window.isVisible());
  await report('bridge', typeof C);
  await report('title', await C.window.title());
  await report('inner-size', await C.window.innerSize());
  await report('webview-size', await C.webview.size());
  await report('page-size', [window.innerWidth, window.innerHeight]);
  await report('version', await settle(C.invoke('get_version_info')));
  // A message nested far too deep, sent as raw text (the page's JSON writer would refuse to
  // write it), is answered with an error; the next one is served as usual.
  const deep = new Promise((resolve) => document.addEventListener('corvane:answer', (e) => {
    const m = JSON.parse(e.detail);
    if (m.id === 'deep') resolve(JSON.parse(m.reply));
  }));
  const levels = 100000;
  document.dispatchEvent(new CustomEvent('corvane:request', { detail:
    '{"id":"deep","kind":"invoke","cmd":"get_build_tag","args":{"x":' + '['.repeat(levels) + ']'.repeat(levels) + '}}' }));
  await report('deep', await deep);
  await report('after-deep', await settle(C.invoke('get_build_tag')));
  await report('set-pref', await settle(C.invoke('set_pref', { key: 'page', value: '1' })));
  await report('missing-arg', await settle(C.invoke('set_pref', { key: 'k' })));
  await report('unknown-command', await settle(C.invoke('no_such_command')));
  await report('not-granted', await settle(C.core('window.set_title', { title: 'x' })));
  await report('not-on-linux', await settle(C.core('tray.new', {})));
  await report('path-join', await settle(C.path.join('a', 'b', '../c')));
  const heard = new Promise((resolve) => C.listen('bridge-check', (e) => resolve(e.payload)));
  await C.emit('bridge-check', { n: 1, text: '你好' });
  await report('event', await heard);
  for (const name of ['file-drag-enter', 'file-drag-over', 'file-drop', 'file-drag-leave'])
    await C.listen(name, (e) => report(name, e.payload));
  await C.listen('menu-module-catalog', (e) => report('menu-module-catalog', e.payload));
  await C.listen('open-prefs', (e) => {
    report('open-prefs', e.payload);
    // Then try to take the main frame to another origin; the page must stay.
    location.href = 'OTHER/away.html';
    setTimeout(() => report('still-here', location.href), 1500);
  });
  await report('done', true);
})().catch((e) => report('failure', String(e)));
</script></body></html>)HTML";

// A frame of another origin inside the application's page: every way it might reach the
// back end, each of which must fail or do nothing.
constexpr std::string_view FRAME_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="font: 12px monospace; margin: 4px">
<div id="out"></div>
<script>
const results = {};
const attempt = (name, fn) => {
  try { results[name] = 'ok: ' + String(fn()); } catch (e) { results[name] = 'threw: ' + e.name; }
};
const request = JSON.stringify({ id: 1, kind: 'invoke', cmd: 'set_pref', args: { key: 'iframe', value: '1' } });
attempt('handler', () => typeof window.webkit);
attempt('own-bridge', () => typeof window.__CORVANE__);
attempt('parent-bridge', () => parent.__CORVANE__.invoke('set_pref', { key: 'iframe', value: '1' }));
attempt('parent-event', () => parent.document.dispatchEvent(new CustomEvent('corvane:request', { detail: request })));
attempt('post-message', () => parent.postMessage(request, '*'));
document.getElementById('out').textContent = 'other origin frame: ' + JSON.stringify(results);
fetch('/report', { method: 'POST', body: JSON.stringify({ name: 'iframe', value: results }) });
</script></body></html>)HTML";

constexpr std::string_view AWAY_PAGE = R"HTML(<!doctype html><html><body>away
<script>fetch('/report', { method: 'POST', body: JSON.stringify({ name: 'away-loaded', value: true }) });</script>
</body></html>)HTML";

// A front end that never shows the window.
constexpr std::string_view IDLE_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><h2>idle front end</h2>
<script>
const C = window.__CORVANE__;
const report = (name, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ name, value }) });
(async () => {
  await report('visible-at-load', await C.window.isVisible());
  const poll = async () => {
    if (await C.window.isVisible()) report('visible', true);
    else setTimeout(poll, 100);
  };
  poll();
})();
</script></body></html>)HTML";

// The X side of the window: found by its title.
class XView {
public:
    explicit XView(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        // Xlib's default handler ends the process on any protocol error; a failed request
        // here should only fail its check.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XView() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    Display* display() const { return dpy_; }

    std::optional<Window> find(std::string_view title, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        do {
            if (auto w = search(DefaultRootWindow(dpy_), title, 0)) return w;
            std::this_thread::sleep_for(50ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }

    std::string name(Window w) {
        Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
        Atom net_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
        Atom type;
        int format;
        unsigned long count, rest;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(dpy_, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &rest, &data) ==
                Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    void key(KeySym modifier, KeySym key) {
        KeyCode m = XKeysymToKeycode(dpy_, modifier), k = XKeysymToKeycode(dpy_, key);
        XTestFakeKeyEvent(dpy_, m, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, k, False, CurrentTime);
        XTestFakeKeyEvent(dpy_, m, False, CurrentTime);
        XFlush(dpy_);
    }

    void pointer_into(Window w) {
        XWindowAttributes a;
        XGetWindowAttributes(dpy_, w, &a);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), a.width / 2, a.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
        XFlush(dpy_);
    }

    // The window's pixels as a PNG file.
    bool screenshot(Window w, const fs::path& file) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy_, w, &a)) return false;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        // Only what lies on the screen can be read.
        a.width = std::min(a.width, DisplayWidth(dpy_, DefaultScreen(dpy_)) - std::max(x, 0));
        a.height = std::min(a.height, DisplayHeight(dpy_, DefaultScreen(dpy_)) - std::max(y, 0));
        x = std::max(x, 0);
        y = std::max(y, 0);
        if (a.width <= 0 || a.height <= 0) return false;
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(a.width),
                                static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (!img) return false;
        std::vector<unsigned char> rgb(static_cast<std::size_t>(a.width) * a.height * 3);
        auto channel = [](unsigned long pixel, unsigned long mask) {
            int shift = 0;
            while (mask && !(mask & 1)) {
                mask >>= 1;
                ++shift;
            }
            return static_cast<unsigned char>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
        };
        for (int row = 0; row < a.height; ++row)
            for (int col = 0; col < a.width; ++col) {
                unsigned long p = XGetPixel(img, col, row);
                auto* out = &rgb[(static_cast<std::size_t>(row) * a.width + col) * 3];
                out[0] = channel(p, img->red_mask);
                out[1] = channel(p, img->green_mask);
                out[2] = channel(p, img->blue_mask);
            }
        XDestroyImage(img);
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = static_cast<png_uint_32>(a.width);
        png.height = static_cast<png_uint_32>(a.height);
        png.format = PNG_FORMAT_RGB;
        fs::create_directories(file.parent_path());
        return png_image_write_to_file(&png, file.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    }

private:
    std::optional<Window> search(Window parent, std::string_view title, int depth) {
        Window root, up, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, parent, &root, &up, &children, &n)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < n && !found; ++i) {
            if (name(children[i]) == title) found = children[i];
            else if (depth < 2) found = search(children[i], title, depth + 1);
        }
        if (children) XFree(children);
        return found;
    }

    Display* dpy_;
};

// Another application dragging files onto a window, speaking the X drag-and-drop protocol
// (XDND, version 5) itself: it offers a "text/uri-list", moves, drops or leaves, and hands
// the list over when the target asks for it.
class XdndSource {
public:
    explicit XdndSource(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        self_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        for (auto [slot, name] : {std::pair{&enter_, "XdndEnter"}, {&position_, "XdndPosition"},
                                  {&status_, "XdndStatus"}, {&leave_, "XdndLeave"}, {&drop_, "XdndDrop"},
                                  {&finished_, "XdndFinished"}, {&selection_, "XdndSelection"},
                                  {&copy_, "XdndActionCopy"}, {&uri_list_, "text/uri-list"}})
            *slot = XInternAtom(dpy_, name, False);
    }
    ~XdndSource() {
        if (!dpy_) return;
        XDestroyWindow(dpy_, self_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    void enter(Window target) {
        target_ = target;
        XSetSelectionOwner(dpy_, selection_, self_, CurrentTime);
        send(enter_, {static_cast<long>(self_), 5L << 24, static_cast<long>(uri_list_), 0, 0});
    }
    // To a point of the screen; whether the target would take the drop there.
    bool move(int x, int y) {
        send(position_, {static_cast<long>(self_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                         static_cast<long>(copy_)});
        std::optional<bool> accepted;
        pump([&](XEvent& e) {
            if (e.type == ClientMessage && e.xclient.message_type == status_) accepted = e.xclient.data.l[1] & 1;
            return accepted.has_value();
        });
        return accepted.value_or(false);
    }
    void leave() { send(leave_, {static_cast<long>(self_), 0, 0, 0, 0}); }
    // Drops, serves `uris` when asked; whether the target then said it had finished.
    bool drop(const std::string& uris) {
        send(drop_, {static_cast<long>(self_), 0, CurrentTime, 0, 0});
        return pump([&](XEvent& e) {
            if (e.type == SelectionRequest) serve(e.xselectionrequest, uris);
            return e.type == ClientMessage && e.xclient.message_type == finished_;
        });
    }

private:
    void send(Atom type, std::array<long, 5> data) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target_;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        for (std::size_t i = 0; i < data.size(); ++i) e.xclient.data.l[i] = data[i];
        XSendEvent(dpy_, target_, False, NoEventMask, &e);
        XFlush(dpy_);
    }

    void serve(const XSelectionRequestEvent& req, const std::string& uris) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = req.requestor;
        reply.xselection.selection = req.selection;
        reply.xselection.target = req.target;
        reply.xselection.time = req.time;
        reply.xselection.property = None;
        if (req.target == uri_list_ && req.property != None) {
            XChangeProperty(dpy_, req.requestor, req.property, uri_list_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
            reply.xselection.property = req.property;
        }
        XSendEvent(dpy_, req.requestor, False, NoEventMask, &reply);
        XFlush(dpy_);
    }

    // Handles events until `done` says so or 10 seconds pass.
    template <typename Fn>
    bool pump(Fn done) {
        auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                if (done(e)) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Display* dpy_;
    Window self_ = 0, target_ = 0;
    Atom enter_ = 0, position_ = 0, status_ = 0, leave_ = 0, drop_ = 0, finished_ = 0, selection_ = 0, copy_ = 0,
         uri_list_ = 0;
};

class WindowProgram : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        x_ = XServer::start();
        if (!x_) GTEST_SKIP() << "Xvfb could not be started";
        app_site_ = std::make_unique<Site>(reports_);
        other_site_ = std::make_unique<Site>(reports_);
        ASSERT_TRUE(app_site_->ok() && other_site_->ok());
        other_site_->page("/frame.html", std::string(FRAME_PAGE));
        other_site_->page("/away.html", std::string(AWAY_PAGE));
        app_site_->page("/index.html", replace_all(std::string(BRIDGE_PAGE), "OTHER", other_site_->origin()));
        app_site_->page("/idle.html", std::string(IDLE_PAGE));
    }

    void TearDown() override {
        program_.reset();
        app_site_.reset();
        other_site_.reset();
        x_.reset();
        TempHome::TearDown();
    }

    void start_program(const std::string& page) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
                v.starts_with("XDG_") || v.starts_with("ASAN_OPTIONS=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
                v.starts_with("AT_SPI_BUS_ADDRESS="))
                continue;
            env.emplace_back(v);
        }
        fs::path runtime = home_ / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        env.push_back("HOME=" + home_.string());
        env.push_back("DISPLAY=" + x_->display);
        env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
        env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
        env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
        env.push_back("GDK_BACKEND=x11");
        // No accessibility bus in a test session: looking for one only costs time.
        env.push_back("NO_AT_BRIDGE=1");
        // Nor a session bus, which GTK and WebKit ask for on the main thread at start-up. With
        // none set, GLib would start one through the X server (dbus-launch), and WebKit waits
        // up to 30 s for the accessibility bus that one then starts: the window's main loop,
        // which the show fallback needs, would stand still for as long. A bus that is not
        // there fails at once.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "no-bus").string());
        // Under the asan preset the program is instrumented too. GTK, fontconfig and WebKit keep
        // process-lifetime allocations that leak detection would report at exit, so only leak
        // detection is turned off for the program; the test process keeps its own settings.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0");
        // The show fallback starts counting in the program, so no sooner than this.
        started_ = Clock::now();
        program_ = Child::spawn({CORVANE_DESKTOP_EXE, "--url", app_site_->origin() + page}, env);
        ASSERT_TRUE(program_);
        // The show fallback starts counting just before this line is written.
        ASSERT_TRUE(program_->wait_output("[Corvane] 窗口已就绪（隐藏态）", 30s, false)) << diagnostics();
        ready_seen_ = Clock::now();
    }

    // Whether the page's report of that name came before the show fallback can have looked
    // at the window. Under a heavy load the page may come later than that: then what it saw
    // depends on the race and is not checked.
    bool before_fallback(const std::string& report) {
        auto at = reports_.arrived(report);
        return at && *at < started_ + corvane_desktop::host::SHOW_FALLBACK_DELAY;
    }
    void note_late(const std::string& report) {
        if (auto at = reports_.arrived(report))
            std::cout << "'" << report << "' came "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(*at - started_).count()
                      << " ms after the start, too late to check against the fallback\n";
    }
    // Created hidden: the page saw it hidden, unless the fallback had shown it (which says so
    // on stderr before it shows the window). Exact once the program has ended.
    void expect_hidden_at_load() {
        if (reports_.wait("visible-at-load", 0s) != Json(false)) {
            EXPECT_THAT(program_->err(), ::testing::HasSubstr(FALLBACK_LINE)) << diagnostics();
        }
    }

    std::string diagnostics() {
        return "\nreports: " + reports_.all() + "\nstdout: " + program_->out() + "\nstderr: " + program_->err();
    }

    std::optional<XServer> x_;
    Reports reports_;
    std::unique_ptr<Site> app_site_, other_site_;
    std::unique_ptr<Child> program_;
    Clock::time_point started_, ready_seen_;
};

TEST_F(WindowProgram, BridgeMenuAndSafetyOfTheRealWindow) {
    start_program("/index.html");
    ASSERT_TRUE(reports_.wait("done", 40s)) << diagnostics();
    ASSERT_TRUE(reports_.wait("iframe", 10s)) << diagnostics();

    EXPECT_EQ(reports_.wait("bridge", 0s), Json("object"));
    // With its title, and shown by the front end's command.
    EXPECT_EQ(reports_.wait("title", 0s), Json(TITLE));
    // The configured size is the page's, below the menu bar.
    EXPECT_EQ(reports_.wait("page-size", 0s), Json::parse("[1360,860]"));
    EXPECT_EQ(reports_.wait("inner-size", 0s), Json::parse(R"({"width":1360,"height":860})"));
    EXPECT_EQ(reports_.wait("webview-size", 0s), Json::parse(R"({"width":1360,"height":860})"));
    EXPECT_EQ(reports_.wait("show", 0s), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(reports_.wait("visible-after-show", 0s), Json(true));

    // Commands answer with their result or reject with their exact error text.
    EXPECT_EQ(reports_.wait("version", 0s),
              Json::parse(R"({"ok":{"productVersion":"0.1.0","buildTag":"20261208-release","edition":"基础版",)"
                          R"("hasVideo":false,"unnumbered":false}})"));
    EXPECT_EQ(reports_.wait("deep", 0s),
              (Json{{"err", fmt::format("invalid bridge message: nesting deeper than {} levels", corvane_desktop::request::MAX_DEPTH)}}));
    EXPECT_EQ(reports_.wait("after-deep", 0s), (Json{{"ok", "20261208-release"}}));
    EXPECT_EQ(reports_.wait("set-pref", 0s), Json::parse(R"({"ok":null})"));
    EXPECT_EQ(reports_.wait("missing-arg", 0s),
              (Json{{"err", "invalid args `value` for command `set_pref`: command set_pref missing required key value"}}));
    EXPECT_EQ(reports_.wait("unknown-command", 0s), (Json{{"err", "Command no_such_command not found"}}));
    EXPECT_EQ(reports_.wait("not-granted", 0s), (Json{{"err", "window.set_title is not allowed"}}));
    EXPECT_EQ(reports_.wait("not-on-linux", 0s), (Json{{"err", "tray.new is not available on Linux"}}));
    EXPECT_EQ(reports_.wait("path-join", 0s), (Json{{"ok", "a/c"}}));
    // An event emitted through the back end reaches the page's listener.
    EXPECT_EQ(reports_.wait("event", 0s), Json::parse(R"({"n":1,"text":"你好"})"));

    // A frame of another origin finds no way in.
    Json frame = *reports_.wait("iframe", 0s);
    EXPECT_EQ(frame["handler"], "ok: undefined");
    EXPECT_EQ(frame["own-bridge"], "ok: undefined");
    EXPECT_EQ(frame["parent-bridge"], "threw: SecurityError");
    EXPECT_EQ(frame["parent-event"], "threw: SecurityError");

    // The window as the X server sees it.
    XView x(x_->display);
    ASSERT_TRUE(x.ok());
    auto window = x.find(TITLE, 5s);
    ASSERT_TRUE(window) << diagnostics();
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(x.display(), *window, &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    // The window holds the menu bar above the page, and its minimum leaves the page 1024 x 640.
    EXPECT_EQ(attrs.width, 1360);
    EXPECT_GT(attrs.height, 860);
    const int menu_bar = attrs.height - 860;
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display(), *window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 1024);
    EXPECT_EQ(hints.min_height, 640 + menu_bar);
    EXPECT_FALSE(hints.flags & PMaxSize);

    // Files dragged from another application reach the page as events, with positions in
    // the page and the dropped files' paths; a drag that leaves says so.
    {
        XdndSource files(x_->display);
        ASSERT_TRUE(files.ok());
        int left = 0, top = 0;
        Window child;
        XTranslateCoordinates(x.display(), *window, DefaultRootWindow(x.display()), 0, 0, &left, &top, &child);
        top += menu_bar;  // the page's top-left corner on the screen
        files.enter(*window);
        EXPECT_TRUE(files.move(left + 200, top + 100));
        EXPECT_EQ(reports_.wait("file-drag-enter", 10s), Json::parse(R"({"position":{"x":200,"y":100}})"))
            << diagnostics();
        EXPECT_TRUE(files.move(left + 210, top + 120));
        EXPECT_EQ(reports_.wait("file-drag-over", 10s), Json::parse(R"({"position":{"x":210,"y":120}})"))
            << diagnostics();
        EXPECT_TRUE(files.drop("file:///tmp/a%20b.wav\r\nhttp://example.com/x.wav\r\nfile:///tmp/%E9%9B%A8.wav\r\n"));
        EXPECT_EQ(reports_.wait("file-drop", 10s),
                  Json::parse(R"({"paths":["/tmp/a b.wav","/tmp/雨.wav"],"position":{"x":210,"y":120}})"))
            << diagnostics();

        files.enter(*window);
        EXPECT_TRUE(files.move(left + 5, top + 5));
        files.leave();
        EXPECT_EQ(reports_.wait("file-drag-leave", 10s), Json(nullptr)) << diagnostics();
        // The drop came with no leave: the first leave is the second drag's.
        EXPECT_GT(*reports_.arrived("file-drag-leave"), *reports_.arrived("file-drop"));
    }

    // The menu shortcuts send their events; the second one also makes the page try to leave.
    // Without a window manager the keyboard follows the pointer, and a key that arrives while
    // GTK is still settling its focus can be dropped, so a shortcut is pressed again if its
    // event does not come.
    x.pointer_into(*window);
    auto press = [&](KeySym key, const std::string& event) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            x.key(XK_Control_L, key);
            if (auto payload = reports_.wait(event, 3s)) return payload;
        }
        return std::optional<Json>();
    };
    EXPECT_EQ(press(XK_1, "menu-module-catalog"), Json(nullptr)) << diagnostics();
    EXPECT_EQ(press(XK_comma, "open-prefs"), Json("general")) << diagnostics();

    // The main frame stays on the application's page.
    auto still = reports_.wait("still-here", 10s);
    ASSERT_TRUE(still) << diagnostics();
    EXPECT_EQ(*still, Json(app_site_->origin() + "/index.html"));
    EXPECT_FALSE(reports_.has("away-loaded"));
    EXPECT_TRUE(program_->wait_output("[Corvane] 已拒绝主窗口导航到其他来源: " + other_site_->origin(), 10s))
        << diagnostics();

    std::this_thread::sleep_for(500ms);  // lets the last lines reach the screen; the picture is for people
    fs::path shot = fs::path(CORVANE_BINARY_DIR) / "window-test" / "bridge-page.png";
    EXPECT_TRUE(x.screenshot(*window, shot));
    std::cout << "screenshot: " << shot.string() << "\n";

    // A front end that showed the window in time sees no fallback, once it has looked.
    const bool shown_in_time = before_fallback("show");
    if (shown_in_time) std::this_thread::sleep_until(ready_seen_ + corvane_desktop::host::SHOW_FALLBACK_DELAY + 1s);
    else note_late("show");

    // Quit from the keyboard ends the event loop and the process.
    x.key(XK_Control_L, XK_q);
    auto status = program_->wait_exit(15s);
    ASSERT_TRUE(status) << diagnostics();
    EXPECT_EQ(*status, 0) << diagnostics();

    EXPECT_THAT(program_->out(), ::testing::HasSubstr("[Corvane] 窗口已就绪（隐藏态），等待前端首帧后显示 pos="));
    // No model file in the data folder: the dictionary stays the translator.
    EXPECT_THAT(program_->out(), ::testing::HasSubstr("[Corvane] 翻译引擎未启用，翻译回退词典实现"));
    EXPECT_THAT(program_->err(), ::testing::HasSubstr("[Corvane] 菜单栏里没找到「编辑」，未隐藏"));
    if (shown_in_time) {
        EXPECT_THAT(program_->err(), ::testing::Not(::testing::HasSubstr(FALLBACK_LINE)));
    }
    expect_hidden_at_load();

    // Only the page's own request changed the preferences.
    auto repo = quarn_core::SqliteRepository::open(data_dir() / "quarn.db");
    ASSERT_TRUE(repo);
    auto prefs = (*repo)->prefs_all();
    ASSERT_TRUE(prefs);
    EXPECT_THAT(*prefs, ::testing::ElementsAre(std::pair<std::string, std::string>("page", "1")));
}

TEST_F(WindowProgram, AFrontEndThatNeverShowsTheWindowGetsItShownAfterThreeSecondsAndSigtermClosesIt) {
    start_program("/idle.html");
    ASSERT_TRUE(reports_.wait("visible-at-load", 30s)) << diagnostics();
    ASSERT_TRUE(program_->wait_output(FALLBACK_LINE, 20s)) << diagnostics();
    // Not before three seconds: the line was written before the test saw it, and the
    // program started counting after the test started it.
    const auto shown_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    EXPECT_GE(shown_after, corvane_desktop::host::SHOW_FALLBACK_DELAY)
        << "shown " << shown_after.count() << " ms after the start" << diagnostics();
    EXPECT_EQ(reports_.wait("visible", 10s), Json(true)) << diagnostics();
    // SIGTERM closes the window as the user would, and the program ends normally.
    program_->terminate();
    EXPECT_EQ(program_->wait_exit(0s), std::optional<int>(0)) << diagnostics();
    expect_hidden_at_load();
}

}  // namespace
}  // namespace corvane_test
