// The Pro Tools hand-off's records for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// A path as text for the front end: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvane_desktop
