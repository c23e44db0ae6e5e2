// The messages of a file drag that does not start; the front end shows them as they are.
#pragma once

#include <string_view>

namespace quarn_drop::drag_texts {

inline constexpr std::string_view UNSUPPORTED = "当前平台不支持系统拖拽（仅 macOS）";
inline constexpr std::string_view NO_FILES = "没有可拖拽的文件";
inline constexpr std::string_view NOT_FOUND = "待拖拽文件不存在：{}";
inline constexpr std::string_view CANONICALIZE = "无法取得绝对路径：{}";
inline constexpr std::string_view START_FAILED = "启动系统拖拽失败：{}";

}  // namespace quarn_drop::drag_texts
