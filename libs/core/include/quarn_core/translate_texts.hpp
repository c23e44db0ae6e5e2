// The translation subsystem's own texts: messages the front end shows and the texts of the
// local model's server and download. They are part of the contract, so they stand here once.
#pragma once

#include <string_view>

namespace quarn_core::translate::texts {

// Catalogue writes of Chinese descriptions.
inline constexpr std::string_view ZH_WRITE_NO_ASSET = "素材不存在，无法写回翻译：{}/{}";

// The local model server.
inline constexpr std::string_view ENGINE_FAILED_BEFORE = "翻译引擎不可用（启动失败过；重启应用可重新尝试）";
inline constexpr std::string_view ENGINE_SPAWN_FAILED = "启动翻译引擎失败：{}（原生二进制或解释器是否缺失？）";
inline constexpr std::string_view ENGINE_EXITED_EARLY = "翻译引擎进程提前退出（{}）：二进制不可用或模型文件损坏";
inline constexpr std::string_view ENGINE_START_TIMEOUT = "翻译引擎启动超时";
inline constexpr std::string_view ENGINE_ENABLED = "[Corvane] 翻译引擎已启用（本地 HY-MT1.5）";
inline constexpr std::string_view ENGINE_DISABLED = "[Corvane] 翻译引擎未启用，翻译回退词典实现";

// The model file and its download.
inline constexpr std::string_view MODEL_INCOMPLETE = "模型文件不完整，请重新下载";
inline constexpr std::string_view SOURCE_CONNECT_FAILED = "第{}个源连接失败：{}";
inline constexpr std::string_view SOURCE_HTTP_416 = "第{}个源：HTTP 416（续传位置无效，已重置）";
inline constexpr std::string_view SOURCE_HTTP_STATUS = "第{}个源：HTTP {}";
inline constexpr std::string_view SOURCE_SIZE_MISMATCH = "第{}个源：返回的大小或续传位置不符";
inline constexpr std::string_view SOURCE_FAILED = "第{}个源：{}";
inline constexpr std::string_view READ_INTERRUPTED = "网络读取中断：{}";
inline constexpr std::string_view DISK_WRITE_FAILED = "写入磁盘失败：{}";
inline constexpr std::string_view SOURCE_SHORT = "第{}个源：只下到 {}/{} 字节";
inline constexpr std::string_view DOWNLOAD_TOO_LARGE = "下载大小不匹配（{}/{}）。已保留文件，可重试。";
inline constexpr std::string_view ALL_SOURCES_FAILED =
    "所有下载地址都失败了，已下载的部分会保留，可稍后重试续传。最后错误：{}";
inline constexpr std::string_view DOWNLOAD_THREAD_FAILED = "无法启动下载线程：{}";

// Translation jobs and the per-asset commands.
inline constexpr std::string_view JOB_THREAD_FAILED = "无法启动翻译线程：{}";
inline constexpr std::string_view NO_SOURCE_TEXT = "这条素材没有英文描述，文件名也没有可用文字 —— 请手动填写中文";
inline constexpr std::string_view DICT_UNCHANGED = "本地词典未覆盖这条描述 —— 可手动填写中文";
inline constexpr std::string_view MODEL_UNCHANGED = "AI 模型没有译出这条描述 —— 可手动填写中文";

}  // namespace quarn_core::translate::texts
