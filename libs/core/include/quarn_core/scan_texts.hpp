// What volumes and scanning say to the user and in their diagnostic lines, word for word.
#pragma once

#include <string_view>

namespace quarn_core::scan_texts {

// The volume has no mount point; {} is its id.
inline constexpr std::string_view VOLUME_NOT_MOUNTED = "卷 {} 未挂载，无法扫描";

// create_placeholder_volume
inline constexpr std::string_view NAME_EMPTY = "名字不能为空";

// start_scan
inline constexpr std::string_view NO_FOLDER_CHOSEN = "没有选择任何目录";
inline constexpr std::string_view NOT_A_FOLDER = "不是有效的目录：{}";
inline constexpr std::string_view SCAN_RUNNING = "已有扫描在进行中";
// Standard error of the scan thread: folder, error text.
inline constexpr std::string_view SUBDIR_SCAN_FAILED = "[corvane] 扫描子目录失败 {}: {}\n";

// The mount watcher, on standard error.
inline constexpr std::string_view WATCHER_INSTALL_FAILED = "[Corvane] 卷监听安装失败：{}\n";
inline constexpr std::string_view WATCHER_INSTALLED = "[Corvane] 已监听卷挂载/卸载通知（volumes-changed）\n";

// The event of every mount and unmount.
inline constexpr std::string_view VOLUMES_CHANGED_EVENT = "volumes-changed";

// Deleting indexed material and moving files to the Trash.
// {} is the runtime's description of the failed task.
inline constexpr std::string_view DELETE_TASK_FAILED = "删除任务失败: {}";
inline constexpr std::string_view DELETE_NO_MAIN_THREAD = "无法切到主线程：{}";
inline constexpr std::string_view DELETE_TRASH_NO_REPLY = "废纸篓线程无响应：{}";
// What a reply channel closed without a reply says.
inline constexpr std::string_view CLOSED_CHANNEL = "receiving on a closed channel";
// Files are moved to the Trash only from a volume that is mounted now: the label, the id.
inline constexpr std::string_view TRASH_VOLUME_OFFLINE = "卷离线，无法把文件移到废纸篓：{}（{}）";
// The failure text of a file whose path does not lie inside its mounted volume.
inline constexpr std::string_view TRASH_OUTSIDE_VOLUME = "文件不在它所属的卷里，没有移到废纸篓";
// The "diag" log: area, then the path and the failure text.
inline constexpr std::string_view DELETE_LOG_AREA = "delete";
inline constexpr std::string_view TRASH_FAILED_LINE = "废纸篓失败 {}: {}";

// Renames of volumes, import roots and folders.
inline constexpr std::string_view LABEL_EMPTY = "素材库名称不能为空";
inline constexpr std::string_view LIBRARY_NOT_FOUND_ID = "找不到素材库：{}";
inline constexpr std::string_view ROOT_NAME_EMPTY = "库名不能为空";
inline constexpr std::string_view NEW_NAME_EMPTY = "名称不能为空";
inline constexpr std::string_view NEW_NAME_INVALID = "名称里不能含 / 或 \\，也不能以点开头";
inline constexpr std::string_view RENAME_VOLUME_ROOT = "素材库根目录请用「重命名」（只改显示名），这里改不了磁盘上的库文件夹";
inline constexpr std::string_view LIBRARY_NOT_FOUND = "找不到这个素材库";
inline constexpr std::string_view DISK_NOT_CONNECTED = "这块盘现在没接上，改不了文件夹名";
inline constexpr std::string_view DIR_NOT_ON_DISK = "磁盘上找不到这个文件夹：{}";
inline constexpr std::string_view NO_PARENT_DIR = "这个文件夹没有上级目录";
inline constexpr std::string_view NAME_TAKEN = "已经有一个叫「{}」的文件夹了，换个名字";
inline constexpr std::string_view RENAME_FAILED = "改名失败：{}";
inline constexpr std::string_view INDEX_SYNC_FAILED = "索引同步失败，已把文件夹名改回原样：{}";
inline constexpr std::string_view DIR_NAME_EMPTY = "目录名不能为空";
inline constexpr std::string_view LIBRARY_NOT_FOUND_OR_OFFLINE = "找不到这个素材库，或它当前离线";
inline constexpr std::string_view LIBRARY_DIR_NOT_ON_DISK = "磁盘上找不到这个素材库文件夹";
// A folder path holding "." or ".." components.
inline constexpr std::string_view DIR_HAS_DOTS = "文件夹路径里不能有 . 或 .. 这样的部分：{}";
// Linux cannot rename the folder a disk is mounted at; {} is the mount point.
inline constexpr std::string_view MOUNT_POINT_RENAME = "这是一块盘的挂载点（{}），Linux 上改不了它的文件夹名，请用「重命名」只改显示名";

// The import picker.
inline constexpr std::string_view PANEL_CLOSED = "选择面板异常关闭";
inline constexpr std::string_view PANEL_OFF_MAIN = "面板必须在主线程创建";
inline constexpr std::string_view PANEL_MESSAGE = "选中的音频文件会单独导入；选中的文件夹会整个导入。";

}  // namespace quarn_core::scan_texts
