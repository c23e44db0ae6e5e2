// The window front door's decisions that need no display: menu events and shortcuts, the
// off-screen test, the background colour, origins, the grant and the path helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "corvane_desktop/app_config.hpp"
#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_desktop/host/core_services.hpp"
#include "corvane_desktop/host/file_drop.hpp"
#include "corvane_desktop/host/menu.hpp"
#include "corvane_desktop/host/origin.hpp"
#include "corvane_desktop/host/window_setup.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;
using namespace corvane_desktop::host;

// Ids must match exactly. "open-prefs" sends "general". "prefs-" plus a suffix sends that suffix,
// even an empty one. Each menu-* id sends itself with a null payload. A suffixed id, a different
// case, a trailing space or an empty id sends nothing.
TEST(MenuEvents, EachIdSendsItsEventAndOthersSendNothing) {
    struct Case {
        std::string_view id;
        std::optional<std::pair<std::string, Json>> event;
    };
    const Case cases[] = {
        {"open-prefs", {{"open-prefs", "general"}}},
        {"prefs-audio", {{"open-prefs", "audio"}}},
        {"prefs-general", {{"open-prefs", "general"}}},
        {"prefs-", {{"open-prefs", ""}}},
        {"menu-import-audio", {{"menu-import-audio", nullptr}}},
        {"menu-import-library", {{"menu-import-library", nullptr}}},
        {"menu-export-library", {{"menu-export-library", nullptr}}},
        {"menu-module-catalog", {{"menu-module-catalog", nullptr}}},
        {"menu-module-ucs", {{"menu-module-ucs", nullptr}}},
        {"menu-toggle-mark", {{"menu-toggle-mark", nullptr}}},
        {"menu-import-audio2", std::nullopt},
        {"Menu-import-audio", std::nullopt},
        {"open-prefs ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto event = menu::menu_event(c.id);
        // This ASSERT stops the test before c.event could be dereferenced while empty.
        ASSERT_EQ(event.has_value(), c.event.has_value()) << c.id;
        if (!event) continue;
        EXPECT_EQ(event->name, c.event->first) << c.id;
        EXPECT_EQ(event->payload, c.event->second) << c.id;
    }
}

// Collects the application items of a menu, submenus included.
void app_items(const std::vector<menu::Item>& items, std::vector<const menu::Item*>& out) {
    for (const auto& item : items) {
        // Recurses into the children of every item, not only App items, so nested application
        // items are found too.
        if (item.kind == menu::Item::Kind::App) out.push_back(&item);
        app_items(item.items, out);
    }
}

TEST(MenuBar, EveryApplicationItemSendsAnEventAndItsShortcutParses) {
    auto bar = menu::menu_bar();
    std::vector<std::string_view> titles;
    for (const auto& m : bar) titles.push_back(m.title);
    // The top-level titles in order. Adding or renaming a menu changes this list.
    EXPECT_THAT(titles, ::testing::ElementsAre("Corvane", "文件", "设置", "显示", "窗口"));
    // The Edit menu sits inside Settings, so hiding it by its title finds no top-level menu.
    EXPECT_THAT(titles, ::testing::Not(::testing::Contains(menu::EDIT_MENU_TITLE)));

    std::vector<const menu::Item*> items;
    for (const auto& m : bar) app_items(m.items, items);
    // Adding or removing an application item anywhere in the bar must update this count.
    ASSERT_EQ(items.size(), 12u);
    for (const auto* item : items) {
        EXPECT_TRUE(menu::menu_event(item->id)) << item->id;
        if (!item->accelerator.empty()) {
            EXPECT_TRUE(menu::parse_accelerator(item->accelerator)) << item->accelerator;
        }
    }
}

TEST(MenuBar, AcceleratorNotation) {
    struct Case {
        std::string_view text;
        std::optional<menu::Accelerator> want;
    };
    // From the tie below, the field order is ctrl, shift, alt, super, key. In "CmdOrCtrl++" the
    // last "+" is the key, not a separator. A trailing "+" with no key fails, and so does an
    // unknown modifier.
    const Case cases[] = {
        {"CmdOrCtrl+,", menu::Accelerator{true, false, false, false, ","}},
        {"CmdOrCtrl+1", menu::Accelerator{true, false, false, false, "1"}},
        {"CmdOrCtrl++", menu::Accelerator{true, false, false, false, "+"}},
        {"Shift+Alt+F11", menu::Accelerator{false, true, true, false, "F11"}},
        {"Super+Q", menu::Accelerator{false, false, false, true, "Q"}},
        {"F11", menu::Accelerator{false, false, false, false, "F11"}},
        {"Hyper+1", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = menu::parse_accelerator(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (!got) continue;
        // Compares the five fields one by one.
        EXPECT_EQ(std::tie(got->ctrl, got->shift, got->alt, got->super, got->key),
                  std::tie(c.want->ctrl, c.want->shift, c.want->alt, c.want->super, c.want->key))
            << c.text;
    }
}

// A ScreenRect is {{x, y}, {width, height}}. An edge that only touches the screen gives no
// overlap: x 1920 on a screen 1920 wide is off. At (1919, 1079) the overlap is 1x1, so it counts.
// A missing input or an empty monitor list gives false.
TEST(WindowSetup, OnScreenNeedsAnOverlapOfAtLeastOnePixel) {
    const std::vector<ScreenRect> one{{{0, 0}, {1920, 1080}}};
    const std::vector<ScreenRect> two{{{0, 0}, {1920, 1080}}, {{1920, 0}, {1280, 1024}}};
    struct Case {
        std::optional<Position> pos;
        std::optional<Size> size;
        std::optional<std::vector<ScreenRect>> monitors;
        bool on_screen;
    };
    const Case cases[] = {
        {Position{100, 100}, Size{1360, 860}, one, true},
        {Position{1920, 0}, Size{800, 600}, one, false},      // touches the right edge only
        {Position{-800, 0}, Size{800, 600}, one, false},      // touches the left edge only
        {Position{0, 1080}, Size{800, 600}, one, false},      // touches the bottom edge only
        {Position{1919, 1079}, Size{800, 600}, one, true},    // one pixel in
        {Position{-799, -599}, Size{800, 600}, one, true},    // one pixel in, from above left
        {Position{2500, 100}, Size{800, 600}, one, false},
        {Position{2500, 100}, Size{800, 600}, two, true},     // on the second monitor
        {Position{2147483000, 0}, Size{4000000000u, 600}, one, false},  // no wrap-around
        {std::nullopt, Size{800, 600}, one, false},
        {Position{0, 0}, std::nullopt, one, false},
        {Position{0, 0}, Size{800, 600}, std::nullopt, false},
        {Position{0, 0}, Size{800, 600}, std::vector<ScreenRect>{}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The case index is printed because the cases have no names.
        EXPECT_EQ(on_any_screen(c.pos, c.size, c.monitors), c.on_screen) << "case " << i;
    }
}

TEST(WindowSetup, BackgroundFollowsThemeAndStyle) {
    using Prefs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::optional<Prefs> prefs;
        app_config::Rgba colour;
    };
    // The colour follows the pair of theme and uiStyle. "Dark" with a capital is not dark. A theme
    // with no uiStyle, and no theme at all, get their own colours. Empty or missing prefs fall to
    // the same colour as uiStyle "classic". When a key repeats, the first entry counts.
    const Case cases[] = {
        {Prefs{{"theme", "dark"}, {"uiStyle", "workbench"}}, {26, 24, 21}},
        {Prefs{{"theme", "light"}, {"uiStyle", "workbench"}}, {0xDE, 0xDA, 0xD0}},
        {Prefs{{"theme", "dark"}, {"uiStyle", "modern"}}, {0x0D, 0x11, 0x14}},
        {Prefs{{"theme", "Dark"}, {"uiStyle", "modern"}}, {0xF7, 0xF8, 0xF9}},
        {Prefs{{"theme", "dark"}}, {0x2B, 0x2B, 0x30}},
        {Prefs{{"uiStyle", "classic"}}, {0xE8, 0xE8, 0xE8}},
        {Prefs{{"theme", "dark"}, {"theme", "light"}, {"uiStyle", "modern"}}, {0x0D, 0x11, 0x14}},  // first wins
        {Prefs{}, {0xE8, 0xE8, 0xE8}},
        {std::nullopt, {0xE8, 0xE8, 0xE8}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto c = background_colour(cases[i].prefs);
        EXPECT_EQ(c, cases[i].colour) << "case " << i;
        // Every case must be fully opaque.
        EXPECT_EQ(c.a, 255) << "case " << i;
    }
}

TEST(WindowSetup, TitleAndReadyLine) {
    EXPECT_EQ(window_title(), "Corvane 0.1.0 · 20261208-release");
    EXPECT_EQ(window_ready_line(Position{-5, 20}, Size{1360, 860}),
              "[Corvane] 窗口已就绪（隐藏态），等待前端首帧后显示 pos=(-5, 20) size=1360x860");
    // A missing position or size is printed as "(unknown)".
    EXPECT_EQ(window_ready_line(std::nullopt, std::nullopt),
              "[Corvane] 窗口已就绪（隐藏态），等待前端首帧后显示 pos=(unknown) size=(unknown)");
}

// The show fallback acts only on a window that says it is hidden.
TEST(WindowSetup, ShowFallbackActsOnlyOnAHiddenWindow) {
    // Records show and focus calls in order and reports whatever visibility it is given.
    struct FakeWindow : MainWindow {
        std::optional<bool> visible;
        std::vector<std::string> calls;
        void show() override { calls.push_back("show"); }
        void set_focus() override { calls.push_back("focus"); }
        std::optional<bool> is_visible() const override { return visible; }
    };
    struct Case {
        std::optional<bool> visible;
        bool acts;
    };
    // Only a window that reports false is acted on. True or unknown leaves it alone and prints
    // nothing. When it acts, it shows, then focuses, and writes one stderr line.
    for (auto c : {Case{false, true}, Case{true, false}, Case{std::nullopt, false}}) {
        FakeWindow w;
        w.visible = c.visible;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(show_if_still_hidden(&w), c.acts);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.calls, (c.acts ? std::vector<std::string>{"show", "focus"} : std::vector<std::string>{}));
        EXPECT_EQ(err, c.acts ? "[Corvane] 前端未在 3 秒内就绪，兜底显示窗口\n" : "");
    }
    // A null window is never acted on.
    EXPECT_FALSE(show_if_still_hidden(nullptr));
}

TEST(FileDrop, LocalFilesOfAUriListAndThePayloads) {
    // Only file URIs with an empty host or "localhost" are kept, and they are percent-decoded,
    // UTF-8 bytes included. Comment lines, other schemes and other hosts are skipped. The last
    // line counts even without a trailing CRLF.
    EXPECT_EQ(file_drop::paths_from_uri_list("file:///tmp/a%20b.wav\r\n"
                                             "# a comment\r\n"
                                             "http://example.com/c.wav\r\n"
                                             "file://localhost/tmp/%E9%9B%A8.wav\r\n"
                                             "file://elsewhere/tmp/d.wav\r\n"
                                             "file:///tmp/last.aif"),
              (std::vector<std::string>{"/tmp/a b.wav", "/tmp/雨.wav", "/tmp/last.aif"}));
    EXPECT_EQ(file_drop::paths_from_uri_list(""), std::vector<std::string>{});
    // A position goes under "position" with x and y. A drop adds "paths" before it.
    EXPECT_EQ(file_drop::position_payload(3, -4).dump(), R"({"position":{"x":3,"y":-4}})");
    EXPECT_EQ(file_drop::drop_payload({"/a", "/b"}, 1, 2).dump(), R"({"paths":["/a","/b"],"position":{"x":1,"y":2}})");
}

TEST(Origins, OfPageAddresses) {
    struct Case {
        std::string_view url;
        std::optional<std::string> origin;
    };
    // Scheme and host are lowercased. The default port (80 for http, 443 for https), the path,
    // query, fragment and user info are dropped. IPv6 brackets are kept. Schemes other than http
    // and https, and text that is not a URL, give nullopt.
    const Case cases[] = {
        {"http://localhost:1420/index.html", "http://localhost:1420"},
        {"HTTP://LocalHost:1420", "http://localhost:1420"},
        {"http://127.0.0.1:80/a?b#c", "http://127.0.0.1"},
        {"https://example.com:443/", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443"},
        {"http://[::1]:1420/x", "http://[::1]:1420"},
        {"http://user:pw@127.0.0.1:9/x", "http://127.0.0.1:9"},
        {"file:///tmp/index.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/html,hi", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;

    // Scheme, host and port must all match, with the host compared whole. Two addresses that have
    // no origin are never the same.
    EXPECT_TRUE(same_origin("http://127.0.0.1:1420/index.html", "http://127.0.0.1:1420/other/page.html"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:1420/", "http://127.0.0.1:1421/"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:1420/", "https://127.0.0.1:1420/"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:1420/", "http://127.0.0.1.evil.test:1420/"));
    EXPECT_FALSE(same_origin("about:blank", "about:blank"));
}

TEST(AppConfig, PageAddressAndGrant) {
    EXPECT_EQ(app_config::build().url, "http://localhost:1420/index.html");
    EXPECT_EQ(app_config::build("http://127.0.0.1:5000/test.html").url, "http://127.0.0.1:5000/test.html");
    EXPECT_EQ(app_config::resolve_page("http://h:1", "index.html"), "http://h:1/index.html");
    // The page replaces the last path segment. The slash inside the query is not taken as part of
    // the path.
    EXPECT_EQ(app_config::resolve_page("http://h:1/app/main.html?x=/y", "index.html"), "http://h:1/app/index.html");

    const auto& main = app_config::MAIN_WINDOW;
    EXPECT_FALSE(main.visible);
    EXPECT_EQ(std::tie(main.width, main.height, main.min_width, main.min_height), std::tuple(1360, 860, 1024, 640));

    // A set of the entries must be as large as the list, so the list holds no duplicates.
    std::set<std::string_view> distinct(app_config::GRANTED_OPERATIONS.begin(), app_config::GRANTED_OPERATIONS.end());
    EXPECT_EQ(distinct.size(), app_config::GRANTED_OPERATIONS.size());
    for (auto op : {"window.title", "window.is_visible", "dialog.open", "event.emit", "path.join", "app.version"})
        EXPECT_TRUE(app_config::is_granted(op)) << op;
    // Matching is exact: a trailing space or an empty name is not granted.
    for (auto op : {"window.set_title", "window.set_size", "window.show", "window.create", "webview.create_webview",
                    "fs.read_file", "shell.open", "process.exit", "window.title ", ""})
        EXPECT_FALSE(app_config::is_granted(op)) << op;
}

TEST(CoreServices, ApplicationInformationAndPathHelpers) {
    struct Case {
        std::string_view op;
        std::string_view args;
        Answer want;
    };
    // path.join collapses "..", and an absolute segment restarts the path. dirname ignores a
    // trailing slash. extname comes without its dot and keeps its case. basename strips ext only
    // when it matches, written with or without the dot. Bad argument types and unknown directories
    // come back as error answers.
    const Case cases[] = {
        {"app.name", "{}", Json("Corvane")},
        {"app.version", "{}", Json("0.1.0")},
        {"app.identifier", "{}", Json("com.corvane.desktop")},
        {"path.join", R"({"paths":["a","b","../c"]})", Json("a/c")},
        {"path.join", R"({"paths":["a","/b"]})", Json("/b")},
        {"path.normalize", R"({"path":"/a/./b//c/"})", Json("/a/b/c")},
        {"path.dirname", R"({"path":"/a/b/c.wav"})", Json("/a/b")},
        {"path.dirname", R"({"path":"/a/b/"})", Json("/a")},
        {"path.dirname", R"({"path":"c.wav"})", Json(".")},
        {"path.extname", R"({"path":"/a/b/c.WAV"})", Json("WAV")},
        {"path.extname", R"({"path":"/a/b/noext"})", Json("")},
        {"path.basename", R"({"path":"/a/b/c.wav"})", Json("c.wav")},
        {"path.basename", R"({"path":"/a/b/c.wav","ext":"wav"})", Json("c")},
        {"path.basename", R"({"path":"/a/b/c.wav","ext":".mp3"})", Json("c.wav")},
        {"path.is_absolute", R"({"path":"/a"})", Json(true)},
        {"path.is_absolute", R"({"path":"a/b"})", Json(false)},
        {"path.dirname", R"({"path":3})", std::unexpected(std::string("invalid args for path.dirname: `path` must be a text"))},
        {"path.join", R"({"paths":"a"})",
         std::unexpected(std::string("invalid args for path.join: `paths` must be a list of texts"))},
        {"path.resolve_directory", R"({"directory":"nowhere"})", std::unexpected(std::string("unknown directory: nowhere"))},
    };
    for (const auto& c : cases) {
        auto got = core::call(c.op, Json::parse(c.args));
        // The outer result must succeed even when the answer is an error, since the table compares
        // the answer itself.
        ASSERT_TRUE(got) << c.op << " " << c.args;
        EXPECT_EQ(*got, c.want) << c.op << " " << c.args;
    }
    // Operations the window front door answers itself, or that are not granted.
    EXPECT_FALSE(core::call("window.title", Json::object()));
    EXPECT_FALSE(core::call("path.delete", Json::object()));

    auto resolved = core::call("path.resolve", Json::parse(R"({"paths":["x","../y"]})"));
    // Requires both the outer call and the answer inside it to succeed.
    ASSERT_TRUE(resolved && *resolved);
    // "x/../y" is resolved against the current directory.
    EXPECT_EQ(**resolved, (fs::current_path() / "y").string());
}

class CoreDirectories : public TempHome {};

TEST_F(CoreDirectories, NamedFoldersFollowHome) {
    auto dir = [](std::string_view kind) {
        // The two value() calls throw if either the call or its answer fails.
        return core::call("path.resolve_directory", Json{{"directory", kind}}).value().value().get<std::string>();
    };
    // The named folders must match the fixture's data and log directories.
    EXPECT_EQ(dir("appData"), data_dir().string());
    EXPECT_EQ(dir("appLog"), log_dir().string());
    // The resource folder must exist as a directory.
    EXPECT_TRUE(fs::is_directory(dir("resource")));
}

TEST(CoreServices, EventNames) {
    // Hyphens, colons, slashes and underscores are accepted. Empty names, spaces, semicolons and
    // non-ASCII text are rejected.
    for (auto name : {"open-prefs", "menu:item/1", "a_b", "X"}) EXPECT_TRUE(core::valid_event_name(name)) << name;
    for (auto name : {"", "with space", "semi;colon", "引号"}) EXPECT_FALSE(core::valid_event_name(name)) << name;
}

}  // namespace
}  // namespace corvane_test
