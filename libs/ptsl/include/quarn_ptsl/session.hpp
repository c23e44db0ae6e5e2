// Where a session keeps its audio: the folder beside the session file, by convention.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace quarn_ptsl {

// How a session's audio folder was found.
enum class AudioDirSource : std::uint8_t {
    FromFile = 0,    // given directly (a folder of our own, not derived from a session path)
    Convention = 1,  // "Audio Files" beside the session file
    Unknown = 2,     // none could be derived; the folder is the empty path
};

// "ptsl.audio_dir.from_file", "ptsl.audio_dir.convention", "ptsl.audio_dir.unknown".
std::string_view label(AudioDirSource source);

namespace session {

// The session file's parent joined with "Audio Files" (Convention), or the empty path
// (Unknown) for a bare file name or a root. Touches no file system.
std::pair<std::filesystem::path, AudioDirSource> resolve_audio_dir_from_session(const std::filesystem::path& session_path);

}  // namespace session

}  // namespace quarn_ptsl
