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

}  // namespace quarn_core::scan_texts
