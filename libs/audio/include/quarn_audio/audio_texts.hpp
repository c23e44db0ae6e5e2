// The audio library's texts for failures to open or decode a file, as the metadata probe
// and the peak computer answer them. "{}" is the system's or the decoding library's error
// text unless said otherwise.
#pragma once

#include <string_view>

namespace quarn_audio::texts {

inline constexpr std::string_view OPEN_FAILED = "打开失败: {}";
inline constexpr std::string_view PROBE_FAILED = "格式探测失败: {}";
inline constexpr std::string_view NO_AUDIO_TRACK = "文件中没有可解码的音频轨道";
inline constexpr std::string_view FILE_MISSING = "文件不存在：{}";  // the path
inline constexpr std::string_view DECODER_FAILED = "创建解码器失败: {}";
inline constexpr std::string_view READ_PACKET_FAILED = "读包失败: {}";

}  // namespace quarn_audio::texts
