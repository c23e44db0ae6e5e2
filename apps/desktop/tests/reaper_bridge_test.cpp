// The REAPER bridge's application half: installation states, the start-up hook, request
// files and the project record, through the command surface where the user meets them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <regex>

#include "corvane_desktop/reaper_bridge.hpp"
#include "corvane_desktop/reaper_texts.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

namespace bridge = corvane_desktop::reaper_bridge;
namespace texts = corvane_desktop::reaper_texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every entry of a folder (none when it is missing), by name with its content.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code overload leaves the iterator at its end when the folder is missing, so the
    // map comes back empty instead of throwing; std::map keeps the entries sorted by name, and
    // only the folder's own entries are read, not those of its subfolders.
    for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

// All paths hang off home_ and data_dir(), so each test works on its own temporary home;
// resource() is the folder the tests expect when XDG_CONFIG_HOME is unset or not absolute.
class ReaperBridge : public CommandHome {
protected:
    // The compact answer, or "ERR " and the error text.
    std::string call(const std::string& name, const std::string& payload = "{}") {
        // Answers go through to_wire, the compact form, so tests compare whole answers as exact
        // strings.
        auto a = h_->call_json(name, payload);
        return a ? corvane_desktop::to_wire(*a) : "ERR " + a.error();
    }
    // Commands that answer with a message give a JSON string, so an expected text such as
    // texts::INSTALLED must be wrapped the same way before comparing.
    static std::string quoted(std::string_view s) { return corvane_desktop::to_wire(Json(std::string(s))); }

    fs::path resource() const { return home_ / ".config/REAPER"; }
    fs::path script() const { return resource() / "Scripts/Corvane/corvane_receiver.lua"; }
    fs::path startup() const { return resource() / "Scripts/__startup.lua"; }
    fs::path queue() const { return data_dir() / "reaper-drop"; }
    // The hook depends on the receiver script's path, so it is built here from script() to match
    // what reaper_install appends.
    std::string hook() const { return bridge::hook_text(script()); }
    // The start-up script's backups, by name with content.
    std::map<std::string, std::string> backups() const {
        std::map<std::string, std::string> out;
        // Only the Scripts folder's own entries are scanned, so a backup written anywhere else
        // would not be counted.
        for (auto& [name, content] : folder_files(resource() / "Scripts"))
            if (name.starts_with("__startup.lua.corvane-backup-")) out[name] = content;
        return out;
    }
};

TEST_F(ReaperBridge, StatusFollowsTheInstallationStates) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool installed, script_ready, hooked;
    };
    // The cases run in order and each setup builds on the disk state the earlier ones left:
    // "hooked without script" removes the script written two cases before, and the not-UTF-8 case
    // still has no script, so its script_ready is false while its hook still counts.
    const std::vector<Case> cases{
        {"no REAPER", [] {}, false, false, false},
        {"resource folder only", [&] { fs::create_directories(resource()); }, true, false, false},
        {"script written", [&] { fs::create_directories(script().parent_path()); write_file(script(), "x"); },
         true, true, false},
        {"hooked", [&] { write_file(startup(), "dofile('corvane_receiver.lua')"); }, true, true, true},
        {"hooked without script", [&] { fs::remove(script()); }, true, false, true},
        {"hooked start-up script that is not UTF-8",
         [&] { write_file(startup(), "-- \xff\xfe caf\xe9\n" + hook()); }, true, false, true},
        {"start-up script without the hook", [&] { write_file(startup(), "-- mine\n"); }, true, false, false},
        {"script name is a folder", [&] { fs::create_directories(script()); }, true, false, false},
    };
    for (const auto& c : cases) {
        // Nothing is reset between cases, so the expected status is that of everything set up so
        // far.
        c.setup();
        const Json expected{{"installed", c.installed}, {"script_ready", c.script_ready},
                            {"startup_hooked", c.hooked}, {"resource_dir", resource().string()}};
        EXPECT_EQ(call("reaper_status"), corvane_desktop::to_wire(expected)) << c.name;
    }
}

TEST_F(ReaperBridge, StatusAndInstallWithoutHome) {
    ::unsetenv("HOME");
    // Without HOME there is no resource folder to name, so resource_dir is empty and installing is
    // refused with NO_HOME.
    EXPECT_EQ(call("reaper_status"),
              R"({"installed":false,"script_ready":false,"startup_hooked":false,"resource_dir":""})");
    EXPECT_EQ(call("reaper_install"), "ERR " + std::string(texts::NO_HOME));
}

TEST_F(ReaperBridge, ResourceFolderFollowsAnAbsoluteXdgConfigHomeOnly) {
    const fs::path config = home_ / "cfg";
    // Both candidate folders exist, so resource_dir alone shows which one the status chose.
    fs::create_directories(config / "REAPER");
    fs::create_directories(resource());
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    EXPECT_EQ(Json::parse(call("reaper_status"))["resource_dir"], (config / "REAPER").string());
    ASSERT_EQ(call("reaper_install"), quoted(texts::INSTALLED));
    EXPECT_TRUE(fs::is_regular_file(config / "REAPER/Scripts/Corvane/corvane_receiver.lua"));
    // An empty or relative XDG_CONFIG_HOME is ignored and the status falls back to the folder
    // under HOME.
    for (const char* ignored : {"", "relative/cfg"}) {
        ::setenv("XDG_CONFIG_HOME", ignored, 1);
        EXPECT_EQ(Json::parse(call("reaper_status"))["resource_dir"], resource().string()) << ignored;
    }
}

TEST_F(ReaperBridge, InstallWithoutReaperCreatesNothing) {
    EXPECT_EQ(call("reaper_install"), "ERR " + std::string(texts::NO_REAPER));
    // The refusal text is checked word for word, and no folder is created when REAPER's folder is
    // missing.
    EXPECT_EQ(texts::NO_REAPER, "这台机器上没有找到 REAPER（~/.config/REAPER 不存在）");
    EXPECT_FALSE(fs::exists(resource()));
}

TEST_F(ReaperBridge, InstallHooksEveryKindOfStartUpScript) {
    const std::string h = hook();
    ASSERT_THAT(h, ::testing::StartsWith("\n-- Corvane：启动时加载投放接收器\npcall(dofile, \""));
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no start-up script
        std::string after;
        bool backup;
    };
    // The hook is appended after a line feed, added only when the old content lacks a final one;
    // an empty script therefore becomes "\n" plus the hook. A script that already names the
    // receiver file, even in a comment, counts as hooked and is left as it was, so no backup is
    // made.
    const std::vector<Case> cases{
        {"none", std::nullopt, h, false},
        {"empty", "", "\n" + h, true},
        {"no final line feed", "reaper.ShowConsoleMsg('hi')", "reaper.ShowConsoleMsg('hi')\n" + h, true},
        {"final line feed", "-- mine\n", "-- mine\n" + h, true},
        {"not UTF-8", "-- \xff\xfe caf\xe9\r\nlocal x = 1", "-- \xff\xfe caf\xe9\r\nlocal x = 1\n" + h, true},
        {"hook mentioned in a comment", "-- corvane_receiver.lua was here\n", "-- corvane_receiver.lua was here\n",
         false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh resource folder, so backups and scripts from the previous
        // case cannot leak in.
        fs::remove_all(resource());
        fs::create_directories(resource());
        if (c.before) {
            fs::create_directories(startup().parent_path());
            write_file(startup(), *c.before);
        }
        const std::string answer = call("reaper_install");
        EXPECT_EQ(read_file(startup()), c.after) << c.name;
        EXPECT_EQ(read_file(script()), bridge::receiver_script()) << c.name;
        const auto saved = backups();
        if (c.backup) {
            ASSERT_EQ(saved.size(), 1u) << c.name;
            const auto& [name, content] = *saved.begin();
            EXPECT_TRUE(std::regex_match(name, std::regex(R"(__startup\.lua\.corvane-backup-\d+)"))) << name;
            EXPECT_EQ(content, *c.before) << c.name;
            // A backup is made only when an existing start-up script was changed, and the answer
            // names that backup's file.
            EXPECT_EQ(answer, quoted(fmt::format(fmt::runtime(texts::INSTALLED_WITH_BACKUP), name))) << c.name;
        } else {
            EXPECT_TRUE(saved.empty()) << c.name;
            // Without a backup, the answer is UPDATED when a start-up script already existed and
            // INSTALLED when install created it.
            EXPECT_EQ(answer, quoted(c.before ? texts::UPDATED : texts::INSTALLED)) << c.name;
        }

        // Installing again rewrites the script and leaves the hooked start-up script alone.
        write_file(script(), "-- old receiver");
        // The second install rewrites the receiver script, leaves the hooked start-up script and
        // the backup count as they were, and answers UPDATED.
        EXPECT_EQ(call("reaper_install"), quoted(texts::UPDATED)) << c.name;
        EXPECT_EQ(read_file(startup()), c.after) << c.name;
        EXPECT_EQ(read_file(script()), bridge::receiver_script()) << c.name;
        EXPECT_EQ(backups().size(), saved.size()) << c.name;
        EXPECT_EQ(call("reaper_status"),
                  corvane_desktop::to_wire(Json{{"installed", true}, {"script_ready", true},
                                                {"startup_hooked", true}, {"resource_dir", resource().string()}}))
            << c.name;
    }
}

TEST_F(ReaperBridge, InstallFailuresNameTheCause) {
    fs::create_directories(resource());
    // A plain file where the Scripts folder belongs makes the folder creation fail, and the answer
    // starts with that step's error prefix.
    write_file(resource() / "Scripts", "a file where the scripts folder belongs");
    EXPECT_THAT(call("reaper_install"), ::testing::StartsWith("ERR 建脚本目录失败："));

    fs::remove(resource() / "Scripts");
    fs::create_directories(script());
    // A folder at the script's path makes the write fail, and the system's error text follows the
    // prefix.
    EXPECT_THAT(call("reaper_install"), ::testing::StartsWith("ERR 写接收脚本失败：Is a directory"));
}

TEST_F(ReaperBridge, HookEscapesWhatWouldEndOrBreakTheLuaString) {
    // Backslash and double quote get a backslash. Control bytes, 127, and high bytes that are not
    // complete UTF-8 become three-digit decimal escapes. Always three digits keeps a following
    // digit out of the escape: "\n1" becomes \0101, not \101. Valid UTF-8 such as the replacement
    // character, and quotes or $( ), which mean nothing inside a double-quoted Lua string, pass
    // through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/ann/x.lua", "/home/ann/x.lua"},
        {R"(/home/a\b/x)", R"(/home/a\\b/x)"},
        {R"(/home/"q"/x)", R"(/home/\"q\"/x)"},
        {"/home/it's $(touch x)/x", "/home/it's $(touch x)/x"},
        {"/a\nb\t\r\x7f", "/a\\010b\\009\\013\\127"},
        {std::string("/a\0" "1", 4), "/a\\0001"},
        {"/\n1", "/\\0101"},
        {"/音效/\xef\xbf\xbd", "/音效/\xef\xbf\xbd"},
        {"/caf\xe9/\xff\xc3", "/caf\\233/\\255\\195"},
    };
    for (const auto& [bytes, body] : cases) EXPECT_EQ(bridge::lua_string_body(bytes), body) << bytes;
    EXPECT_EQ(bridge::hook_text("/h/\"x\"/corvane_receiver.lua"),
              "\n-- Corvane：启动时加载投放接收器\npcall(dofile, \"/h/\\\"x\\\"/corvane_receiver.lua\")\n");
}

TEST_F(ReaperBridge, DropWritesOneRequestPerPathSharingOneMillisecond) {
    const fs::path missing = home_ / "not there.wav";
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("mode":null)", "0"}, {"", "0"}, {R"("mode":1)", "1"}, {R"("mode":255)", "255"}};
    std::set<std::string> stamps;
    for (const auto& [mode, line] : cases) {
        fs::remove_all(queue());
        const Json paths{"/a/rain.wav", "/b/音效 1.wav", missing.string()};
        const std::string payload = "{\"paths\":" + paths.dump() + (mode.empty() ? "" : "," + mode) + "}";
        // The answer is the number of requests written, one per path.
        ASSERT_EQ(call("reaper_drop", payload), "3") << mode;
        const auto files = folder_files(queue());
        ASSERT_EQ(files.size(), 3u) << mode;
        std::smatch m;
        // All names of one call share the stamp and the map sorts them, so the first name is the
        // one with index 0.
        const std::string first = files.begin()->first;
        ASSERT_TRUE(std::regex_match(first, m, std::regex(R"((\d+)-0\.req)"))) << first;
        stamps.insert(m[1].str());
        for (int i = 0; i < 3; ++i) {
            const std::string name = fmt::format("{}-{}.req", m[1].str(), i);
            ASSERT_TRUE(files.contains(name)) << name;
            EXPECT_EQ(files.at(name), line + "\n" + paths[i].get<std::string>() + "\n") << name;
        }
    }
    // Four calls leaving four distinct stamps show that no two calls shared a millisecond.
    EXPECT_EQ(stamps.size(), cases.size()) << "every call takes a millisecond of its own";
}

TEST_F(ReaperBridge, DropRefusalsWriteNothing) {
    // Modes outside 0 to 255, or not a number, are refused, as are a missing paths field or one
    // that is not an array, and each error names the field at fault.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"paths":[]})", "ERR " + std::string(texts::NOTHING_TO_DROP)},
        {R"({"paths":["/a.wav"],"mode":256})", "mode"},
        {R"({"paths":["/a.wav"],"mode":-1})", "mode"},
        {R"({"paths":["/a.wav"],"mode":"1"})", "mode"},
        {R"({"mode":1})", "paths"},
        {R"({"paths":"/a.wav"})", "paths"},
    };
    for (const auto& [payload, error] : cases) {
        const std::string answer = call("reaper_drop", payload);
        EXPECT_THAT(answer, ::testing::StartsWith("ERR ")) << payload;
        EXPECT_THAT(answer, HasSubstr(error)) << payload;
        EXPECT_FALSE(fs::exists(queue())) << payload;
    }
    // A plain file where the queue folder belongs makes the folder creation fail.
    write_file(queue(), "a file where the queue belongs");
    EXPECT_THAT(call("reaper_drop", R"({"paths":["/a.wav"]})"), ::testing::StartsWith("ERR 建队列目录失败："));
}

// Two drops in the same millisecond must not replace each other's waiting requests, and a
// request left over from before keeps its name.
TEST_F(ReaperBridge, DropsInOneMillisecondKeepEveryRequest) {
    // The clock is stuck at 1000 and 1000-1.req already waits, yet the three drops get stamps
    // 1001, 1002 and 1003: none reuses 1000, and each call takes one above the last.
    bridge::RequestStamps stamps([] { return std::int64_t{1000}; });
    fs::create_directories(queue());
    write_file(queue() / "1000-1.req", "0\n/left/over.wav\n");

    ASSERT_EQ(bridge::drop(queue(), {"/a.wav", "/b.wav"}, 0, stamps), 2u);
    ASSERT_EQ(bridge::drop(queue(), {"/c.wav"}, 1, stamps), 1u);
    ASSERT_EQ(bridge::drop(queue(), {"/d.wav"}, 0, stamps), 1u);
    EXPECT_EQ(folder_files(queue()), (std::map<std::string, std::string>{{"1000-1.req", "0\n/left/over.wav\n"},
                                                                          {"1001-0.req", "0\n/a.wav\n"},
                                                                          {"1001-1.req", "0\n/b.wav\n"},
                                                                          {"1002-0.req", "1\n/c.wav\n"},
                                                                          {"1003-0.req", "0\n/d.wav\n"}}));

    // The clock going back never brings an old value again.
    bridge::RequestStamps back([n = std::int64_t{2000}]() mutable { return n -= 500; });
    // The clock answers 1500 and then 1000; the second stamp is 1501, one above the first, not the
    // clock's value.
    EXPECT_EQ(back.next(), 1500);
    EXPECT_EQ(back.next(), 1501);
}

// The receiver reads every ".req" name it sees, so a request appears only when complete.
TEST_F(ReaperBridge, ARequestAppearsOnlyWhenComplete) {
    bridge::RequestStamps stamps([] { return std::int64_t{7}; });
    std::vector<std::string> seen;
    // drop calls this for each temporary file once it is written, before it gets its .req name. It
    // checks that the temporary already holds the whole request, counting from seen's size, and
    // that every .req file in the queue is complete; with stamp 7, name[2] is the index digit in
    // names like "7-0.req".
    auto check = [&](const fs::path& temp) {
        seen.push_back(temp.filename().string());
        EXPECT_EQ(read_file(temp), fmt::format("5\n/p/{}.wav\n", seen.size() - 1));
        for (const auto& [name, content] : folder_files(queue())) {
            if (name.ends_with(".req")) {
                EXPECT_EQ(content, fmt::format("5\n/p/{}.wav\n", name[2] - '0')) << name;
            }
        }
    };
    ASSERT_EQ(bridge::drop(queue(), {"/p/0.wav", "/p/1.wav"}, 5, stamps, check), 2u);
    // The temporary names start with a dot and end in .tmp, so they never carry the .req ending
    // while being written.
    EXPECT_THAT(seen, ElementsAre(".7-0.req.tmp", ".7-1.req.tmp"));
    EXPECT_EQ(folder_files(queue()),
              (std::map<std::string, std::string>{{"7-0.req", "5\n/p/0.wav\n"}, {"7-1.req", "5\n/p/1.wav\n"}}));
}

TEST_F(ReaperBridge, ProjectDirReadsTheRecord) {
    const fs::path media = home_ / "Songs/My Song";
    fs::create_directories(media);
    const std::string m = media.string();
    const std::string ok_saved = corvane_desktop::to_wire(Json{{"dir", m}, {"saved", true}});
    const std::string ok_unsaved = corvane_desktop::to_wire(Json{{"dir", m}, {"saved", false}});
    // The record's first line is the media folder, its second the project file and its third
    // "unsaved" for an unsaved project. Whitespace and CR around lines are trimmed; any other
    // third line, or none, counts as saved. A blank folder or one that is gone is refused, and a
    // record that is not UTF-8 is refused like a missing one.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "ERR " + std::string(texts::NO_RECORD)},
        {m + "\nsong.rpp\nsaved\n", ok_saved},
        {m + "\n\nunsaved\n", ok_unsaved},
        {m + "\r\n\r\nunsaved\r\n", ok_unsaved},
        {"  " + m + " \t\n\n  unsaved \n", ok_unsaved},
        {m + "\n\nUnsaved\n", ok_saved},
        {m + "\n\nunsaved, perhaps\n", ok_saved},
        {m + "\nsong.rpp\n", ok_saved},
        {m + "\n\n\n", ok_saved},
        {m, ok_saved},
        {"", "ERR " + std::string(texts::NO_MEDIA_DIR)},
        {" \n\nunsaved\n", "ERR " + std::string(texts::NO_MEDIA_DIR)},
        {m + "/gone\n\nsaved\n", "ERR REAPER 媒体目录不存在：" + m + "/gone"},
        {m + "\n\xff\nsaved\n", "ERR " + std::string(texts::NO_RECORD)},
    };
    for (const auto& [record, answer] : cases) {
        std::error_code ec;
        // The record is removed before each case, and the error_code overload keeps a missing file
        // from throwing.
        fs::remove(data_dir() / "reaper-project.txt", ec);
        if (record) write_file(data_dir() / "reaper-project.txt", *record);
        EXPECT_EQ(call("reaper_project_dir"), answer) << record.value_or("(none)");
    }
}

}  // namespace
}  // namespace corvane_test
