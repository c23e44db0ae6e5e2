// The texts of the WAV writer, the renders and the edit commands. The render errors'
// texts reach the user as the commands' error results; part of the contract.
#pragma once

#include <string_view>

namespace quarn_audio::texts {

// The WAV writer's guards against faulty callers.
inline constexpr std::string_view BEXT_SIZE_WRONG = "bext chunk 应为 610 字节（8 头 + 602 体），实际 {}";
inline constexpr std::string_view CHANNELS_MISMATCH = "声道数不匹配：构造时 {}，写入时 {}（会造成声道错位）";
inline constexpr std::string_view PARTIAL_FRAME = "交错采样的长度 {} 不是声道数 {} 的整数倍";

// RenderError display texts.
inline constexpr std::string_view RENDER_IO = "文件无法打开或读取: {}";
inline constexpr std::string_view RENDER_DECODE = "解码失败: {}";
inline constexpr std::string_view RENDER_OTHER = "元数据探测失败: {}";
inline constexpr std::string_view RENDER_IN_BEYOND = "入点 {:.3f}s 超出素材时长 {:.3f}s";
inline constexpr std::string_view RENDER_OUT_NOT_AFTER_IN = "出点 {:.3f}s 必须晚于入点 {:.3f}s";
inline constexpr std::string_view RENDER_EMPTY_SELECTION = "选区为空（出点=入点）";
inline constexpr std::string_view RENDER_NO_AUDIO = "素材没有可解码的音频";
inline constexpr std::string_view RENDER_CANCELLED = "渲染被取消";
inline constexpr std::string_view UNKNOWN_DURATION = "无法确定素材时长";

// The edit commands.
inline constexpr std::string_view TARGET_DIR_MISSING = "目标目录不存在：{}";
inline constexpr std::string_view PREVIEW_DIR_FAILED = "建试听临时目录失败：{}";

}  // namespace quarn_audio::texts
