// The application shell's own texts and fixed values: part of what the front end and the
// user see, so they stand here once.
#pragma once

#include <string_view>

namespace corvane_desktop {

inline constexpr std::string_view PRODUCT_VERSION = "0.1.0";
inline constexpr std::string_view BUILD_TAG = "20261208-release";
inline constexpr std::string_view EDITION = "基础版";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The main window's title: this prefix and the build tag.
inline constexpr std::string_view WINDOW_TITLE_PREFIX = "Corvane 0.1.0 · ";

inline constexpr std::string_view VIDEO_UNAVAILABLE = "此版本不含视频场景功能（基础包）";

inline constexpr std::string_view DB_OPEN_FAILED = "打开索引数据库失败";
inline constexpr std::string_view PEAKS_OPEN_FAILED = "打开峰值缓存失败";
inline constexpr std::string_view AUDIO_THREAD_FAILED = "无法创建音频线程";
inline constexpr std::string_view START_FAILED = "启动 Corvane 失败";
inline constexpr int PANIC_EXIT_STATUS = 101;
// After START_FAILED when the window module is missing or does not load.
inline constexpr std::string_view WINDOW_MODULE_MISSING = "找不到窗口模块 {}（查找过：{}）";
inline constexpr std::string_view WINDOW_MODULE_UNUSABLE = "窗口模块 {} 无法载入：{}";

inline constexpr std::string_view NON_TEXT_PANIC = "(非字符串 panic)";
inline constexpr std::string_view CRASH_MARKER_FILE = ".crash_marker";
inline constexpr std::string_view CRASH_MARKER_CONTENT = "crash";
// The "crash" log line of a fatal signal, before the signal's number and name.
inline constexpr std::string_view FATAL_SIGNAL_LINE = "FATAL SIGNAL ";

// Lines of the window's start-up (the first and last on standard error, the third on
// standard output) and of the menu bar's hide routine (standard error).
inline constexpr std::string_view WINDOW_OFF_SCREEN = "[Corvane] 窗口不在任何屏幕内，重新居中显示";
inline constexpr std::string_view WINDOW_FALLBACK_SHOW = "[Corvane] 前端未在 3 秒内就绪，兜底显示窗口";
inline constexpr std::string_view WINDOW_READY = "[Corvane] 窗口已就绪（隐藏态），等待前端首帧后显示 pos={} size={}";
inline constexpr std::string_view MENU_HIDE_OFF_MAIN = "[Corvane] 不在主线程，跳过隐藏菜单项「{}」";
inline constexpr std::string_view MENU_HIDE_NOT_FOUND = "[Corvane] 菜单栏里没找到「{}」，未隐藏";

// prefs.json. A file that cannot be read is kept aside under its name, this and a time.
inline constexpr std::string_view PREFS_KEPT_ASIDE_INFIX = ".bad-";
// Why a file is not in the file's form; the parser's own words could quote the file.
inline constexpr std::string_view PREFS_NOT_IN_FORM = "内容不是有效的设置";
// The backup key cannot be told: the file and the cause; the file kept aside.
inline constexpr std::string_view PREFS_UNREADABLE_FOR_KEY =
    "无法读取设置文件 {}（{}），无法确定标记备份密钥 marks_backup_key：请修好或移走该文件后再试";
inline constexpr std::string_view PREFS_KEPT_ASIDE_FOR_KEY =
    "设置文件曾无法读取，已另存为 {}，其中可能有标记备份密钥 marks_backup_key：请把它移回 prefs.json，或删除该文件后再试";
// A save that could not keep an unreadable file aside: the file and the system's text.
inline constexpr std::string_view PREFS_KEEP_ASIDE_FAILED = "无法另存读不了的设置文件 {}：{}";

// The one-shot front door's own lines on standard error: arguments that are no JSON (the
// parser's text), no answer before a quit signal, and a scan the command started that was
// cancelled (files scanned, audio files counted).
inline constexpr std::string_view CALL_INVALID_ARGS = "invalid JSON arguments: {}";
inline constexpr std::string_view CALL_NO_ANSWER = "no answer";
inline constexpr std::string_view CALL_SCAN_CANCELLED = "scan cancelled: {} of {} audio files scanned";

// Answers of run_on_main when the main thread cannot take the closure.
inline constexpr std::string_view MAIN_THREAD_GONE = "main thread is not running";
inline constexpr std::string_view MAIN_THREAD_DROPPED = "main thread dropped the task";

}  // namespace corvane_desktop
