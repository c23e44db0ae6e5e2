// The hand-off commands through the real program without a window: copies into a folder
// under numbered names, clean-up that deletes renders only, and the window-only commands'
// answers.
#include <gtest/gtest.h>

#include <map>

#include "test_support.hpp"

namespace corvane_test {
namespace {

class HandoffProgram : public TempHome {
protected:
    // Answers come back keyed by request id, so answers[1] is the answer to request 1 whatever
    // order the lines were written in.
    std::map<int, Json> run_headless(const std::vector<Json>& requests) { return headless_answers(home_, requests); }
    static Json request(int id, const char* cmd, Json args) {
        return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    }
    static Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
    static Json err(const std::string& text) { return Json{{"err", text}}; }
    // Strips the id so an answer line can be compared with the bare {"ok": …} or {"err": …} built
    // by ok() and err().
    static Json answer(const Json& line) {
        Json out = line;
        out.erase("id");
        return out;
    }
};

// The target already holds rain.wav and rain (2).wav, so the two copies of the same source must
// take the numbers 3 and 4.
TEST_F(HandoffProgram, CopiesCleanUpAndTheWindowOnlyCommands) {
    const fs::path library = home_ / "library", target = home_ / "out", scratch = data_dir() / "render-tmp";
    fs::create_directories(library / "Rain");
    fs::create_directories(target);
    fs::create_directories(scratch);
    write_file(library / "Rain" / "rain.wav", "rain");
    write_file(target / "rain.wav", "old");
    write_file(target / "rain (2).wav", "old");
    write_file(scratch / "clip.wav", "render");
    const std::string rain = (library / "Rain" / "rain.wav").string();

    // All nine requests run in one headless program in this order, so later requests see earlier
    // effects: request 5 asks for the file request 4 already deleted and gets ok(false).
    auto answers = run_headless({
        request(1, "copy_files_to_dir", Json{{"paths", {rain, rain}}, {"targetDir", target.string()}}),
        request(2, "drop_cleanup", Json{{"path", rain}}),
        request(3, "drop_cleanup", Json{{"path", scratch.string()}}),
        request(4, "drop_cleanup", Json{{"path", (scratch / "clip.wav").string()}}),
        request(5, "drop_cleanup", Json{{"path", (scratch / "clip.wav").string()}}),
        request(6, "drag_out", Json{{"paths", {rain}}, {"preview", Json::array()}, {"cleanupOnCancel", true}}),
        request(7, "copy_files_to_clipboard", Json{{"paths", {rain}}}),
        request(8, "copy_files_to_clipboard", Json{{"paths", {library.string()}}}),
        request(9, "reveal_in_finder", Json{{"path", rain}}),
    });
    ASSERT_EQ(answers.size(), 9u);
    EXPECT_EQ(answer(answers[1]), ok(Json{(target / "rain (3).wav").string(), (target / "rain (4).wav").string()}));
    EXPECT_EQ(read_file(target / "rain (3).wav"), "rain");
    EXPECT_EQ(read_file(target / "rain.wav"), "old");
    EXPECT_EQ(answer(answers[2]), err("不是渲染产物，拒绝删除：" + rain));
    EXPECT_EQ(read_file(rain), "rain");
    EXPECT_EQ(answer(answers[3]), err("不是文件，拒绝删除：" + scratch.string()));
    EXPECT_EQ(answer(answers[4]), ok(true));
    EXPECT_EQ(answer(answers[5]), ok(false));
    // Without a window, drag_out fails on the window and request 7 on the clipboard write, while
    // request 8 names only a folder and fails earlier on having no file to copy.
    EXPECT_EQ(answer(answers[6]), err("找不到主窗口，无法发起拖拽"));
    EXPECT_EQ(answer(answers[7]), err("系统剪贴板写入失败"));
    EXPECT_EQ(answer(answers[8]), err("没有可复制的素材文件（文件可能已被移动或删除）"));
    EXPECT_EQ(answer(answers[9]), err("无法打开访达：no window"));

    // The one-shot door answers the same way.
    const auto r = run_program({"call", "reveal_in_finder", Json{{"path", rain}}.dump()}, home_);
    // The one-shot `call` form exits with status 1 and writes the same error text, ending in a
    // newline, to stderr.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("无法打开访达：no window\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvane_test
