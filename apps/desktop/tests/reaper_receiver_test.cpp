// The receiver script as REAPER runs it: loaded through the start-up script that
// reaper_install wrote, under lua5.4 with a stand-in `reaper` table on a fake clock, in a
// home folder whose name holds a quote, a backslash, a space and a command substitution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "corvane_desktop/reaper_bridge.hpp"
#include "corvane_desktop/reaper_texts.hpp"
#include "reaper_mock_run.hpp"

namespace corvane_test {
namespace {

namespace texts = corvane_desktop::reaper_texts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Fields = std::vector<std::string>;

class ReaperReceiver : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        lua_ = lua_program();
        if (!lua_) GTEST_SKIP() << "lua5.4 is not installed: the receiver script cannot be run";
        // A quote, $(...), a space and a backslash: any shell that sees this path would create a
        // file named pwned.
        home_w_ = home_ / "it's $(touch pwned) a\\b";
        fs::create_directories(home_w_ / ".config/REAPER");
        ::setenv("HOME", home_w_.c_str(), 1);
        Harness h(data_dir());
        ASSERT_EQ(h.call("reaper_install").value_or(Json()), std::string(texts::INSTALLED));
        fs::create_directories(home_w_ / ".local/state");
        songs_ = home_w_ / "Songs";
        fs::create_directories(songs_);
    }

    fs::path resource() const { return home_w_ / ".config/REAPER"; }
    fs::path startup() const { return resource() / "Scripts/__startup.lua"; }
    fs::path queue() const { return data_dir() / "reaper-drop"; }
    fs::path record() const { return data_dir() / "reaper-project.txt"; }
    fs::path log_file() const { return home_w_ / ".local/state/Corvane-reaper.log"; }

    fs::path sound(const std::string& name) const {
        write_file(songs_ / name, "RIFF");
        return songs_ / name;
    }
    // Writes raw request bodies into the queue, bypassing reaper_drop, so malformed ones can be
    // tested.
    void request(const std::string& name, const std::string& body) const {
        fs::create_directories(queue());
        write_file(queue() / name, body);
    }
    std::vector<std::string> queue_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With error_code, a missing queue folder yields an empty list instead of throwing.
        for (const auto& e : fs::directory_iterator(queue(), ec)) names.push_back(e.path().filename().string());
        return names;
    }

    // A run in the test's home folder.
    MockRun in_home(std::string project, int runs) const {
        MockRun r;
        r.home = home_w_;
        r.project = std::move(project);
        r.runs = runs;
        return r;
    }
    MockResult run(MockRun r) {
        if (r.queue_names.empty()) r.queue_names = queue_names();
        // The working directory is home_ and not home_w_, so a stray pwned file would show up in
        // either folder.
        auto result = run_reaper_mock(*lua_, startup(), resource(), r, home_);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // No shell ever ran: the command substitution in the home folder's name stayed text.
        EXPECT_THAT(result.of("os.execute"), IsEmpty());
        EXPECT_THAT(result.of("io.popen"), IsEmpty());
        EXPECT_FALSE(fs::exists(home_ / "pwned"));
        EXPECT_FALSE(fs::exists(home_w_ / "pwned"));
        return result;
    }

    // The log's messages without their local time stamps, which must have the right form.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_file()));
        // The whole line must match the stamp form; when it does not, m[1] is empty and an empty
        // message is pushed.
        const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
            out.push_back(m[1]);
        }
        return out;
    }

    std::optional<fs::path> lua_;
    fs::path home_w_, songs_;
};

TEST_F(ReaperReceiver, HandlesEveryKindOfRequestOnceAndRemovesIt) {
    const std::string rain = sound("rain drop.wav"), one = sound("mode one.wav"), trail = sound("trail.wav"),
                      boom = sound("boom.wav"), refused = sound("refused.wav");
    const std::string missing = (songs_ / "not there.wav").string();
    Harness h(data_dir());
    // A missing path is still queued, so the count is 2; the receiver logs it as SKIP later.
    ASSERT_EQ(h.call("reaper_drop", Json{{"paths", {rain, missing}}}).value_or(Json()), 2);
    ASSERT_EQ(h.call("reaper_drop", Json{{"paths", {one}}, {"mode", 1}}).value_or(Json()), 1);
    // Trailing spaces, tabs and blank lines after the path are trimmed, so this request inserts
    // trail.wav with mode 1.
    request("trail.req", "1\n" + trail + "  \t \n\n\n");
    // A mode that is not a digit, a body with no line feed and a blank path are each logged as BAD
    // and removed.
    request("letter.req", "a\n" + rain + "\n");
    request("no-line-feed.req", "12");
    request("no-path.req", "3\n   \n");
    request("boom.req", "0\n" + boom + "\n");
    request("refused.req", "0\n" + refused + "\n");
    // Neither name ends in .req, so both are left in the queue untouched.
    request("notes.txt", "0\n" + rain + "\n");
    request(".9-0.req.tmp", "0\n" + rain + "\n");

    const MockResult r = run(in_home((songs_ / "My Song.RPP").string(), 40));

    const std::string script = (resource() / "Scripts/Corvane/corvane_receiver.lua").string();
    EXPECT_THAT(r.of("dofile"), ElementsAre(Fields{script, "ok"}));
    auto inserts = r.of("insert");
    // Sorted because the order in which the queue is handled is not fixed; the third field shows
    // the mode reached insert as a Lua integer.
    std::sort(inserts.begin(), inserts.end());
    EXPECT_THAT(inserts, ElementsAre(Fields{boom, "0", "integer"}, Fields{one, "1", "integer"},
                                     Fields{rain, "0", "integer"}, Fields{refused, "0", "integer"},
                                     Fields{trail, "1", "integer"}));
    auto messages = log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "receiver started");
    // Only the first message has a fixed place, "receiver started"; the rest are sorted.
    std::sort(messages.begin() + 1, messages.end());
    EXPECT_THAT(std::vector<std::string>(messages.begin() + 1, messages.end()),
                ElementsAre("BAD  request body: letter.req", "BAD  request body: no-line-feed.req",
                            "BAD  request body: no-path.req", "FAIL mode=0  " + boom + "  err=no codec",
                            "FAIL mode=0  " + refused + "  err=false", "OK   mode=0  " + rain,
                            "OK   mode=1  " + one, "OK   mode=1  " + trail,
                            "SKIP mode=0  " + missing + "  （文件不存在）"));
    auto left = queue_names();
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre(".9-0.req.tmp", "notes.txt"));
    // The record holds three lines: the project's folder, its file name, and saved.
    EXPECT_EQ(read_file(record()), songs_.string() + "\nMy Song.RPP\nsaved\n");
    std::set<std::string> made;
    for (const auto& m : r.of("mkdir")) made.insert(m[0]);
    // Folders the receiver made: the queue, the log's state folder, and the project folder it
    // reports.
    EXPECT_EQ(made, (std::set<std::string>{queue().string(), (home_w_ / ".local/state").string(), songs_.string()}));
    // A single pending deferred call at the end shows the loop re-armed itself on its last run.
    EXPECT_THAT(r.of("pending"), ElementsAre(Fields{"1"})) << "the loop keeps itself armed";
}

TEST_F(ReaperReceiver, PollsEveryTenthOfASecondAndReportsEverySecond) {
    const MockResult r = run(in_home("", 40));
    std::vector<std::string> drains, reports;
    for (const auto& d : r.of("drain")) {
        drains.push_back(d[0]);
        EXPECT_EQ(d[1], queue().string());
    }
    for (const auto& p : r.of("project")) {
        reports.push_back(p[0]);
        EXPECT_EQ(p[1], "");
        // Each report gives an empty project path here, since the project is "", and the fixed
        // third field 4096.
        EXPECT_EQ(p[2], "4096");
    }
    // Runs come every 0.0625 s, so every second run drains; the clocks of the last drain and
    // report start at 0, so the first run does both.
    ASSERT_EQ(drains.size(), 20u);
    // With i = 1 the expected clock is 5000.1875, and with i = 19 it is 5002.4375, the last drain
    // within 40 runs × 0.0625 s = 2.5 s.
    for (std::size_t i = 0; i < drains.size(); ++i) EXPECT_EQ(drains[i], fmt::format("{:.4f}", 5000.0625 + 0.125 * i));
    EXPECT_THAT(reports, ElementsAre("5000.0000", "5000.0625", "5001.0625", "5002.0625"));
    EXPECT_THAT(r.of("pending"), ElementsAre(Fields{"1"}));
}

// The second load runs the receiver's file again but adds neither another loop nor another
// "receiver started" line.
TEST_F(ReaperReceiver, ASecondLoadEndsAtTheGuard) {
    const std::string rain = sound("rain.wav");
    request("1-0.req", "0\n" + rain + "\n");
    MockRun twice = in_home("", 10);
    twice.loads = 2;
    const MockResult r = run(twice);
    EXPECT_EQ(r.of("dofile").size(), 2u);
    EXPECT_EQ(r.of("insert").size(), 1u);
    EXPECT_THAT(log_messages(), ElementsAre("receiver started", "OK   mode=0  " + rain));
    EXPECT_THAT(r.of("pending"), ElementsAre(Fields{"1"}));
}

// Without HOME the script loads fine but makes no folder, reports nothing, leaves the request
// queued and arms no loop, so pending is 0.
TEST_F(ReaperReceiver, WithoutHomeItDoesNothing) {
    request("1-0.req", "0\n" + sound("rain.wav").string() + "\n");
    MockRun homeless = in_home("", 10);
    homeless.home.reset();
    const MockResult r = run(homeless);
    EXPECT_THAT(r.of("dofile"), ElementsAre(Fields{(resource() / "Scripts/Corvane/corvane_receiver.lua").string(), "ok"}));
    EXPECT_THAT(r.of("mkdir"), IsEmpty());
    EXPECT_THAT(r.of("project"), IsEmpty());
    EXPECT_THAT(r.of("pending"), ElementsAre(Fields{"0"}));
    EXPECT_THAT(queue_names(), ElementsAre("1-0.req"));
    EXPECT_FALSE(fs::exists(log_file()));
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ReaperReceiver, WithoutFileExistsNothingIsInserted) {
    request("1-0.req", "0\n" + sound("rain.wav").string() + "\n");
    MockRun without = in_home("", 2);
    // With this flag the request is still taken off the queue, but it is logged as SKIP and
    // nothing is inserted.
    without.flags = "no_file_exists";
    const MockResult r = run(without);
    EXPECT_THAT(r.of("insert"), IsEmpty());
    EXPECT_THAT(log_messages(), ElementsAre("receiver started", "SKIP mode=0  " + (songs_ / "rain.wav").string() +
                                                                    "  （文件不存在）"));
    EXPECT_THAT(queue_names(), IsEmpty());
}

TEST_F(ReaperReceiver, RecordsTheProjectFolder) {
    const std::string fallback = (home_w_ / "Documents/REAPER Media").string();
    struct Case {
        std::string project;
        std::optional<std::string> ini;
        std::string record;
    };
    // A path ending in .rpp or .RPP is split into folder and file name, even with backslashes. Any
    // other project, including "-" (no GetProjectPath at all), gives unsaved. The first non-blank
    // defrecpath line of reaper.ini is used with trailing whitespace trimmed, and without one the
    // Documents/REAPER Media fallback is used.
    const std::vector<Case> cases{
        {"/p/My Song.RPP", std::nullopt, "/p\nMy Song.RPP\nsaved\n"},
        {R"(C:\Projects\a.rpp)", std::nullopt, "C:\\Projects\na.rpp\nsaved\n"},
        {"", "[reaper]\ndefrecpath=/rec/path \t\r\ndefrecpath=/second\n", "/rec/path\n\nunsaved\n"},
        {"/p/song.rpp-bak", "defrecpath=/rec\n", "/rec\n\nunsaved\n"},
        {"-", "defrecpath=/rec\n", "/rec\n\nunsaved\n"},
        {"", "defrecpath=  \n", fallback + "\n\nunsaved\n"},
        {"", "xdefrecpath=/no\n", fallback + "\n\nunsaved\n"},
        {"", std::nullopt, fallback + "\n\nunsaved\n"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(record(), ec);
        fs::remove(resource() / "reaper.ini", ec);
        if (c.ini) write_file(resource() / "reaper.ini", *c.ini);
        // Zero deferred runs: only the report made at load is tested.
        const MockResult r = run(in_home(c.project, 0));
        EXPECT_EQ(read_file(record()), c.record) << c.project;
        const std::string folder = c.record.substr(0, c.record.find('\n'));
        ASSERT_FALSE(r.of("mkdir").empty()) << c.project;
        // The last mkdir is the reported folder, with 0 as its second field.
        EXPECT_THAT(r.of("mkdir").back(), ElementsAre(folder, "0")) << c.project;
    }
}

TEST_F(ReaperReceiver, FollowsAbsoluteXdgFoldersLikeTheApplication) {
    const fs::path data = home_ / "xdg data", state = home_ / "xdg state";
    fs::create_directories(data / "Corvane/reaper-drop");
    fs::create_directories(state);
    // /gone.wav does not exist, so the request must end as a SKIP in the log under XDG_STATE_HOME.
    write_file(data / "Corvane/reaper-drop/1-0.req", "0\n/gone.wav\n");
    MockRun run_in_xdg = in_home("", 2);
    run_in_xdg.queue_names = {"1-0.req"};
    run_in_xdg.extra_env = {"XDG_DATA_HOME=" + data.string(), "XDG_STATE_HOME=" + state.string()};
    run(run_in_xdg);
    EXPECT_FALSE(fs::exists(data / "Corvane/reaper-drop/1-0.req"));
    EXPECT_THAT(read_file(state / "Corvane-reaper.log"), ::testing::HasSubstr("SKIP mode=0  /gone.wav"));
    // The record lands under XDG_DATA_HOME and, with no project, ends unsaved.
    EXPECT_THAT(read_file(data / "Corvane/reaper-project.txt"), ::testing::EndsWith("\n\nunsaved\n"));

    // A relative variable is ignored, as the application ignores it.
    run_in_xdg.extra_env = {"XDG_DATA_HOME=xdg data", "XDG_STATE_HOME=xdg state"};
    request("2-0.req", "0\n/gone.wav\n");
    run_in_xdg.queue_names = {"2-0.req"};
    run(run_in_xdg);
    EXPECT_THAT(queue_names(), IsEmpty());
    // Only this run's lines are in the default log, because the first run logged under the XDG
    // state folder.
    EXPECT_THAT(log_messages(), ElementsAre("receiver started", "SKIP mode=0  /gone.wav  （文件不存在）"));
}

}  // namespace
}  // namespace corvane_test
