// Drag-out, clean-up, the clipboard, copies into a folder and the file manager through the
// command surface, with a window whose drag source, clipboard and file manager are fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "corvane_desktop/desktop_handoff.hpp"
#include "corvane_desktop/drag_out.hpp"
#include "quarn_drop/drag.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::Answer;
using quarn_drop::drag::EndCallback;

// Answers as text, so that a failed check shows them.
std::string shown(const Answer& a) { return a ? "ok: " + a->dump() : "err: " + a.error(); }
// Built the same way as shown(), so an expectation compares as text and a mismatch prints both
// answers readably.
std::string ok(const Json& j) { return "ok: " + j.dump(); }
std::string err(const std::string& text) { return "err: " + text; }

// Takes every drag it is given and keeps it until the test ends it; refuses images that
// are no PNG, as a platform would refuse bytes it cannot read.
class FakeDragSource final : public quarn_drop::drag::DragSource {
public:
    // Only the first 8 bytes are checked against the PNG signature; fewer than 8 bytes or any
    // other header is refused before anything is recorded, so a refused drag leaves started, image
    // and on_end as they were.
    std::expected<void, std::string> start(const std::vector<fs::path>& files, std::span<const std::uint8_t> image,
                                           EndCallback on_end) override {
        if (image.size() < 8 || std::string(image.begin(), image.begin() + 8) != "\x89PNG\r\n\x1a\n")
            return std::unexpected(std::string("not an image"));
        started.push_back(files);
        this->image.assign(image.begin(), image.end());
        this->on_end = std::move(on_end);
        return {};
    }
    // One entry per accepted drag, in start order; tests reset the source and then expect exactly
    // one.
    std::vector<std::vector<fs::path>> started;
    std::vector<std::uint8_t> image;
    // The end callback of the latest accepted drag; tests call it themselves to end the drag, true
    // meaning cancelled and false dropped.
    EndCallback on_end;
};

class FakeWindow final : public corvane_desktop::host::MainWindow {
public:
    void show() override {}
    void set_focus() override {}
    quarn_drop::drag::DragSource* drag_source() override { return &drag; }
    // Every attempt is recorded, even when clipboard_takes makes it fail, so tests can tell a
    // refused write from no write at all.
    bool write_clipboard_files(const std::vector<fs::path>& files) override {
        clipboard_writes.push_back(files);
        return clipboard_takes;
    }
    // The path is recorded before reveal_error is looked at, so a failing reveal can still be
    // checked for what it was asked.
    std::expected<void, std::string> reveal_in_file_manager(const std::string& path) override {
        revealed.push_back(path);
        if (reveal_error) return std::unexpected(*reveal_error);
        return {};
    }

    FakeDragSource drag;
    std::vector<std::vector<fs::path>> clipboard_writes;
    bool clipboard_takes = true;
    std::vector<std::string> revealed;
    std::optional<std::string> reveal_error;
};

// scratch_ is the render-tmp folder under the data folder, the only place the tests let cancelled
// clean-up and drop_cleanup delete from; library_ stands for catalogued files that must stay.
class Handoff : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Shared with the harness, so a test inspects the drags, clipboard writes and reveals the
        // commands made through window_.
        window_ = std::make_shared<FakeWindow>();
        h_ = std::make_unique<Harness>(data_dir(), corvane_desktop::command_list(), window_);
        scratch_ = data_dir() / "render-tmp";
        fs::create_directories(scratch_);
        library_ = home_ / "library";
        fs::create_directories(library_);
    }
    void TearDown() override {
        // A drag left open holds the application, which holds the window.
        window_->drag.on_end = nullptr;
        // The harness goes before TempHome::TearDown so the application is gone before the
        // temporary home it works in is removed.
        h_.reset();
        TempHome::TearDown();
    }

    fs::path put(const fs::path& p, std::string_view content = "x") {
        fs::create_directories(p.parent_path());
        write_file(p, content);
        return p;
    }
    // Runs what the commands left for the main thread.
    void settle() {
        // Repeats run_one, giving each call up to 20 ms, for as long as it returns true.
        while (h_->main().run_one(std::chrono::milliseconds(20))) {
        }
    }
    // Payloads of drag-finished events as JSON text, in event order; tests compare counts before
    // and after to see whether a drag end was reported.
    std::vector<std::string> finished() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : h_->events())
            if (name == "drag-finished") out.push_back(payload.dump());
        return out;
    }
    // Calls the copy module directly rather than the command, so the result is the raw expected
    // value with its plain error text and no "err: " prefix.
    static std::expected<std::vector<std::string>, std::string> desktop_copy(const std::vector<std::string>& paths,
                                                                             const fs::path& target) {
        return corvane_desktop::desktop_handoff::copy_files_to_dir(paths, target.string());
    }
    std::string call(std::string name, Json args) { return shown(h_->call(std::move(name), std::move(args))); }
    // The default empty preview asks for the built-in picture, as checked in the first drag test.
    std::string drag(const std::vector<std::string>& paths, bool cleanup, Json preview = Json::array()) {
        return call("drag_out", Json{{"paths", paths}, {"preview", preview}, {"cleanupOnCancel", cleanup}});
    }

    std::shared_ptr<FakeWindow> window_;
    std::unique_ptr<Harness> h_;
    fs::path scratch_, library_;
};

// Only a cancelled drag that asked for clean-up deletes its files and reports "cleaned":true; a
// dropped drag keeps them even with clean-up on.
TEST_F(Handoff, DragEndsCleanUpOnlyACancelledDragThatAskedForIt) {
    struct Case {
        const char* name;
        bool cleanup;
        bool cancelled;
        bool deleted;
        const char* event;
    };
    const std::vector<Case> cases{
        {"cancelled with clean-up", true, true, true, R"({"dropped":false,"filePath":"A, B","cleaned":true,"error":null})"},
        {"cancelled without clean-up", false, true, false,
         R"({"dropped":false,"filePath":"A, B","cleaned":false,"error":null})"},
        {"dropped", true, false, false, R"({"dropped":true,"filePath":"A, B","cleaned":false,"error":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = put(scratch_ / "a.wav"), b = put(scratch_ / "sub" / "b.wav");
        // A fresh source per case, so started holds only this case's drag and an earlier case's
        // on_end cannot be called.
        window_->drag = FakeDragSource();
        const std::size_t before = finished().size();
        // drag_out answers at once with ok(null); the drag itself starts on the main thread, hence
        // settle before started is checked.
        ASSERT_EQ(drag({a.string(), b.string()}, c.cleanup), ok(nullptr));
        settle();
        ASSERT_EQ(window_->drag.started.size(), 1u);
        EXPECT_EQ(window_->drag.started[0], (std::vector<fs::path>{a, b}));
        // No preview: the built-in picture.
        const auto builtin = quarn_drop::drag::builtin_preview();
        EXPECT_EQ(window_->drag.image, std::vector<std::uint8_t>(builtin.begin(), builtin.end()));
        EXPECT_EQ(finished().size(), before);  // nothing until the drag ends
        // No settle follows: the deletion and the drag-finished event must already have happened
        // inside the end callback.
        window_->drag.on_end(c.cancelled);
        EXPECT_EQ(fs::exists(a), !c.deleted);
        EXPECT_EQ(fs::exists(b), !c.deleted);
        ASSERT_EQ(finished().size(), before + 1);
        std::string expected = c.event;
        // filePath joins the paths with ", ", e.g. "<scratch>/a.wav, <scratch>/sub/b.wav".
        expected.replace(expected.find("A, B"), 4, a.string() + ", " + b.string());
        EXPECT_EQ(finished().back(), expected);
    }
}

TEST_F(Handoff, CancelledCleanUpNeverDeletesOutsideTheRenderFolder) {
    const auto first = put(scratch_ / "first.wav");
    const auto original = put(library_ / "rain.wav", "original");
    const auto last = put(scratch_ / "last.wav");
    // A link in the render folder to a catalogued file: the link goes, the file stays.
    fs::create_symlink(original, scratch_ / "link.wav");

    ASSERT_EQ(drag({(scratch_ / "link.wav").string()}, true), ok(nullptr));
    settle();
    // Cancelling removes the link inside the render folder, while the catalogued file it leads to
    // keeps its content.
    window_->drag.on_end(true);
    EXPECT_FALSE(fs::is_symlink(scratch_ / "link.wav"));
    EXPECT_EQ(read_file(original), "original");
    EXPECT_THAT(finished().back(), ::testing::HasSubstr(R"("cleaned":true)"));

    // The original among scratch files stays, and so does what comes after it.
    const std::string sent = first.string() + ", " + original.string() + ", " + last.string();
    // Clean-up stops at the first path outside the render folder: first.wav, before it, is
    // deleted, while original and last.wav remain and "cleaned" is false.
    ASSERT_EQ(drag({first.string(), original.string(), last.string()}, true), ok(nullptr));
    settle();
    window_->drag.on_end(true);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(read_file(original), "original");
    EXPECT_TRUE(fs::exists(last));
    EXPECT_EQ(finished().back(), R"({"dropped":false,"filePath":")" + sent + R"(","cleaned":false,"error":null})");
}

// A drag that fails to start still ends with one drag-finished event carrying the reason, and with
// "cleaned":false even though clean-up was asked.
TEST_F(Handoff, DragThatCannotStartReportsWhyAndDeletesNothing) {
    const auto a = put(scratch_ / "a.wav");
    const auto b = put(scratch_ / "b.wav");

    // Preview bytes that are no image.
    ASSERT_EQ(drag({a.string()}, true, Json::array({1, 2, 3})), ok(nullptr));
    settle();
    EXPECT_EQ(finished().back(),
              R"({"dropped":false,"filePath":")" + a.string() + R"(","cleaned":false,"error":"启动系统拖拽失败：not an image"})");

    // A file that goes between the command and the start of the drag.
    // Straight to the module, so that the file can go before the main thread turns.
    ASSERT_TRUE(corvane_desktop::drag_out::drag_out(h_->app(), {a.string(), b.string()}, {}, true));
    fs::remove(b);
    settle();
    EXPECT_EQ(finished().back(), R"({"dropped":false,"filePath":")" + a.string() + ", " + b.string() +
                                     R"(","cleaned":false,"error":"待拖拽文件不存在：)" + b.string() + R"("})");
    EXPECT_TRUE(window_->drag.started.empty());
    EXPECT_TRUE(fs::exists(a));
}

// Each refusal is answered by the command itself: no drag starts and no drag-finished event
// follows.
TEST_F(Handoff, DragOutRefusesBeforeAnythingIsPosted) {
    const auto a = put(scratch_ / "a.wav");
    const std::string gone = (scratch_ / "gone.wav").string();
    EXPECT_EQ(drag({}, false), err("没有可拖拽的文件"));
    EXPECT_EQ(drag({a.string(), gone}, false), err("文件不存在，无法拖拽：" + gone));
    // The one-shot and headless programs have no window.
    Harness windowless(data_dir());
    EXPECT_EQ(shown(windowless.call("drag_out", Json{{"paths", {a.string()}}, {"preview", Json::array()},
                                                     {"cleanupOnCancel", true}})),
              err("找不到主窗口，无法发起拖拽"));
    // Lets anything posted run, so the empty checks below show that nothing was posted.
    settle();
    EXPECT_TRUE(window_->drag.started.empty());
    EXPECT_TRUE(finished().empty());
    // The preview must be bytes.
    EXPECT_THAT(drag({a.string()}, false, Json::array({256})), ::testing::StartsWith("err: invalid args `preview`"));
}

// Each asset is a volume id and a path relative to that volume's root, so ["A", "Rain/a.wav"]
// becomes library_/Rain/a.wav; one unresolvable asset fails the whole call.
TEST_F(Handoff, ResolvedPathsComeAllOrNone) {
    ASSERT_TRUE(h_->repo()->upsert_volume(quarn_core::Volume{"A", "Disk A", library_.string(), true, 1}));
    // Volume B is set with false and a root that does not exist; the expected error names its
    // Wind/w.wav and says nothing of C.
    ASSERT_TRUE(h_->repo()->upsert_volume(quarn_core::Volume{"B", "Disk B", "/nowhere", false, 1}));
    EXPECT_EQ(call("resolve_asset_paths", Json{{"assets", Json::array()}}), err("没有选中任何素材"));
    // The files themselves are not looked at.
    EXPECT_EQ(call("resolve_asset_paths", Json{{"assets", Json::array({Json::array({"A", "Rain/a.wav"}), Json::array({"A", "b.wav"})})}}),
              ok(Json{(library_ / "Rain/a.wav").string(), (library_ / "b.wav").string()}));
    EXPECT_EQ(call("resolve_asset_paths", Json{{"assets", Json::array({Json::array({"A", "a.wav"}), Json::array({"B", "Wind/w.wav"}),
                                                              Json::array({"C", "c.wav"})})}}),
              err("读不到素材文件（盘没挂载或文件已被移走）：Wind/w.wav\nvolume error: 卷离线，无法播放：Disk B（B）"));
}

// drop_cleanup answers ok(true) when it deleted a render, ok(false) when the path is missing, and
// refuses folders and anything that resolves outside the render folder.
TEST_F(Handoff, DropCleanupDeletesOnlyRenders) {
    const auto render = put(scratch_ / "clip.wav");
    const auto nested = put(scratch_ / "deep" / "clip.wav");
    const auto original = put(library_ / "rain.wav", "original");
    fs::create_symlink(original, scratch_ / "to-original.wav");
    fs::create_symlink(render, library_ / "to-render.wav");
    fs::create_directory_symlink(library_, scratch_ / "library-link");
    const auto refused = [](const fs::path& p) { return err("不是渲染产物，拒绝删除：" + p.string()); };
    struct Case {
        fs::path path;
        std::string answer;
    };
    // The order matters: render is deleted once with ok(true), and asking again answers ok(false).
    const std::vector<Case> cases{
        {scratch_ / "missing.wav", ok(false)},
        {scratch_ / "deep", err("不是文件，拒绝删除：" + (scratch_ / "deep").string())},
        // Anywhere else, however it is reached: the file stays.
        {original, refused(original)},
        {library_ / "to-render.wav", refused(library_ / "to-render.wav")},
        {scratch_ / "library-link" / "rain.wav", refused(scratch_ / "library-link" / "rain.wav")},
        {scratch_ / ".." / "quarn.db", refused(scratch_ / ".." / "quarn.db")},
        {render, ok(true)},
        {render, ok(false)},
        {nested, ok(true)},
        // A link in the render folder goes itself; where it leads stays.
        {scratch_ / "to-original.wav", ok(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(call("drop_cleanup", Json{{"path", c.path.string()}}), c.answer);
    }
    EXPECT_EQ(read_file(original), "original");
    EXPECT_FALSE(fs::is_symlink(scratch_ / "to-original.wav"));
    EXPECT_TRUE(fs::is_symlink(library_ / "to-render.wav"));
    EXPECT_TRUE(fs::exists(data_dir() / "quarn.db"));
}

// The number goes before the last extension: "a.tar.gz" becomes "a.tar (2).gz", while ".wav" and
// "rain" count as having none and become ".wav (2)" and "rain (2)".
TEST_F(Handoff, CopiesGetTheFirstFreeNumberedName) {
    const fs::path target = home_ / "out";
    fs::create_directories(target);
    const auto rain = put(library_ / "rain.wav", "rain");
    const auto bare = put(library_ / "rain", "bare");
    const auto dot = put(library_ / ".wav", "dot");
    const auto tar = put(library_ / "a.tar.gz", "tar");
    put(target / "rain.wav", "old");
    put(target / "rain (2).wav", "old 2");
    put(target / ".wav", "old");
    put(target / "a.tar.gz", "old");
    put(target / "rain", "old");
    const auto at = [&](const char* name) { return (target / name).string(); };

    // The first copy of rain.wav skips the taken 1 and 2 and gets 3; the second sees that copy and
    // gets 4, so names taken earlier in the same call count.
    EXPECT_EQ(call("copy_files_to_dir", Json{{"paths", {rain.string(), rain.string(), dot.string(), tar.string(),
                                                             bare.string()}},
                                                  {"targetDir", target.string()}}),
              ok(Json{at("rain (3).wav"), at("rain (4).wav"), at(".wav (2)"), at("a.tar (2).gz"), at("rain (2)")}));
    EXPECT_EQ(read_file(target / "rain (3).wav"), "rain");
    EXPECT_EQ(read_file(target / "rain (2).wav"), "old 2");
    EXPECT_EQ(read_file(target / ".wav (2)"), "dot");

    // The same source twice into an empty folder: its own name, then the number 2.
    const fs::path fresh = home_ / "fresh";
    fs::create_directories(fresh);
    EXPECT_EQ(call("copy_files_to_dir", Json{{"paths", {rain.string(), rain.string()}}, {"targetDir", fresh.string()}}),
              ok(Json{(fresh / "rain.wav").string(), (fresh / "rain (2).wav").string()}));
}

// Errors stop the call at the failing source; copies made before it stay and none are made after
// it.
TEST_F(Handoff, CopyFailuresStopTheCallAndKeepEarlierCopies) {
    const fs::path target = home_ / "out";
    fs::create_directories(target);
    const auto rain = put(library_ / "rain.wav", "rain");
    const auto wind = put(library_ / "wind.wav", "wind");
    const auto copy = [&](const std::vector<std::string>& paths, const std::string& dir) {
        return call("copy_files_to_dir", Json{{"paths", paths}, {"targetDir", dir}});
    };
    const std::string missing = (home_ / "missing").string();
    // An empty list into an existing folder gives an empty array, but the target folder is checked
    // even when there is nothing to copy.
    EXPECT_EQ(copy({}, target.string()), ok(Json::array()));
    EXPECT_EQ(copy({}, missing), err("目标目录不存在：" + missing));
    EXPECT_EQ(copy({rain.string()}, rain.string()), err("目标目录不存在：" + rain.string()));

    // A folder among the sources: the copies before it stay.
    EXPECT_EQ(copy({wind.string(), library_.string(), rain.string()}, target.string()),
              err("源文件不存在：" + library_.string()));
    EXPECT_EQ(read_file(target / "wind.wav"), "wind");
    EXPECT_FALSE(fs::exists(target / "rain.wav"));

    // Every number taken.
    put(target / "rain.wav", "old");
    // With rain.wav and rain (2) to rain (999) all present, the copy gives up, and 1000 entries
    // show nothing new was written.
    for (int n = 2; n <= 999; ++n) put(target / fmt::format("rain ({}).wav", n), "old");
    EXPECT_EQ(copy({rain.string()}, target.string()), err("同名文件过多，放弃复制：rain.wav"));
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1000);
}

// Permission bits are copied as they were, including unusual ones such as owner-execute.
TEST_F(Handoff, CopyKeepsPermissionsAndNeverWritesThroughWhatIsThere) {
    const fs::path target = home_ / "out";
    fs::create_directories(target);
    const auto rain = put(library_ / "rain.wav", "rain");
    fs::permissions(rain, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read,
                    fs::perm_options::replace);
    // A link at the destination name, leading nowhere: taken, and nothing is made where it leads.
    fs::create_symlink(home_ / "elsewhere.wav", target / "rain.wav");
    // A link at rain.wav counts as a taken name even though it leads nowhere, so the copy goes to
    // rain (2).wav and nothing appears at elsewhere.wav.
    auto r = desktop_copy({rain.string()}, target);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::vector<std::string>{(target / "rain (2).wav").string()});
    EXPECT_FALSE(fs::exists(home_ / "elsewhere.wav"));
    EXPECT_EQ(fs::status(target / "rain (2).wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read);
    EXPECT_EQ(read_file(target / "rain (2).wav"), "rain");
}

TEST_F(Handoff, AFailedCopyLeavesNoHalfFile) {
    const fs::path target = home_ / "out";
    fs::create_directories(target);
    const auto big = put(library_ / "big.wav", std::string(64 * 1024, 'a'));
    // Writes beyond 4 KiB fail in this process for the moment of the copy.
    struct ::sigaction ignore{}, old_action{};
    // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
    // process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    struct ::rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    struct ::rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The old limit and handler are restored right after the call, before any assertion can return
    // early and leave them in place.
    auto r = desktop_copy({big.string()}, target);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "复制失败：File too large (os error 27)");
    // The failed copy leaves no file under its name.
    EXPECT_FALSE(fs::exists(target / "big.wav"));
}

TEST_F(Handoff, ClipboardTakesTheExistingFilesInOrder) {
    const auto a = put(library_ / "a.wav"), b = put(library_ / "b.wav");
    const std::string missing = (library_ / "missing.wav").string();
    const auto clip = [&](Harness& h, const std::vector<std::string>& paths) {
        return shown(h.call("copy_files_to_clipboard", Json{{"paths", paths}}));
    };
    // The folder and the missing file are skipped and the order of the rest is kept; the answer is
    // the number of files written, 2.
    EXPECT_EQ(clip(*h_, {a.string(), library_.string(), missing, b.string()}), ok(2));
    ASSERT_EQ(window_->clipboard_writes.size(), 1u);
    EXPECT_EQ(window_->clipboard_writes[0], (std::vector<fs::path>{a, b}));

    EXPECT_EQ(clip(*h_, {missing, library_.string()}), err("没有可复制的素材文件（文件可能已被移动或删除）"));
    // When no given path is an existing file, the clipboard is not written at all.
    EXPECT_EQ(window_->clipboard_writes.size(), 1u);  // left as it was
    window_->clipboard_takes = false;
    EXPECT_EQ(clip(*h_, {a.string()}), err("系统剪贴板写入失败"));

    // Without a window the files are still looked at first.
    Harness windowless(data_dir());
    EXPECT_EQ(clip(windowless, {missing}), err("没有可复制的素材文件（文件可能已被移动或删除）"));
    EXPECT_EQ(clip(windowless, {a.string()}), err("系统剪贴板写入失败"));
}

TEST_F(Handoff, RevealAsksTheFileManagerOfTheWindow) {
    const std::string gone = (library_ / "gone.wav").string();
    // A path that does not exist is still handed to the window's file manager and the command
    // answers ok(null).
    EXPECT_EQ(call("reveal_in_finder", Json{{"path", gone}}), ok(nullptr));
    EXPECT_EQ(window_->revealed, std::vector<std::string>{gone});
    window_->reveal_error = "Could not connect: No such file or directory";
    EXPECT_EQ(call("reveal_in_finder", Json{{"path", gone}}),
              err("无法打开访达：Could not connect: No such file or directory"));
    Harness windowless(data_dir());
    // Without a window the same error prefix is followed by "no window".
    EXPECT_EQ(shown(windowless.call("reveal_in_finder", Json{{"path", gone}})), err("无法打开访达：no window"));
}

}  // namespace
}  // namespace corvane_test
