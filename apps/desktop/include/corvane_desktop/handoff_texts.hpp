// The messages of the desktop hand-off commands: drag-out, the clipboard, copying into a
// folder and showing a file in the file manager. The front end shows them as they are.
#pragma once

#include <string_view>

namespace corvane_desktop::handoff_texts {

// Drag-out.
inline constexpr std::string_view DRAG_FINISHED_EVENT = "drag-finished";
inline constexpr std::string_view DRAG_NO_FILES = "没有可拖拽的文件";
inline constexpr std::string_view DRAG_FILE_MISSING = "文件不存在，无法拖拽：{}";
inline constexpr std::string_view DRAG_NO_WINDOW = "找不到主窗口，无法发起拖拽";
inline constexpr std::string_view DRAG_NOT_POSTED = "调度主线程失败，拖拽未启动：{}";
inline constexpr std::string_view NO_ASSETS = "没有选中任何素材";
inline constexpr std::string_view ASSET_UNREADABLE = "读不到素材文件（盘没挂载或文件已被移走）：{}\n{}";
inline constexpr std::string_view CLEANUP_NOT_FILE = "不是文件，拒绝删除：{}";
inline constexpr std::string_view CLEANUP_NOT_RENDER = "不是渲染产物，拒绝删除：{}";
inline constexpr std::string_view CLEANUP_FAILED = "回收渲染产物失败：{}";

// Clipboard.
inline constexpr std::string_view CLIPBOARD_NO_MAIN = "无法切到主线程：{}";
inline constexpr std::string_view CLIPBOARD_NO_ANSWER = "剪贴板线程无响应：{}";
inline constexpr std::string_view CLIPBOARD_NOTHING = "没有可复制的素材文件（文件可能已被移动或删除）";
inline constexpr std::string_view CLIPBOARD_FAILED = "系统剪贴板写入失败";

// Copying into a folder.
inline constexpr std::string_view COPY_NO_TARGET = "目标目录不存在：{}";
inline constexpr std::string_view COPY_NO_SOURCE = "源文件不存在：{}";
inline constexpr std::string_view COPY_TOO_MANY = "同名文件过多，放弃复制：{}";
inline constexpr std::string_view COPY_FAILED = "复制失败：{}";
// A taken name gets "{stem} ({n}){.ext}", n from 2 to this.
inline constexpr int COPY_LAST_NUMBER = 999;

// The file manager.
inline constexpr std::string_view REVEAL_FAILED = "无法打开访达：{}";
// What fills that message where the program has no window (headless, one-shot call).
inline constexpr std::string_view NO_WINDOW = "no window";

}  // namespace corvane_desktop::handoff_texts
