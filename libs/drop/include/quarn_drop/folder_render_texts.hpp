// The texts of rendering into a folder: the failures the commands show as they are.
#pragma once

#include <string_view>

namespace quarn_drop::texts {

inline constexpr std::string_view NO_SESSION_FOLDER = "无法确定落盘目录：Pro Tools 未打开工程，或工程路径非法";
inline constexpr std::string_view AUDIO_FOLDER = "音频目录不存在且无法创建：{}";
inline constexpr std::string_view RENDER_FAILED = "渲染失败：{}";
inline constexpr std::string_view IO_FAILED = "文件系统错误：{}";
inline constexpr std::string_view BAD_FILE_NAME = "素材文件名非法，无法生成输出文件名";

// render_clip_to_dir without a target folder.
inline constexpr std::string_view SCRATCH_DIR_FAILED = "建临时渲染目录失败：{}";

// The origin record.
inline constexpr std::string_view ORIGINATOR = "Corvane";
inline constexpr std::string_view UNKNOWN_NAME = "unknown";

}  // namespace quarn_drop::texts
