// The Pro Tools hand-off's own texts: its diagnostic lines (tag "ptsl") and the messages
// and answers of its commands. Part of what the user sees, so they stand here once.
#pragma once

#include <string_view>

namespace corvane_desktop::pt_texts {

inline constexpr std::string_view LOG_TAG = "ptsl";
inline constexpr std::string_view STDERR_LINE = "[Corvane][ptsl] {}\n";
inline constexpr std::string_view ENDPOINT = "http://[::1]:31416";

// The connection cache's lines.
inline constexpr std::string_view REUSED = "#{} {} 复用连接（未重新注册；启动后 {:.1f}s）";
inline constexpr std::string_view CONNECTED = "#{} {} 连接+注册成功 {}ms（启动后 {:.1f}s，已缓存复用）";
inline constexpr std::string_view CONNECT_FAILED = "#{} {} 连接/注册失败 {}ms（启动后 {:.1f}s）：{}";
inline constexpr std::string_view DROPPED = "  ★ 连接类错误：丢弃缓存的 PTSL 连接，下次重连重注册";

// Labels of the callers in those lines.
inline constexpr std::string_view LABEL_SESSION_POLL = "get_pt_session(底栏轮询)";
inline constexpr std::string_view LABEL_DROP = "drop_selection";
inline constexpr std::string_view LABEL_SEND = "pt_send";

// Session facts and drop into the session.
inline constexpr std::string_view SESSION_INFO_OK = "  session_info 成功 {}ms";
inline constexpr std::string_view SESSION_INFO_FAILED = "  session_info 失败 {}ms：{}";
inline constexpr std::string_view RELEASED = "  已释放 PTSL 连接（渲染阶段不再占用）";

// Sending a sound to a track.
inline constexpr std::string_view SCRATCH_DIR = "render-tmp";
inline constexpr std::string_view SCRATCH_DIR_FAILED = "建临时目录失败：{}";
inline constexpr std::string_view EDITED_FILE = "{}_edited.wav";
inline constexpr std::string_view OLD_PATH = "  PT 版本 {} → 老路径 Import(2)";
inline constexpr std::string_view SEND_STATE = "  光标={} 选中轨={} 现有轨={}";
inline constexpr std::string_view NEW_TRACK = "  建新轨 {}（{}）";
inline constexpr std::string_view STEREO = "立体声";
inline constexpr std::string_view MONO = "单声道";
inline constexpr std::string_view DEFAULT_TRACK_NAME = "Corvane";
inline constexpr std::string_view SEND_FAILED = "投放失败：{}";
inline constexpr std::string_view SENT_OLD_PATH = "已发送到 Pro Tools「兼容模式」（{}）";
inline constexpr std::string_view SENT = "已发送到 Pro Tools「{}」（{}）";
inline constexpr std::string_view AT_CURSOR = "光标 {}";
inline constexpr std::string_view AT_SESSION_START = "工程起点";

}  // namespace corvane_desktop::pt_texts
