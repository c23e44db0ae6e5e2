// The waveform-peak texts the user sees: failures of the peak cache and of the backfill.
// "{}" is filled with the system's error text unless said otherwise. The texts of computing
// peaks are the audio library's (quarn_audio/audio_texts.hpp).
#pragma once

#include <string_view>

namespace quarn_core::peaks {

// The peak cache.
inline constexpr std::string_view OPEN_FAILED = "打开峰值文件失败: {}";
inline constexpr std::string_view WRITE_HEADER_FAILED = "写峰值文件头失败: {}";
inline constexpr std::string_view REBUILD_FAILED = "重建峰值文件失败: {}";
inline constexpr std::string_view READ_HEADER_FAILED = "读峰值文件头失败: {}";
inline constexpr std::string_view BAD_SIGNATURE = "峰值文件魔数不匹配（非 quarn.peaks）";
inline constexpr std::string_view TRUNCATE_FAILED = "截断残记录失败: {}";
inline constexpr std::string_view PUT_FAILED = "写峰值失败: {}";
inline constexpr std::string_view REWRITE_FAILED = "重写峰值文件失败: {}";
inline constexpr std::string_view EXPORT_CREATE_FAILED = "建波形文件失败: {}";
inline constexpr std::string_view EXPORT_WRITE_FAILED = "写波形失败: {}";
// Why a record cannot be written (after one of the texts above).
inline constexpr std::string_view VOLUME_ID_TOO_LONG = "卷标识超过 65535 字节（{} 字节）";
inline constexpr std::string_view RECORD_TOO_LARGE = "峰值记录超过 4 GiB（{} 字节）";
// A file that is shorter than its signature.
inline constexpr std::string_view SHORT_HEADER = "failed to fill whole buffer";

// The backfill: a computed file that could not be stored ("{}": the store's error).
inline constexpr std::string_view BACKFILL_PUT_FAILED = "写入波形失败：{}";

}  // namespace quarn_core::peaks
