// The Pro Tools hand-off's records for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarn_drop/folder_render.hpp"
#include "quarn_ptsl/commands.hpp"

namespace corvane_desktop {

// The open session's facts: {"sessionName", "sessionPath", "audioDir", "audioDirSource",
// "sampleRate", "bitDepth", "timecodeRate"}; rate and depth null without a format.
struct PtSessionDto {
    std::string session_name;
    std::string session_path;
    std::string audio_dir;
    std::string audio_dir_source;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> bit_depth;
    std::string timecode_rate;

    static PtSessionDto from(const quarn_ptsl::SessionInfo& info);
};

void to_json(nlohmann::ordered_json& j, const PtSessionDto& d);

// A selection rendered into the session's audio folder: the file, what was written, and
// the session facts (rate, depth and timecode 0, 0 and empty without a format).
struct DropResultDto {
    std::string file_path;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    double duration_sec = 0.0;
    std::string audio_dir_source;
    std::string session_name;
    std::string session_path;
    std::string audio_dir;
    std::uint32_t source_sample_rate = 0;
    std::uint8_t source_channels = 0;
    std::uint32_t session_sample_rate = 0;
    std::uint8_t session_bit_depth = 0;
    std::string timecode_rate;

    static DropResultDto from(const quarn_drop::RenderedClip& clip, const quarn_ptsl::SessionInfo& info);
};

void to_json(nlohmann::ordered_json& j, const DropResultDto& d);

// A path as text for the front end: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvane_desktop
