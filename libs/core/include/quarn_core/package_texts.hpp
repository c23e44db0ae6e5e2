// The library-package texts the user sees: failures of export, import and the merge of a
// package's database. "{}" is filled with the underlying error text unless said otherwise.
#pragma once

#include <string_view>

namespace quarn_core::package {

// Export.
inline constexpr std::string_view TEMP_DIR_FAILED = "建临时目录失败: {}";
inline constexpr std::string_view WRITE_MANIFEST_FAILED = "写 manifest 失败: {}";
inline constexpr std::string_view ZIP_FAILED = "打包失败: {}";
inline constexpr std::string_view PEAKS_EXPORTED_LINE = "[corvane] 按盘导出波形：{} 条";
inline constexpr std::string_view CHECKPOINT_FAILED = "WAL 落盘失败: {}";
inline constexpr std::string_view EXPORT_DB_FAILED = "导出数据库失败: {}";
inline constexpr std::string_view ATTACH_EXPORT_FAILED = "挂载导出副本失败: {}";
// The archive writer's refusal of an entry that needs the large-file option.
inline constexpr std::string_view LARGE_FILE = "Large file option has not been set";
// "{}": the destination path.
inline constexpr std::string_view DEST_IS_DATA_FILE = "目标是数据目录自己的文件：{}";

// Import.
inline constexpr std::string_view UNZIP_FAILED = "解压失败: {}";
inline constexpr std::string_view READ_MANIFEST_FAILED = "读 manifest 失败: {}（不是合法的资料库包？）";
inline constexpr std::string_view PARSE_MANIFEST_FAILED = "解析 manifest 失败: {}";
// Package version, then ours.
inline constexpr std::string_view SCHEMA_TOO_NEW =
    "资料包 schema 版本({})高于本程序支持的版本({})，请先升级 Corvane 再导入";
inline constexpr std::string_view BACKUP_DIR_FAILED = "建备份目录失败: {}";
inline constexpr std::string_view BACKUP_DB_FAILED = "备份索引库失败: {}";
inline constexpr std::string_view UNNAMED_PACKAGE = "未命名资料库";

// The archive reader's own errors ("{}": the reader's message).
inline constexpr std::string_view UNSUPPORTED_ZIP = "unsupported Zip archive: {}";
inline constexpr std::string_view PASSWORD_REQUIRED = "Password required to decrypt file";
// Why an archive is refused before anything is extracted.
inline constexpr std::string_view TOO_MANY_ENTRIES = "资料包条目过多（{} 个，最多 {} 个）";
inline constexpr std::string_view REPEATED_ENTRY = "资料包里有重复的条目：{}";
inline constexpr std::string_view ENTRY_TOO_LARGE = "条目 {} 过大（{} 字节，最多 {} 字节）";
inline constexpr std::string_view NOT_ENOUGH_SPACE = "数据目录空间不足：需要 {} 字节，可用 {} 字节";
inline constexpr std::string_view ENTRY_SIZE_MISMATCH = "条目 {} 的内容与声明的大小 {} 字节不符";

// The merge of a package's database.
inline constexpr std::string_view ATTACH_PACKAGE_FAILED = "挂载资料包数据库失败: {}";
inline constexpr std::string_view MERGE_VOLUMES_FAILED = "合并卷失败: {}";
inline constexpr std::string_view PACKAGE_NAME_FAILED = "写 package_name 失败: {}";
inline constexpr std::string_view MERGE_INSERT_FAILED = "合并素材(插入)失败: {}";
inline constexpr std::string_view MERGE_UPDATE_FAILED = "合并素材(更新)失败: {}";
inline constexpr std::string_view FTS_CLEAR_FAILED = "清理 FTS 失败: {}";
inline constexpr std::string_view FTS_EN_FAILED = "重建英文 FTS 失败: {}";
inline constexpr std::string_view FTS_ZH_FAILED = "重建中文 FTS 失败: {}";
inline constexpr std::string_view MERGE_ROOTS_FAILED = "合并导入根失败: {}";
inline constexpr std::string_view RECOUNT_ROOTS_FAILED = "重算导入根素材数失败: {}";
inline constexpr std::string_view COMMIT_FAILED = "提交导入事务失败: {}";
// Why a package database is refused before it is attached.
inline constexpr std::string_view DB_CHECK_FAILED = "完整性检查未通过：{}";
inline constexpr std::string_view DB_HAS_VIEW_OR_TRIGGER = "数据库含有视图或触发器";
inline constexpr std::string_view DB_NOT_TABLE = "{} 不是普通表";

}  // namespace quarn_core::package
