/*
 * Tests the command dispatcher through a Harness built from a data folder and a command list,
 * which defaults to the real command_list(). Probe registers echo commands with sync_cmd and
 * counts their runs. This shows each argument-conversion rule's exact error text, and shows that a
 * failed conversion never reaches the handler. Further tests check the shape of the shipped
 * command list, the fixed answer of the video-family commands, unknown names, the shell commands
 * (build tag, version, prefs, main window), async commands with event emission and main-thread
 * calls, and how panics are answered and logged. The Dispatch fixture calls ensure_panic_hook in
 * SetUp before each of its tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "corvane_desktop/dispatch.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;

// Commands that echo their converted argument, to watch conversion in isolation.
struct Probe {
    // Atomic, since async commands may run handlers off the calling thread. Tests compare it
    // before and after each call.
    std::atomic<int> runs{0};
    std::vector<CommandEntry> list;

    // Kind is Req or Opt. Its value_type is the handler's parameter type, and Kind<T>{"v"} names
    // the payload key it reads. The handler only counts the run and returns the value as Json.
    template <typename T, template <typename> class Kind>
    void add(std::string_view name) {
        list.push_back(sync_cmd(name, [this](const CommandContext&, typename Kind<T>::value_type v) {
            ++runs;
            return Json(v);
        }, Kind<T>{"v"}));
    }

    Probe() {
        add<std::uint8_t, Req>("take_u8");
        add<std::uint32_t, Req>("take_u32");
        add<std::uint32_t, Opt>("take_opt_u32");
        add<std::uint64_t, Req>("take_u64");
        add<std::int64_t, Req>("take_i64");
        add<float, Req>("take_f32");
        add<double, Req>("take_f64");
        add<bool, Req>("take_bool");
        add<std::string, Req>("take_string");
        add<std::vector<std::string>, Req>("take_strings");
        add<std::vector<KeyPair>, Req>("take_pairs");
        add<std::vector<KeyTriple>, Req>("take_triples");
        add<Bytes, Req>("take_bytes");
        // Two required parameters, used to show that the first one that fails decides the error.
        list.push_back(sync_cmd("take_two", [this](const CommandContext&, std::uint32_t a, std::uint32_t b) {
            ++runs;
            return a + b;
        }, Req<std::uint32_t>{"a"}, Req<std::uint32_t>{"b"}));
    }
};

// Each case sets exactly one of ok and error.
struct ConversionCase {
    const char* command;
    const char* payload;
    const char* ok;     // expected result as JSON text, or null
    const char* error;  // expected error text, or null
};

class ArgumentConversion : public TempHome {};

TEST_F(ArgumentConversion, EveryRuleAnswersItsTextAndRunsNothingOnFailure) {
    // Bounds are exact: 255 passes u8 but 256 fails, and 4294967296 (2^32) fails u32.
    // -9223372036854775808 passes i64 but 2^63 fails. A float never converts to an integer, not
    // even 1.0. A missing key, a key in the wrong case, and an array payload all read as missing.
    // Extra keys are ignored. An optional key reads null from a non-object payload.
    const ConversionCase cases[] = {
        {"take_u8", R"({"v":255})", "255", nullptr},
        {"take_u8", R"({"v":256})", nullptr,
         "invalid args `v` for command `take_u8`: invalid value: integer `256`, expected u8"},
        {"take_u8", R"({"v":-1})", nullptr,
         "invalid args `v` for command `take_u8`: invalid value: integer `-1`, expected u8"},
        {"take_u32", R"({"v":4294967295})", "4294967295", nullptr},
        {"take_u32", R"({"v":4294967296})", nullptr,
         "invalid args `v` for command `take_u32`: invalid value: integer `4294967296`, expected u32"},
        {"take_u32", R"({"v":-1})", nullptr,
         "invalid args `v` for command `take_u32`: invalid value: integer `-1`, expected u32"},
        {"take_u32", R"({"v":2.5})", nullptr,
         "invalid args `v` for command `take_u32`: invalid type: floating point `2.5`, expected u32"},
        {"take_u32", R"({"v":"5"})", nullptr,
         "invalid args `v` for command `take_u32`: invalid type: string \"5\", expected u32"},
        {"take_u32", R"({"v":null})", nullptr,
         "invalid args `v` for command `take_u32`: invalid type: null, expected u32"},
        {"take_u32", R"({})", nullptr,
         "invalid args `v` for command `take_u32`: command take_u32 missing required key v"},
        {"take_u32", R"({"V":1})", nullptr,
         "invalid args `v` for command `take_u32`: command take_u32 missing required key v"},
        {"take_u32", R"([1])", nullptr,
         "invalid args `v` for command `take_u32`: command take_u32 missing required key v"},
        {"take_u32", R"({"v":7,"extra":{"x":[1]}})", "7", nullptr},
        {"take_opt_u32", R"({"v":null})", "null", nullptr},
        {"take_opt_u32", R"({})", "null", nullptr},
        {"take_opt_u32", R"("text")", "null", nullptr},
        {"take_opt_u32", R"({"v":7})", "7", nullptr},
        {"take_opt_u32", R"({"v":true})", nullptr,
         "invalid args `v` for command `take_opt_u32`: invalid type: boolean `true`, expected u32"},
        {"take_u64", R"({"v":18446744073709551615})", "18446744073709551615", nullptr},
        {"take_u64", R"({"v":-5})", nullptr,
         "invalid args `v` for command `take_u64`: invalid value: integer `-5`, expected u64"},
        {"take_i64", R"({"v":-9223372036854775808})", "-9223372036854775808", nullptr},
        {"take_i64", R"({"v":9223372036854775808})", nullptr,
         "invalid args `v` for command `take_i64`: invalid value: integer `9223372036854775808`, expected i64"},
        {"take_i64", R"({"v":1.0})", nullptr,
         "invalid args `v` for command `take_i64`: invalid type: floating point `1.0`, expected i64"},
        {"take_f32", R"({"v":3})", "3.0", nullptr},
        {"take_f64", R"({"v":-0.25})", "-0.25", nullptr},
        {"take_f64", R"({"v":"1"})", nullptr,
         "invalid args `v` for command `take_f64`: invalid type: string \"1\", expected f64"},
        {"take_bool", R"({"v":false})", "false", nullptr},
        {"take_bool", R"({"v":1})", nullptr,
         "invalid args `v` for command `take_bool`: invalid type: integer `1`, expected a boolean"},
        {"take_string", R"({"v":"音效"})", R"("音效")", nullptr},
        {"take_string", R"({"v":{"a":1}})", nullptr,
         "invalid args `v` for command `take_string`: invalid type: map, expected a string"},
        {"take_strings", R"({"v":["a","b"]})", R"(["a","b"])", nullptr},
        {"take_strings", R"({"v":"a"})", nullptr,
         "invalid args `v` for command `take_strings`: invalid type: string \"a\", expected a sequence"},
        {"take_strings", R"({"v":["a",1]})", nullptr,
         "invalid args `v` for command `take_strings`: invalid type: integer `1`, expected a string"},
        {"take_pairs", R"({"v":[["vol","a/b.wav"],["v2","c.wav"]]})", R"([["vol","a/b.wav"],["v2","c.wav"]])",
         nullptr},
        {"take_pairs", R"({"v":[["vol"]]})", nullptr,
         "invalid args `v` for command `take_pairs`: invalid length 1, expected a tuple of size 2"},
        {"take_pairs", R"({"v":[["vol","a","b"]]})", nullptr,
         "invalid args `v` for command `take_pairs`: invalid length 3, expected a tuple of size 2"},
        {"take_pairs", R"({"v":[{"volumeUuid":"v","relPath":"a"}]})", nullptr,
         "invalid args `v` for command `take_pairs`: invalid type: map, expected a tuple of size 2"},
        {"take_pairs", R"({"v":[["vol",5]]})", nullptr,
         "invalid args `v` for command `take_pairs`: invalid type: integer `5`, expected a string"},
        {"take_triples", R"({"v":[["vol","a.wav","new.wav"]]})", R"([["vol","a.wav","new.wav"]])", nullptr},
        {"take_triples", R"({"v":[["vol","a.wav"]]})", nullptr,
         "invalid args `v` for command `take_triples`: invalid length 2, expected a tuple of size 3"},
        {"take_bytes", R"({"v":[0,137,255]})", "[0,137,255]", nullptr},
        {"take_bytes", R"({"v":[0,256]})", nullptr,
         "invalid args `v` for command `take_bytes`: invalid value: integer `256`, expected u8"},
        // The first parameter that fails decides; later ones are not looked at.
        {"take_two", R"({"b":"x"})", nullptr,
         "invalid args `a` for command `take_two`: command take_two missing required key a"},
        {"take_two", R"({"a":1,"b":"x"})", nullptr,
         "invalid args `b` for command `take_two`: invalid type: string \"x\", expected u32"},
        {"take_two", R"({"a":1,"b":2})", "3", nullptr},
    };

    Probe probe;
    Harness h(data_dir(), probe.list);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        // A success must run the handler exactly once; a failure must not run it at all.
        int before = probe.runs.load();
        auto answer = h.call_json(c.command, c.payload);
        if (c.ok) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // Dumped text is compared, so a float echoes "3.0" where the integer 3 went in.
            EXPECT_EQ(answer->dump(), Json::parse(c.ok).dump());
            EXPECT_EQ(probe.runs.load(), before + 1);
        } else {
            ASSERT_FALSE(answer.has_value()) << answer->dump();
            EXPECT_EQ(answer.error(), c.error);
            EXPECT_EQ(probe.runs.load(), before);
        }
    }
}

// A bytes payload fails every command that takes a parameter, optional ones included, with its own
// message. A command without parameters, such as get_build_tag, still answers.
TEST_F(ArgumentConversion, ByteBodyFailsEveryPayloadArgumentButNotACommandWithout) {
    Probe probe;
    Harness h(data_dir(), probe.list);
    for (const char* name : {"take_u8", "take_opt_u32"}) {
        auto answer = h.call(name, Bytes{1, 2, 3});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), fmt::format("invalid args `v` for command `{0}`: command {0} expected a value for "
                                              "key v but the IPC call used a bytes payload",
                                              name));
    }
    EXPECT_EQ(probe.runs.load(), 0);

    // The real command list, used to show that a command with no parameters ignores a bytes body.
    Harness real(data_dir());
    auto tag = real.call("get_build_tag", Bytes{1});
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(*tag, "20261208-release");
}

class CommandList : public TempHome {};

// Every name must be unique, 4 to 35 characters long, and only lowercase letters and underscores.
// The totals pin the list at 173 entries, 20 of them async and 36 in the video family.
TEST_F(CommandList, HoldsEveryNameOnceWithItsMode) {
    auto list = command_list();
    std::set<std::string_view> names;
    int async = 0, video = 0;
    for (const auto& e : list) {
        EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
        EXPECT_GE(e.name.size(), 4u) << e.name;
        EXPECT_LE(e.name.size(), 35u) << e.name;
        EXPECT_EQ(e.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << e.name;
        if (e.mode == Mode::Async) ++async;
        // The same video-family test appears in the next test's loop. The two must match, or the
        // count and the fixed-error check would cover different commands.
        if (e.name.starts_with("video_") || e.name.starts_with("vlm_") || e.name == "debug_log" ||
            e.name == "detect_scenes" || e.name == "probe_video")
            ++video;
    }
    EXPECT_EQ(list.size(), 173u);
    EXPECT_EQ(async, 20);
    EXPECT_EQ(video, 36);
}

TEST_F(CommandList, VideoCommandsAnswerTheFixedErrorWhateverThePayload) {
    Harness h(data_dir());
    for (const auto& e : command_list()) {
        if (!(e.name.starts_with("video_") || e.name.starts_with("vlm_") || e.name == "debug_log" ||
              e.name == "detect_scenes" || e.name == "probe_video"))
            continue;
        SCOPED_TRACE(std::string(e.name));
        // An empty object, an object with keys, null and a bytes body each get the same fixed
        // error, so these commands read no arguments.
        for (Payload p : {Payload{Json::object()}, Payload{Json::parse(R"({"path":"/x","id":[1]})")},
                          Payload{Json(nullptr)}, Payload{Bytes{9}}}) {
            auto answer = h.call(std::string(e.name), std::move(p));
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), "此版本不含视频场景功能（基础包）");
        }
    }
}

TEST_F(CommandList, NamesOutsideTheRegisteredListAreNotFound) {
    Harness h(data_dir());
    // A command in the list whose subsystem has not registered it yet counts as unknown.
    std::vector<std::string> names = {"Get_build_tag", "get_build_tag ", "", "no_such_command"};
    // Only the first unregistered entry is added. If every entry is registered, just the four
    // literal names are checked.
    for (const auto& e : command_list())
        if (!e.registered()) {
            names.emplace_back(e.name);
            break;
        }
    for (const auto& name : names) {
        auto answer = h.call(name, Json::parse(R"({"path":"/"})"));
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error(), fmt::format("Command {} not found", name));
    }
}

class ShellCommands : public TempHome {};

TEST_F(ShellCommands, BuildTagAndVersionIgnoreTheirPayload) {
    Harness h(data_dir());
    // Payloads that are not objects are ignored too, because the command takes no parameters.
    for (const char* payload : {R"({"extra":1})", "null", "[1,2]", R"("text")"}) {
        auto tag = h.call_json("get_build_tag", payload);
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(tag->dump(), R"("20261208-release")");
    }
    auto info = h.call("get_version_info");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->dump(),
              R"({"productVersion":"0.1.0","buildTag":"20261208-release","edition":"基础版","hasVideo":false,"unnumbered":false})");
}

TEST_F(ShellCommands, PreferencesOfTheFrontEndGoThroughTheCatalogue) {
    Harness h(data_dir());
    // Prefs come back as an array of [key, value] pairs, which is "[]" when none are stored.
    EXPECT_EQ(h.call("get_prefs")->dump(), "[]");

    auto missing = h.call_json("set_pref", R"({"key":"theme"})");
    ASSERT_FALSE(missing.has_value());
    // A missing or mistyped argument fails before any write, as the empty read that follows
    // confirms.
    EXPECT_EQ(missing.error(), "invalid args `value` for command `set_pref`: command set_pref missing required key value");
    auto mistyped = h.call_json("set_pref", R"({"key":1,"value":"dark"})");
    ASSERT_FALSE(mistyped.has_value());
    EXPECT_THAT(mistyped.error(), ::testing::StartsWith("invalid args `key` for command `set_pref`: "));
    EXPECT_EQ(h.call("get_prefs")->dump(), "[]");

    EXPECT_EQ(h.call_json("set_pref", R"({"key":"theme","value":"light"})")->dump(), "null");
    // Setting a key again replaces its value, so theme ends up "dark" with no second row. An empty
    // key and value are stored like any other.
    EXPECT_EQ(h.call_json("set_pref", R"({"key":"theme","value":"dark"})")->dump(), "null");
    EXPECT_EQ(h.call_json("set_pref", R"({"key":"","value":""})")->dump(), "null");
    auto all = h.call("get_prefs");
    ASSERT_TRUE(all.has_value());
    EXPECT_THAT(all->get<std::vector<std::vector<std::string>>>(),
                ::testing::UnorderedElementsAre(std::vector<std::string>{"theme", "dark"},
                                                std::vector<std::string>{"", ""}));
}

TEST_F(ShellCommands, AnUnreadablePreferenceTableReadsAsEmptyButFailsAWrite) {
    Harness h(data_dir());
    ASSERT_TRUE(h.call_json("set_pref", R"({"key":"a","value":"b"})").has_value());
    // With the prefs table dropped, a read falls back to an empty list, but a write reports the
    // database error.
    h.repo()->with_connection([](auto& conn) { return conn.execute_batch("DROP TABLE prefs"); }).value();

    EXPECT_EQ(h.call("get_prefs")->dump(), "[]");
    auto set = h.call_json("set_pref", R"({"key":"a","value":"c"})");
    ASSERT_FALSE(set.has_value());
    EXPECT_THAT(set.error(), ::testing::StartsWith("database error: "));
}

// Records the window calls in order, so a test can check that each show is followed by a focus.
struct FakeWindow : host::MainWindow {
    std::vector<std::string> calls;
    void show() override { calls.push_back("show"); }
    void set_focus() override { calls.push_back("focus"); }
};

TEST_F(ShellCommands, ShowMainWindowShowsAndFocusesWhenThereIsOne) {
    {
        // With no window, the command still answers null and does nothing.
        Harness headless(data_dir());
        EXPECT_EQ(headless.call("show_main_window")->dump(), "null");
    }
    auto window = std::make_shared<FakeWindow>();
    Harness h(data_dir(), command_list(), window);
    EXPECT_EQ(h.call("show_main_window")->dump(), "null");
    EXPECT_EQ(h.call("show_main_window")->dump(), "null");
    EXPECT_THAT(window->calls, ::testing::ElementsAre("show", "focus", "show", "focus"));
}

class Dispatch : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ensure_panic_hook();
    }
};

TEST_F(Dispatch, AsynchronousCommandsRunOnTheRuntimeAndMayEmitAndUseTheMainThread) {
    auto main_id = std::this_thread::get_id();
    std::vector<CommandEntry> list;
    // The handler fails with a message if it runs on the main thread or if run_on_main misses it.
    // Otherwise it emits one event and returns run_blocking's 41 plus 1, which is 42.
    list.push_back(async_cmd("work", [main_id](const CommandContext& ctx, std::string word) -> std::expected<Json, std::string> {
        if (std::this_thread::get_id() == main_id) return std::unexpected(std::string("ran on the main thread"));
        ctx.app.emit("work-progress", Json{{"word", word}});
        auto on_main = ctx.app.run_on_main([main_id] { return std::this_thread::get_id() == main_id; });
        if (!on_main || !*on_main) return std::unexpected(std::string("run_on_main missed the main thread"));
        auto blocking = ctx.app.runtime().run_blocking([] { return 41; });
        if (!blocking) return std::unexpected(blocking.error());
        return Json(*blocking + 1);
    }, Req<std::string>{"word"}));

    Harness h(data_dir(), list);
    auto answer = h.call_json("work", R"({"word":"hi"})");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, 42);
    // The harness records every emitted event as a name and payload pair.
    auto events = h.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "work-progress");
    EXPECT_EQ(events[0].second.dump(), R"({"word":"hi"})");

    // An async command's conversion failure has the same text as a sync one's.
    auto bad = h.call_json("work", R"({"word":3})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid args `word` for command `work`: invalid type: integer `3`, expected a string");
}

TEST_F(Dispatch, APanicInACommandIsLoggedMarkedAndAnsweredWhileServingGoesOn) {
    std::vector<CommandEntry> list;
    // Three failing commands: a panic in a sync handler, a panic in an async one, and a thrown
    // non-string value. That last one is answered with a fixed placeholder message.
    list.push_back(sync_cmd("boom_sync", [](const CommandContext&) -> int { panic("sync boom"); }));
    list.push_back(async_cmd("boom_async", [](const CommandContext&) -> int { panic("async boom"); }));
    list.push_back(sync_cmd("throw_other", [](const CommandContext&) -> int { throw 42; }));
    list.push_back(sync_cmd("fine", [](const CommandContext&) { return 1; }));
    Harness h(data_dir(), list);

    auto sync = h.call("boom_sync");
    ASSERT_FALSE(sync.has_value());
    EXPECT_EQ(sync.error(), "task panicked: sync boom");
    // After a panic the dispatcher keeps serving, so the next ordinary call still succeeds.
    EXPECT_TRUE(h.call("fine").has_value());

    auto async = h.call("boom_async");
    ASSERT_FALSE(async.has_value());
    EXPECT_EQ(async.error(), "task panicked: async boom");

    auto other = h.call("throw_other");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "task panicked: (非字符串 panic)");
    EXPECT_TRUE(h.call("fine").has_value());

    // The crash log holds the panicking source file's location and each message. A ".crash_marker"
    // file containing "crash" is written to the log folder.
    std::string log = crash_log();
    EXPECT_THAT(log, ::testing::HasSubstr("dispatch_test.cpp:"));
    EXPECT_THAT(log, ::testing::HasSubstr(": sync boom\n"));
    EXPECT_THAT(log, ::testing::HasSubstr(": async boom\n"));
    EXPECT_THAT(log, ::testing::HasSubstr(": (非字符串 panic)\n"));
    EXPECT_EQ(read_file(log_dir() / ".crash_marker"), "crash");
}

}  // namespace
}  // namespace corvane_test
