// The texts of playback (engine, mixer, audio thread and the playback commands) that reach
// the user or the diagnostic output. Part of the contract with the front end.
#pragma once

#include <string_view>

namespace quarn_audio::texts {

// Building the engine and listing devices.
inline constexpr std::string_view NO_OUTPUT_DEVICE = "未找到可用的音频输出设备";
inline constexpr std::string_view DEFAULT_CONFIG_FAILED = "查询设备默认输出配置失败: {}";
inline constexpr std::string_view UNSUPPORTED_SAMPLE_FORMAT = "不支持的采样格式: {}";
inline constexpr std::string_view BUILD_STREAM_FAILED = "构建输出流失败: {}";
inline constexpr std::string_view PLAY_STREAM_FAILED = "启动输出流失败: {}";
inline constexpr std::string_view DEVICE_NOT_FOUND = "找不到名为 {} 的输出设备";
inline constexpr std::string_view ENUMERATE_DEVICES_FAILED = "枚举输出设备失败: {}";
// The audio system did not answer: no device, and why.
inline constexpr std::string_view NO_OUTPUT_DEVICE_BECAUSE = "未找到可用的音频输出设备（{}）";
inline constexpr std::string_view AUDIO_SYSTEM_NOT_ANSWERING = "音频系统 {:g} 秒内没有响应";
// A call into the audio system failed of its own (it threw).
inline constexpr std::string_view AUDIO_SYSTEM_FAILED = "音频系统调用失败：{}";

// The output callback and the stream.
inline constexpr std::string_view REALTIME_PROMOTION_FAILED = "无法提升音频线程优先级（不影响播放）";
inline constexpr std::string_view STREAM_ERROR = "音频输出流错误: {}";
// The device took no frames for that many seconds (a sound server that hangs, say).
inline constexpr std::string_view STREAM_STALLED = "输出设备 {} 秒内没有取走音频数据";

// The mixer.
inline constexpr std::string_view REQUEST_RING_FULL = "解码请求队列已满（worker 忙），请稍后重试";
inline constexpr std::string_view UNKNOWN_LAYOUT = "素材声道布局未知（可能 7.1 / 未声明），下混退化为取前 N 声道";
inline constexpr std::string_view OVER_BUDGET = "解码侧耗时超过半预算";
inline constexpr std::string_view DECODE_FAILED = "解码失败：{}（path={}）";
inline constexpr std::string_view DECODE_FAILED_LINE = "Corvane 解码失败（path={}）: {}";
inline constexpr std::string_view STRETCHER_FAILED = "变速变调处理器创建失败：{}";
inline constexpr std::string_view RESAMPLER_BUILD_FAILED = "变速重采样器构造失败：{}";

// The audio thread.
inline constexpr std::string_view NAMED_DEVICE_FALLBACK = "[corvane] 指定输出设备启动失败：{}，回退系统默认设备";
inline constexpr std::string_view ENGINE_START_FAILED_LINE = "[corvane] 音频引擎启动失败：{}";
inline constexpr std::string_view ENGINE_START_FAILED = "音频引擎启动失败：{}";
inline constexpr std::string_view SWITCH_DEVICE_FAILED = "切换输出设备失败：{}";
// The area of the audio libraries' own lines in the "diag" log.
inline constexpr std::string_view AUDIO_LOG_AREA = "audio";

// The playback commands.
inline constexpr std::string_view RECORD_AUDITION_FAILED = "[Corvane] 记录试听历史失败: {}";
inline constexpr std::string_view SELECTION_EMPTY = "选区长度必须大于 0";
inline constexpr std::string_view SELECTION_TOO_LONG = "选区 {:.1f} 秒超过反转上限 {:.0f} 秒，请缩小选区后再反转";

}  // namespace quarn_audio::texts
