// The application shell's own texts and fixed values: part of what the front end and the
// user see, so they stand here once.
#pragma once

#include <string_view>

namespace corvane_desktop {

inline constexpr std::string_view PRODUCT_VERSION = "0.1.0";
inline constexpr std::string_view BUILD_TAG = "20261208-release";
inline constexpr std::string_view EDITION = "基础版";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

inline constexpr std::string_view VIDEO_UNAVAILABLE = "此版本不含视频场景功能（基础包）";

inline constexpr std::string_view DB_OPEN_FAILED = "打开索引数据库失败";
inline constexpr std::string_view PEAKS_OPEN_FAILED = "打开峰值缓存失败";
inline constexpr std::string_view AUDIO_THREAD_FAILED = "无法创建音频线程";
inline constexpr std::string_view START_FAILED = "启动 Corvane 失败";
inline constexpr int PANIC_EXIT_STATUS = 101;

inline constexpr std::string_view NON_TEXT_PANIC = "(非字符串 panic)";
inline constexpr std::string_view CRASH_MARKER_FILE = ".crash_marker";
inline constexpr std::string_view CRASH_MARKER_CONTENT = "crash";

// Answers of run_on_main when the main thread cannot take the closure.
inline constexpr std::string_view MAIN_THREAD_GONE = "main thread is not running";
inline constexpr std::string_view MAIN_THREAD_DROPPED = "main thread dropped the task";

}  // namespace corvane_desktop
