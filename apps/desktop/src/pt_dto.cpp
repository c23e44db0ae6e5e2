/*
 * Converts PTSL session info and rendered clip results into flat records, and writes those records
 * as JSON with camelCase keys. Each `from` copies the fields it needs, turns paths into sanitized
 * text and turns the audio folder source into its label. The format fields are set only when the
 * session reports a format. The to_json overloads build ordered_json, so keys come out in the
 * order listed.
 */
#include "corvane_desktop/pt_dto.hpp"

#include "corvane_desktop/json.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop {

// The path's native bytes go through the UTF-8 sanitizer, so a path that is not valid UTF-8 still
// gives text that JSON can carry.
std::string path_text(const std::filesystem::path& path) { return quarn_core::utf8::sanitize(path.native()); }

PtSessionDto PtSessionDto::from(const quarn_ptsl::SessionInfo& info) {
    PtSessionDto d;
    d.session_name = info.name;
    d.session_path = path_text(info.path);
    d.audio_dir = path_text(info.audio_dir);
    d.audio_dir_source = std::string(quarn_ptsl::label(info.audio_dir_source));
    // With no session format, sample rate, bit depth and timecode rate keep the record's default
    // values.
    if (info.format) {
        d.sample_rate = info.format->sample_rate;
        d.bit_depth = info.format->bit_depth;
        d.timecode_rate = info.format->timecode_rate;
    }
    return d;
}

void to_json(nlohmann::ordered_json& j, const PtSessionDto& d) {
    j = nlohmann::ordered_json{{"sessionName", d.session_name},   {"sessionPath", d.session_path},
                               {"audioDir", d.audio_dir},         {"audioDirSource", d.audio_dir_source},
                               {"sampleRate", d.sample_rate},     {"bitDepth", d.bit_depth},
                               {"timecodeRate", d.timecode_rate}};
}

// Frames, rate, channels, duration and source rate and channels come from the clip's summary.
// Name, paths and format come from the session. The audio folder source is the clip's, not the
// session's.
DropResultDto DropResultDto::from(const quarn_drop::RenderedClip& clip, const quarn_ptsl::SessionInfo& info) {
    DropResultDto d;
    d.file_path = path_text(clip.path);
    d.frames = clip.summary.frames;
    d.sample_rate = clip.summary.sample_rate;
    d.channels = clip.summary.channels;
    d.duration_sec = clip.summary.duration_sec;
    d.audio_dir_source = std::string(quarn_ptsl::label(clip.audio_dir_source));
    d.session_name = info.name;
    d.session_path = path_text(info.path);
    d.audio_dir = path_text(info.audio_dir);
    d.source_sample_rate = clip.summary.source_rate;
    d.source_channels = clip.summary.source_channels;
    // The session's rate and depth go into their own fields, separate from sample_rate, which
    // holds the rendered clip's rate.
    if (info.format) {
        d.session_sample_rate = info.format->sample_rate;
        d.session_bit_depth = info.format->bit_depth;
        d.timecode_rate = info.format->timecode_rate;
    }
    return d;
}

// ordered_json keeps insertion order, so a reader sees the file path first and the timecode rate
// last.
void to_json(nlohmann::ordered_json& j, const DropResultDto& d) {
    j = nlohmann::ordered_json{{"filePath", d.file_path},
                               {"frames", d.frames},
                               {"sampleRate", d.sample_rate},
                               {"channels", d.channels},
                               {"durationSec", d.duration_sec},
                               {"audioDirSource", d.audio_dir_source},
                               {"sessionName", d.session_name},
                               {"sessionPath", d.session_path},
                               {"audioDir", d.audio_dir},
                               {"sourceSampleRate", d.source_sample_rate},
                               {"sourceChannels", d.source_channels},
                               {"sessionSampleRate", d.session_sample_rate},
                               {"sessionBitDepth", d.session_bit_depth},
                               {"timecodeRate", d.timecode_rate}};
}

}  // namespace corvane_desktop
