// Texts of the marks, the audition history and the marks backup that reach the user. The
// three refusals for special folders name the History folder for the Marks container too.
#pragma once

#include <string_view>

namespace quarn_core::marks {

// Names of the special folders as created.
inline constexpr std::string_view HISTORY_FOLDER_NAME = "历史记录";
inline constexpr std::string_view MARKS_FOLDER_NAME = "标记";

inline constexpr std::string_view SPECIAL_NO_RENAME = "固定文件夹（历史记录）不可改名";
inline constexpr std::string_view SPECIAL_NO_DELETE = "固定文件夹（历史记录）不可删除";
inline constexpr std::string_view SPECIAL_NO_MOVE = "固定文件夹（历史记录）不可移动";
inline constexpr std::string_view MOVE_UNDER_ITSELF = "不能把文件夹挂到自身下";
inline constexpr std::string_view MOVE_INTO_DESCENDANT = "不能把文件夹移动到自己的子文件夹里";
// {} is the folder id; shown through "not found: {}".
inline constexpr std::string_view FOLDER_NOT_FOUND = "工作区文件夹 {} 不存在";

// The sealed backup file; {} is the cipher's error text.
inline constexpr std::string_view SEAL_INIT_FAILED = "初始化加密器失败：{}";
inline constexpr std::string_view SEAL_FAILED = "加密失败：{}";
inline constexpr std::string_view OPEN_INIT_FAILED = "初始化解密器失败：{}";
inline constexpr std::string_view OPEN_TRUNCATED = "文件不完整（可能拷贝时被截断）";
inline constexpr std::string_view OPEN_FAILED = "无法解密：文件损坏，或不是 Corvane 的标记备份";
// The cause of a key setting that is not 64 hexadecimal digits (the value itself is never shown).
inline constexpr std::string_view BAD_KEY_SETTING = "marks_backup_key 须为 64 位十六进制数字";

// The backup commands; {} is the system's description of the error, or the reader's fault.
inline constexpr std::string_view WRITE_FAILED = "写入失败：{}";
inline constexpr std::string_view READ_FAILED = "读取失败：{}";
inline constexpr std::string_view NOT_A_BACKUP = "不是有效的标记备份文件：{}";
// The cause of an export aimed at one of the data folder's own files; {} is the file name.
inline constexpr std::string_view TARGET_IS_DATA_FILE = "{} 是 Corvane 自己的数据文件，不能作为备份目标";

// Start-up line when the history cannot be cleared; {} is the error's display text.
inline constexpr std::string_view HISTORY_CLEAR_AT_START_FAILED = "[Corvane] 启动清空试听历史失败: {}";

}  // namespace quarn_core::marks
