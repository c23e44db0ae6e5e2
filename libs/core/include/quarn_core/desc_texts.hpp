// Texts of description editing and batch renames that the front end shows.
#pragma once

#include <string_view>

namespace quarn_core {

// `batch_edit_desc` with no usable edit and no addition.
inline constexpr std::string_view DESC_NOTHING_TO_EDIT = "没有要修改的内容";

// Reasons a batch rename skipped an item; {} is the new name.
inline constexpr std::string_view RENAME_NO_DISK_PATH = "索引里没有磁盘路径";
inline constexpr std::string_view RENAME_FILE_GONE = "文件已不在原处";
inline constexpr std::string_view RENAME_NAME_UNCHANGED = "名称未变化";
inline constexpr std::string_view RENAME_TARGET_EXISTS = "已存在同名文件 {}";
inline constexpr std::string_view RENAME_INVALID_NAME = "文件名无效：{}";
// Reasons a renamed file failed; {} is the display text of the catalogue error.
inline constexpr std::string_view RENAME_SYNC_FAILED = "文件已改名但索引同步失败：{}";
inline constexpr std::string_view RENAME_SYNC_FAILED_UNDONE = "索引同步失败，已把文件名改回原样：{}";
// The catalogue row of a renamed file vanished; {} {} are the volume id and old path.
inline constexpr std::string_view RENAME_ROW_GONE = "改名后找不到索引行：{}/{}";

}  // namespace quarn_core
