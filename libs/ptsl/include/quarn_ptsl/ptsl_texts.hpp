// The user-facing texts of the scripting client (shown by the front end as they stand).
#pragma once

#include <string_view>

namespace quarn_ptsl::texts {

inline constexpr std::string_view BAD_ENDPOINT = "PTSL 端点地址不合法：{}";
inline constexpr std::string_view CONNECT_FAILED = "连不上 Pro Tools（{}）：请确认 Pro Tools 正在运行";
inline constexpr std::string_view TIMEOUT = "PTSL 调用超时（{}）：Pro Tools 可能正忙，或弹了模态框";
inline constexpr std::string_view RPC = "PTSL 调用失败：{}";
inline constexpr std::string_view COMMAND = "Pro Tools 拒绝了该操作：{}{}";
inline constexpr std::string_view COMMAND_MESSAGE = "（{}）";
inline constexpr std::string_view NO_OPENED_SESSION = "Pro Tools 没有打开工程";
inline constexpr std::string_view BAD_RESPONSE = "无法解析 Pro Tools 的响应：{}";

inline constexpr std::string_view UNKNOWN_SAMPLE_RATE = "无法识别的采样率 {}";
inline constexpr std::string_view UNKNOWN_BIT_DEPTH = "无法识别的位深 {}";

}  // namespace quarn_ptsl::texts
