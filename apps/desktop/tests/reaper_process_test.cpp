// The REAPER round trip through the real program's `--headless` front door: install into a
// REAPER resource folder, queue two sounds, let the receiver script run them (lua5.4 with
// the stand-in `reaper` table, loaded through the installed start-up script), then read the
// project folder it reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "reaper_mock_run.hpp"

namespace corvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets a fresh temporary home, which holds both the REAPER resource folder and the
// program's queue.
class ReaperProgram : public TempHome {
protected:
    // One headless session: the answer lines by request id.
    std::map<int, Json> session(const std::vector<std::string>& requests) {
        // The answers are looked up as 1, 2, ... in request order, so the ids numbered_requests
        // gives follow that order.
        auto run = run_headless_lines(home_, numbered_requests(requests));
        // EXPECT rather than ASSERT: a short answer list still reaches the checks, and any missing
        // id reads as a null Json.
        EXPECT_EQ(run.lines.size(), requests.size()) << run.process.out << run.process.err;
        std::map<int, Json> answers;
        // If an id repeats, its later line replaces the earlier one.
        for (const auto& [id, line] : run.lines) answers[id] = Json::parse(line);
        return answers;
    }
};

TEST_F(ReaperProgram, InstallDropReceiveAndReadTheProjectFolder) {
    const auto lua = lua_program();
    if (!lua) GTEST_SKIP() << "lua5.4 is not installed: the receiver script cannot be run";
    const fs::path resource = home_ / ".config/REAPER";
    fs::create_directories(resource);
    const fs::path project = home_ / "Projects/Rain";
    fs::create_directories(project);
    // The space in "b b.wav" checks that a path survives the queue and the log unsplit.
    const fs::path a = home_ / "a.wav", b = home_ / "b b.wav";
    write_file(a, "RIFF");
    write_file(b, "RIFF");

    // The two paths as a JSON array, spliced into the raw request text.
    const std::string paths = Json{a.string(), b.string()}.dump();
    auto first = session({
        R"("cmd":"reaper_install")",
        R"("cmd":"reaper_status")",
        R"("cmd":"reaper_drop","args":{"paths":)" + paths + R"(,"mode":1})",
        R"("cmd":"reaper_project_dir")",
    });
    EXPECT_EQ(first[1]["ok"], "已安装并挂上自动启动。请重启 REAPER 生效。");
    EXPECT_EQ(first[2]["ok"], (Json{{"installed", true}, {"script_ready", true}, {"startup_hooked", true},
                                    {"resource_dir", resource.string()}}));
    // reaper_drop answers with how many files it queued, one request file each.
    EXPECT_EQ(first[3]["ok"], 2);
    // Before the receiver has run there is no project record yet, so the program answers with an
    // error asking for a REAPER restart.
    EXPECT_EQ(first[4]["err"], "还没收到 REAPER 的工程信息：请重启一次 REAPER（让接收脚本开始上报）");

    const fs::path queue = home_ / ".local/share/Corvane/reaper-drop";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(queue)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2u);
    MockRun in_reaper;
    in_reaper.home = home_;
    in_reaper.project = (project / "Rain.rpp").string();
    in_reaper.runs = 6;
    in_reaper.queue_names = names;
    // Loads the start-up script that reaper_install wrote, so the receiver is reached as REAPER
    // would reach it.
    const MockResult r = run_reaper_mock(*lua, resource / "Scripts/__startup.lua", resource, in_reaper, home_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.of("insert").size(), 2u);
    // Each request the receiver handled is removed from the queue.
    EXPECT_TRUE(fs::is_empty(queue));
    const std::string log = read_file(home_ / ".local/state/Corvane-reaper.log");
    EXPECT_THAT(log, HasSubstr("OK   mode=1  " + a.string() + "\n"));
    EXPECT_THAT(log, HasSubstr("OK   mode=1  " + b.string() + "\n"));

    auto second = session({R"("cmd":"reaper_project_dir")", R"("cmd":"reaper_drop","args":{"paths":[]})"});
    // The reported folder is the one holding Rain.rpp, and saved is true because a project path
    // was given.
    EXPECT_EQ(second[1]["ok"], (Json{{"dir", project.string()}, {"saved", true}}));
    EXPECT_EQ(second[2]["err"], "没有要投放的文件");
}

}  // namespace
}  // namespace corvane_test
