// The REAPER bridge's own texts: the names of the files both halves share, the start-up
// hook and the messages and answers of its commands. Part of what the user sees (and of what
// the receiver script relies on), so they stand here once.
#pragma once

#include <string_view>

namespace corvane_desktop::reaper_texts {

// Where REAPER keeps its resource folder on Linux: `$XDG_CONFIG_HOME/REAPER`.
inline constexpr std::string_view CONFIG_VAR = "XDG_CONFIG_HOME";
inline constexpr std::string_view CONFIG_DEFAULT = ".config";
inline constexpr std::string_view RESOURCE_NAME = "REAPER";
inline constexpr std::string_view SCRIPT_DIR = "Scripts/Corvane";
inline constexpr std::string_view SCRIPT_NAME = "corvane_receiver.lua";
inline constexpr std::string_view STARTUP = "Scripts/__startup.lua";
inline constexpr std::string_view BACKUP_NAME = "__startup.lua.corvane-backup-{}";
inline constexpr std::string_view QUEUE_DIR = "reaper-drop";
inline constexpr std::string_view REQUEST_NAME = "{}-{}.req";
inline constexpr std::string_view REQUEST_TEMP_NAME = ".{}-{}.req.tmp";
inline constexpr std::string_view REQUEST_BODY = "{}\n{}\n";
inline constexpr std::string_view PROJECT_RECORD = "reaper-project.txt";
inline constexpr std::string_view UNSAVED = "unsaved";

// The start-up hook: an empty line, the comment and the guarded load of the receiver.
inline constexpr std::string_view HOOK = "\n-- Corvane：启动时加载投放接收器\npcall(dofile, \"{}\")\n";

// reaper_install
inline constexpr std::string_view NO_HOME = "找不到用户目录，无法安装到 REAPER";
inline constexpr std::string_view NO_REAPER = "这台机器上没有找到 REAPER（~/.config/REAPER 不存在）";
inline constexpr std::string_view SCRIPT_DIR_FAILED = "建脚本目录失败：{}";
inline constexpr std::string_view SCRIPT_WRITE_FAILED = "写接收脚本失败：{}";
inline constexpr std::string_view BACKUP_FAILED = "备份 __startup.lua 失败：{}";
inline constexpr std::string_view STARTUP_WRITE_FAILED = "写 __startup.lua 失败：{}";
inline constexpr std::string_view UPDATED = "接收脚本已更新（自动启动已挂好）。请重启 REAPER 生效。";
inline constexpr std::string_view INSTALLED = "已安装并挂上自动启动。请重启 REAPER 生效。";
inline constexpr std::string_view INSTALLED_WITH_BACKUP = "已安装并挂上自动启动（原文件已备份到 {}）。请重启 REAPER 生效。";

// reaper_drop
inline constexpr std::string_view NOTHING_TO_DROP = "没有要投放的文件";
inline constexpr std::string_view QUEUE_DIR_FAILED = "建队列目录失败：{}";
inline constexpr std::string_view REQUEST_WRITE_FAILED = "写投放请求失败：{}";

// reaper_project_dir
inline constexpr std::string_view NO_RECORD = "还没收到 REAPER 的工程信息：请重启一次 REAPER（让接收脚本开始上报）";
inline constexpr std::string_view NO_MEDIA_DIR = "REAPER 没有可用的媒体目录";
inline constexpr std::string_view MEDIA_DIR_MISSING = "REAPER 媒体目录不存在：{}";

}  // namespace corvane_desktop::reaper_texts
