#include "quarn_ptsl/session.hpp"

#include <string>

namespace quarn_ptsl {

std::string_view label(AudioDirSource source) {
    switch (source) {
        case AudioDirSource::FromFile: return "ptsl.audio_dir.from_file";
        case AudioDirSource::Convention: return "ptsl.audio_dir.convention";
        case AudioDirSource::Unknown: break;
    }
    return "ptsl.audio_dir.unknown";
}

namespace session {

std::pair<std::filesystem::path, AudioDirSource> resolve_audio_dir_from_session(const std::filesystem::path& session_path) {
    // Trailing separators name no component of their own: "a/b/" is the entry b in a.
    std::string text = session_path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path path(text);
    // A root has no folder above it to hold the audio.
    if (!path.has_relative_path()) return {{}, AudioDirSource::Unknown};
    auto parent = path.parent_path();
    if (parent.empty()) return {{}, AudioDirSource::Unknown};
    return {parent / "Audio Files", AudioDirSource::Convention};
}

}  // namespace session

}  // namespace quarn_ptsl
