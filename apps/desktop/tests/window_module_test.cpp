// The window's libraries are the window module's: a headless start never maps them, and
// window mode finds the module beside the program or in the installed layout, or ends
// start-up with a clear failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_desktop/host/window_module.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using ::testing::HasSubstr;

class WindowModule : public TempHome {};

TEST_F(WindowModule, AHeadlessProcessMapsNoneOfTheWindowsLibraries) {
    StartedProgram program(CORVANE_DESKTOP_EXE, {"--headless"}, home_);
    program.write(R"({"id":1,"cmd":"get_version_info"})"
                  "\n");
    // Started up and serving: everything it loads at start is mapped by now.
    ASSERT_TRUE(program.wait_for_line(R"("id":1)")) << program.output().err;
    const std::string maps = read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
    ASSERT_NE(maps.find("libc.so"), std::string::npos);
    for (const char* library : {"libwebkit2gtk", "libgtk-3", "libjavascriptcoregtk", "libgdk-3"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
    program.close_input();
    EXPECT_EQ(program.finish().status, 0);
}

TEST(WindowModulePlaces, AreBesideAndInstalledForAnAbsoluteProgramFolderAndNoneOtherwise) {
    const auto places = corvane_desktop::host::window_module_places("/opt/corvane/bin");
    ASSERT_EQ(places.size(), 2U);
    EXPECT_EQ(places[0], fs::path("/opt/corvane/bin/corvane_window.so"));
    EXPECT_TRUE(places[1].is_absolute()) << places[1];
    EXPECT_EQ(places[1].filename(), "corvane_window.so");
    for (const char* dir : {"", "bin", "./bin"}) {
        SCOPED_TRACE(dir);
        EXPECT_THAT(corvane_desktop::host::window_module_places(dir), ::testing::IsEmpty());
    }
}

// Window mode on a display that cannot be opened: a module that loaded gets as far as
// GTK's start, which fails; one that is missing or broken fails before.
TEST_F(WindowModule, IsFoundBesideTheProgramOrInTheInstalledLayoutAndFailsClearlyOtherwise) {
    enum class Place { Beside, Installed, Nowhere, BrokenBeside };
    struct Case {
        const char* name;
        Place place;
        const char* failure;
    } cases[] = {
        {"beside the program", Place::Beside, "启动 Corvane 失败: cannot open the display"},
        {"installed layout", Place::Installed, "启动 Corvane 失败: cannot open the display"},
        {"missing", Place::Nowhere, "启动 Corvane 失败: 找不到窗口模块 corvane_window.so（查找过："},
        {"not a module", Place::BrokenBeside, "启动 Corvane 失败: 窗口模块 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(log_dir());
        ProgramCopy copy(c.place == Place::Installed ? "bin" : "");
        const auto places = corvane_desktop::host::window_module_places(copy.dir());
        std::error_code ec;
        if (c.place == Place::Beside) fs::create_hard_link(CORVANE_WINDOW_MODULE, places[0], ec);
        if (c.place == Place::Installed) {
            fs::create_directories(places[1].parent_path());
            fs::create_hard_link(CORVANE_WINDOW_MODULE, places[1], ec);
        }
        if (c.place == Place::BrokenBeside) write_file(places[0], "not a shared object");
        ASSERT_FALSE(ec) << ec.message();

        // GTK keeps allocations for the life of the process that leak checking would report.
        const char* asan = std::getenv("ASAN_OPTIONS");
        StartedProgram program(copy.exe(), {"--url", "http://127.0.0.1:9/"}, home_,
                               {"DISPLAY=:4242", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11",
                                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") +
                                    "detect_leaks=0"});
        program.close_input();
        auto r = program.finish();
        EXPECT_EQ(r.status, 101);
        EXPECT_THAT(r.err, HasSubstr(c.failure));
        if (c.place == Place::BrokenBeside) {
            EXPECT_THAT(r.err, HasSubstr(" 无法载入："));
        }
        EXPECT_THAT(crash_log(), HasSubstr(c.failure));
    }
}

}  // namespace
}  // namespace corvane_test
