// The scripting commands the hand-off uses: their ids, the records read from their answers,
// and the reading of an answer into a result text or an error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ptsl.pb.h"
#include "quarn_ptsl/error.hpp"
#include "quarn_ptsl/session.hpp"

namespace quarn_ptsl {

// The generated protocol messages.
namespace pb = ::ptsl;

template <typename T>
using Result = std::expected<T, PtslError>;

// Argument values; object keys are written in ascending order.
using Body = nlohmann::json;

namespace cmd {
inline constexpr std::int32_t IMPORT = 2;
inline constexpr std::int32_t GET_TRACK_LIST = 3;
inline constexpr std::int32_t GET_SESSION_SAMPLE_RATE = 35;
inline constexpr std::int32_t GET_SESSION_BIT_DEPTH = 36;
inline constexpr std::int32_t GET_SESSION_TIME_CODE_RATE = 38;
inline constexpr std::int32_t GET_SESSION_NAME = 42;
inline constexpr std::int32_t GET_SESSION_PATH = 43;
inline constexpr std::int32_t GET_PT_VERSION = 55;
inline constexpr std::int32_t REGISTER_CONNECTION = 70;
inline constexpr std::int32_t CREATE_NEW_TRACKS = 72;
inline constexpr std::int32_t GET_TIMELINE_SELECTION = 82;
inline constexpr std::int32_t IMPORT_AUDIO_TO_CLIP_LIST = 123;
inline constexpr std::int32_t SPOT_CLIPS_BY_ID = 124;
}  // namespace cmd

// Sample rate and sample format of the open session, with its timecode rate.
struct SessionFormat {
    std::string timecode_rate;     // the answer's text, unchanged; empty when not read
    std::uint32_t sample_rate = 0;  // at least 1
    std::uint8_t bit_depth = 0;     // 16, 24 or 32 (float)

    // "SR_" and an unsigned decimal number of 1 to 4294967295 (one leading '+' allowed).
    static std::optional<std::uint32_t> parse_sample_rate(std::string_view name);

    bool operator==(const SessionFormat&) const = default;
};

// The facts of the open session.
struct SessionInfo {
    std::string name;  // empty when it could not be read
    std::filesystem::path path;
    std::filesystem::path audio_dir;
    AudioDirSource audio_dir_source = AudioDirSource::Unknown;
    std::optional<SessionFormat> format;  // present when both rate and depth were recognised

    bool operator==(const SessionInfo&) const = default;
};

// One track of the session's track list.
struct TrackLite {
    std::string name;
    std::string id;
    bool is_mono = false;   // the format names Mono
    bool selected = false;  // "is_selected" is neither empty nor "None"

    bool operator==(const TrackLite&) const = default;
};

// Answer records of the session facts.
struct FileLocationInfoJson {
    bool is_online = false;
};
struct FileLocationJson {
    std::string path;
    std::optional<FileLocationInfoJson> info;
};
struct GetSessionPathBody {
    std::optional<FileLocationJson> session_path;
};
struct GetSessionNameBody {
    std::string session_name;
};
struct GetSessionSampleRateBody {
    std::string sample_rate;
};
struct GetSessionBitDepthBody {
    std::string current_setting;
};
struct GetSessionTimeCodeRateBody {
    std::string current_setting;
};

namespace commands {

// The result text of an answer, or the error it carries: the error text first, then the
// header's status (3 is success; an absent header counts as 0).
Result<std::string> interpret(const pb::Response& response);

// Each reads its record from a result text; the error is the reader's text.
std::expected<GetSessionPathBody, std::string> read_session_path(std::string_view text);
std::expected<GetSessionNameBody, std::string> read_session_name(std::string_view text);
std::expected<GetSessionSampleRateBody, std::string> read_sample_rate(std::string_view text);
std::expected<GetSessionBitDepthBody, std::string> read_bit_depth(std::string_view text);
std::expected<GetSessionTimeCodeRateBody, std::string> read_time_code_rate(std::string_view text);

// The argument of the older Import (command 2): the files imported onto a new track,
// spotted at the location (sent trimmed); "CopyAudio" or "AddAudio".
Body legacy_import_body(const std::vector<std::string>& files, std::string_view location, bool copy);

}  // namespace commands

}  // namespace quarn_ptsl
