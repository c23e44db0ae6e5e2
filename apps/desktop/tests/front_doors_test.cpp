/*
 * Tests both front doors of the desktop program. The headless line loop is first driven in-process
 * over pipes, with made-up commands covering events, main-thread calls and panics. Then the real
 * program is run through `--headless` (JSON lines on stdin and stdout) and through `call` (one
 * command, result on stdout). Further tests cover over-deep or very wide requests, a damaged prefs
 * file, and a catalogue that cannot open at start-up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/request_json.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;

// Parses each line of output as its own JSON value; a line that is not JSON, including an empty
// one, throws and fails the test.
std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
}

// The panic hook is installed so that a panicking command becomes an error answer ("task panicked:
// …") instead of ending the test process.
class HeadlessLoop : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ensure_panic_hook();
    }
};

TEST_F(HeadlessLoop, AnswersEachLineByIdWithEventsInterleaved) {
    auto main_id = std::this_thread::get_id();
    std::vector<CommandEntry> list;
    // `echo` answers with its required `text` argument.
    list.push_back(sync_cmd("echo", [](const CommandContext&, std::string text) { return text; },
                            Req<std::string>{"text"}));
    // `count` emits n progress events. It then checks, through `run_on_main`, that the callback
    // ran on the test's thread; an answer of `ok:2` shows that it did.
    list.push_back(async_cmd("count", [main_id](const CommandContext& ctx, std::uint32_t n) -> std::expected<std::uint32_t, std::string> {
        for (std::uint32_t i = 1; i <= n; ++i) ctx.app.emit("count-progress", Json{{"done", i}, {"total", n}});
        auto on_main = ctx.app.run_on_main([main_id] { return std::this_thread::get_id() == main_id; });
        if (!on_main || !*on_main) return std::unexpected(std::string("not on main"));
        return n;
    }, Req<std::uint32_t>{"n"}));
    // `boom` panics, which exercises the panic-to-error path.
    list.push_back(sync_cmd("boom", [](const CommandContext&) -> int { panic("headless boom"); }));

    // The `in` pipe feeds requests to the loop, and the `out` pipe collects its answers and
    // events.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // The input mixes cases: a blank line (no answer expected), a CRLF ending, a line that is not
    // JSON, a string id with an unknown command, missing args, a panic, a missing `cmd`, and a
    // line over the 64-byte limit. The final line has no line feed and must still be served.
    std::string input =
        "{\"id\":1,\"cmd\":\"echo\",\"args\":{\"text\":\"你好\"}}\n"
        "\n"
        "{\"id\":2,\"cmd\":\"count\",\"args\":{\"n\":2}}\r\n"
        "not json\n"
        "{\"id\":\"three\",\"cmd\":\"missing\"}\n"
        "{\"id\":4,\"cmd\":\"echo\"}\n"
        "{\"id\":5,\"cmd\":\"boom\"}\n"
        "{\"id\":6,\"args\":{}}\n"
        "{\"id\":8,\"cmd\":\"echo\",\"args\":{\"text\":\"a line over the length limit\"}}\n"
        "{\"id\":7,\"cmd\":\"echo\",\"args\":{\"text\":\"last\"}}";  // no final line feed
    // All input is written, and the write end closed, before serving starts, so the loop reaches
    // end of file and returns. The input is small enough to fit in the pipe's buffer.
    ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);

    Harness h(data_dir());  // only for a state to serve
    // 64 is the line-length limit, in bytes; the loop returns 0 once its input ends.
    EXPECT_EQ(host::serve_headless(in[0], out[1], list, h.state(), 64), 0);
    ::close(in[0]);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // Reading stops at end of file, which comes because `out[1]` was closed just above.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);

    std::map<std::string, Json> answers;
    std::vector<std::string> unnamed;  // answers to lines without a readable id, in order
    std::vector<Json> events;
    // Line positions are recorded to check later that events come before their command's answer.
    std::size_t answer2_at = 0, last_event_at = 0, line_no = 0;
    for (const auto& line : json_lines(text)) {
        ++line_no;
        // An event line carries exactly two keys, `event` and `payload`.
        if (line.contains("event")) {
            EXPECT_EQ(line.size(), 2u);
            events.push_back(line);
            last_event_at = line_no;
            continue;
        }
        // Lines whose id could not be read are answered with a null id, so they are kept in input
        // order.
        if (line["id"].is_null()) unnamed.push_back(line["err"].get<std::string>());
        else answers[line["id"].dump()] = line;
        if (line["id"] == 2) answer2_at = line_no;
    }
    EXPECT_EQ(answers["1"].dump(), R"({"id":1,"ok":"你好"})");
    EXPECT_EQ(answers["2"].dump(), R"({"id":2,"ok":2})");
    ASSERT_EQ(unnamed.size(), 2u);
    EXPECT_THAT(unnamed[0], ::testing::StartsWith("invalid request: [json.exception.parse_error"));
    // The over-long line is refused before it is parsed, so its id 8 never appears in the answer.
    EXPECT_EQ(unnamed[1], "invalid request: longer than 64 bytes");
    EXPECT_EQ(answers["\"three\""].dump(), R"({"id":"three","err":"Command missing not found"})");
    EXPECT_EQ(answers["4"].dump(),
              R"({"id":4,"err":"invalid args `text` for command `echo`: command echo missing required key text"})");
    EXPECT_EQ(answers["5"].dump(), R"({"id":5,"err":"task panicked: headless boom"})");
    // Id 6 has no `cmd`, so it is refused as a bad request, but its id is still echoed.
    EXPECT_THAT(answers["6"]["err"].get<std::string>(), ::testing::StartsWith("invalid request: "));
    EXPECT_EQ(answers["7"].dump(), R"({"id":7,"ok":"last"})");
    // Seven named answers: 1, 2, "three", 4, 5, 6 and 7.
    EXPECT_EQ(answers.size(), 7u);

    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dump(), R"({"event":"count-progress","payload":{"done":1,"total":2}})");
    EXPECT_EQ(events[1].dump(), R"({"event":"count-progress","payload":{"done":2,"total":2}})");
    // A command's events leave before its answer.
    EXPECT_LT(last_event_at, answer2_at);
}

// Runs the real program binary in a per-test home.
class Program : public TempHome {};

// Seven requests go in, and stdout must hold exactly seven JSON lines with nothing else mixed in.
TEST_F(Program, HeadlessServesSeveralCommandsOnStdoutOnly) {
    std::string input =
        "{\"id\":1,\"cmd\":\"get_version_info\"}\n"
        "{\"id\":2,\"cmd\":\"set_pref\",\"args\":{\"key\":\"theme\",\"value\":\"dark\"}}\n"
        "{\"id\":3,\"cmd\":\"get_prefs\",\"args\":{}}\n"
        "{\"id\":4,\"cmd\":\"vlm_status\",\"args\":{\"x\":1}}\n"
        "{\"id\":5,\"cmd\":\"scan_progress\"}\n"
        "{\"id\":6,\"cmd\":\"set_pref\",\"args\":{\"key\":\"k\"}}\n"
        "{\"id\":7,\"cmd\":\"take_crash_marker\"}\n";
    auto r = run_program({"--headless"}, home_, input);
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0].dump(),
              R"({"id":1,"ok":{"productVersion":"0.1.0","buildTag":"20261208-release","edition":"基础版","hasVideo":false,"unnumbered":false}})");
    EXPECT_EQ(lines[1].dump(), R"({"id":2,"ok":null})");
    // Prefs come back as [key, value] pairs.
    EXPECT_EQ(lines[2].dump(), R"({"id":3,"ok":[["theme","dark"]]})");
    // `vlm_status` is refused in this edition, whatever its arguments.
    EXPECT_EQ(lines[3].dump(), R"({"id":4,"err":"此版本不含视频场景功能（基础包）"})");
    EXPECT_EQ(lines[4].dump(),
              R"({"id":5,"ok":{"counting":false,"running":false,"total":0,"scanned":0,"indexed":0,"skipped":0,)"
              R"("errors":0,"empty":0,"unreadable":0,"duplicates":0,"current":null,"etaMs":null,"elapsedMs":0,)"
              R"("done":false,"cancelled":false,"stats":{"scanned":0,"indexed":0,"skipped":0,"errors":0,"empty":0,)"
              R"("unreadable":0,"duplicates":0}}})");
    EXPECT_EQ(lines[5].dump(),
              R"({"id":6,"err":"invalid args `value` for command `set_pref`: command set_pref missing required key value"})");
    // With no earlier crash, the crash marker reads false.
    EXPECT_EQ(lines[6].dump(), R"({"id":7,"ok":false})");
    // Start-up creates the catalogue database in the data folder.
    EXPECT_TRUE(fs::exists(data_dir() / "quarn.db"));
}

// Hostile lines get an error answer each and the program goes on serving: nesting far past
// the cap (even where no command looks, even in the id), and a request of very many members.
TEST_F(Program, HeadlessAnswersDeepAndWideRequestsAndGoesOn) {
    // The nesting is far past `request::MAX_DEPTH`. The wide request repeats `key`, with 80000
    // extra members between the two copies.
    const std::string deep_value = nested_arrays(100'000);
    std::string wide = R"({"id":5,"cmd":"set_pref","args":{"key":"first")";
    for (int i = 0; i < 80'000; ++i) wide += fmt::format(R"(,"m{}":{})", i, i);
    wide += R"(,"key":"wide","value":"v"}})";
    // The first line hides the deep value under an ignored argument, and the second puts it in the
    // id itself.
    std::string input = R"({"id":1,"cmd":"get_build_tag","args":{"ignored":)" + deep_value + "}}\n" +
                        R"({"id":)" + deep_value + R"(,"cmd":"get_build_tag"})" + "\n" +
                        R"({"id":4,"cmd":"get_build_tag"})" + "\n" + wide + "\n" +
                        R"({"id":6,"cmd":"get_prefs"})" + "\n";
    auto r = run_program({"--headless"}, home_, input);
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    const std::string too_deep = fmt::format("invalid request: nesting deeper than {} levels", request::MAX_DEPTH);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // A line that is too deep is answered with a null id, even when the id held a plain number.
    EXPECT_EQ(lines[0], (Json{{"id", nullptr}, {"err", too_deep}}));
    EXPECT_EQ(lines[1], (Json{{"id", nullptr}, {"err", too_deep}}));
    // The lines that follow are still served, so the hostile lines did not stop the loop.
    EXPECT_EQ(lines[2].dump(), R"({"id":4,"ok":"20261208-release"})");
    // Of a key given twice, the last counts.
    EXPECT_EQ(lines[3].dump(), R"({"id":5,"ok":null})");
    EXPECT_EQ(lines[4].dump(), R"({"id":6,"ok":[["wide","v"]]})");
}

TEST_F(Program, CallPrintsOneResultOrItsError) {
    // On success, `call` prints the result's JSON and a line feed on stdout and exits 0.
    auto version = run_program({"call", "get_version_info"}, home_);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out,
              "{\"productVersion\":\"0.1.0\",\"buildTag\":\"20261208-release\",\"edition\":\"基础版\",\"hasVideo\":false,"
              "\"unnumbered\":false}\n");

    auto set = run_program({"call", "set_pref", R"({"key":"uiStyle","value":"modern"})"}, home_);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "null\n");
    auto get = run_program({"call", "get_prefs"}, home_);
    EXPECT_EQ(get.out, "[[\"uiStyle\",\"modern\"]]\n");

    // Command names are matched case-sensitively. An unknown name gives exit 1, the error on
    // stderr, and nothing on stdout.
    auto unknown = run_program({"call", "Get_prefs"}, home_);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "Command Get_prefs not found\n");

    auto missing = run_program({"call", "set_pref", R"({"value":"x"})"}, home_);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "invalid args `key` for command `set_pref`: command set_pref missing required key key\n");

    // Arguments that do not parse as JSON are refused before any command runs.
    auto bad_json = run_program({"call", "set_pref", "{"}, home_);
    EXPECT_EQ(bad_json.status, 1);
    EXPECT_THAT(bad_json.err, ::testing::StartsWith("invalid JSON arguments: "));

    // An unknown option prints usage and exits 2.
    auto usage = run_program({"--bogus"}, home_);
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, ::testing::HasSubstr("usage: "));
}

// A prefs.json nested far past the bound is a damaged file like any other: the program
// starts on the defaults, the backup commands name the file, and the next save keeps it
// aside and writes a fresh one instead of the whole nesting again.
TEST_F(Program, ADeeplyNestedPrefsFileIsUnreadableAndKeptAsideByTheNextSave) {
    const fs::path prefs = data_dir() / "prefs.json";
    // The nesting sits under `marks_backup_key`, so the backup key cannot be read from the file.
    const std::string deep = R"({"output_device":"Old","marks_backup_key":)" + nested_arrays(100'000) + "}";
    write_file(prefs, deep);
    const std::string backup = (home_ / "marks.xevmark").string();
    // All five requests go through one run, in order: read, export, set, read, export.
    auto answers = headless_answers(home_, {{{"id", 1}, {"cmd", "get_output_device"}},
                                            {{"id", 2}, {"cmd", "export_workspace_to"}, {"args", {{"path", backup}}}},
                                            {{"id", 3}, {"cmd", "set_output_device"}, {"args", {{"name", "Speakers"}}}},
                                            {{"id", 4}, {"cmd", "get_output_device"}},
                                            {{"id", 5}, {"cmd", "export_workspace_to"}, {"args", {{"path", backup}}}}});
    ASSERT_EQ(answers.size(), 5u);
    // The unreadable file leaves the output device at its default, null.
    EXPECT_EQ(answers[1].dump(), R"({"id":1,"ok":null})");
    EXPECT_EQ(answers[2]["err"], "无法读取设置文件 " + prefs.string() +
                                     "（内容不是有效的设置），无法确定标记备份密钥 marks_backup_key：请修好或移走该文件后再试");
    // Saving a new device succeeds and writes a fresh prefs file.
    EXPECT_EQ(answers[3].dump(), R"({"id":3,"ok":null})");
    EXPECT_EQ(answers[4].dump(), R"({"id":4,"ok":"Speakers"})");
    // The fresh file holds only the defaults and the new device; the old "Old" value is not
    // carried over.
    EXPECT_EQ(read_file(prefs), "{\n  \"models_dir\": null,\n  \"output_device\": \"Speakers\"\n}");
    // The save kept the damaged file aside exactly once, under a "prefs.json.bad-" prefix, with
    // its bytes unchanged.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data_dir()))
        if (e.path().filename().string().starts_with("prefs.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), deep);
    // After the file has been kept aside, export names the aside copy instead, and no backup file
    // gets written.
    EXPECT_EQ(answers[5]["err"], "设置文件曾无法读取，已另存为 " + aside[0].string() +
                                     "，其中可能有标记备份密钥 marks_backup_key：请把它移回 prefs.json，或删除该文件后再试");
    EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Program, ACatalogueThatCannotOpenEndsStartUpWithACrashRecord) {
    // The folder makes the database open fail, so start-up ends with exit 101, the error on
    // stderr, a PANIC entry in the crash log, and the marker file containing "crash".
    fs::create_directories(data_dir() / "quarn.db");  // a folder where the database should be
    auto r = run_program({"call", "get_build_tag"}, home_);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::HasSubstr("打开索引数据库失败: Database("));
    EXPECT_THAT(crash_log(), ::testing::HasSubstr("] PANIC at "));
    EXPECT_THAT(crash_log(), ::testing::HasSubstr(": 打开索引数据库失败: Database("));
    EXPECT_EQ(read_file(log_dir() / ".crash_marker"), "crash");

    // The next run that starts reports the previous crash once.
    fs::remove_all(data_dir() / "quarn.db");
    EXPECT_EQ(run_program({"call", "take_crash_marker"}, home_).out, "true\n");
    EXPECT_EQ(run_program({"call", "take_crash_marker"}, home_).out, "false\n");
}

}  // namespace
}  // namespace corvane_test
