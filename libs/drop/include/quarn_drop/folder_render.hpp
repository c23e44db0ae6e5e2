// A time selection of a catalogued sound rendered into a destination folder as a new WAV
// file: the folder is made when missing, the file is named after the source and the range
// and never replaces anything already there, and it carries a broadcast-wave chunk saying
// where it came from. The audio work is the selection renderer's.
//
// The destination is described as session facts, so a Pro Tools session's audio folder and
// any folder of our own are rendered into the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "quarn_audio/render.hpp"
#include "quarn_ptsl/commands.hpp"

namespace quarn_drop {

struct DropRenderOptions {
    double fade = 0.005;  // seconds, at both edges of the selection
    float speed = 1.0f;
    float pitch = 1.0f;
    bool linked = true;
    std::uint8_t channel_mode = 0;  // 0 keep, 1 stereo, 2 mono
    bool use_session_format = true;
    bool write_bext = true;
    bool reverse = false;

    // What every command that renders a selection builds from its arguments: speed limited
    // to 0.01 … 8, pitch to 0.25 … 4, absent values 1.0, linked unless said otherwise.
    static DropRenderOptions from_args(bool export_mono, std::optional<float> speed, std::optional<float> pitch,
                                       std::optional<bool> linked, std::optional<bool> reverse);
};

struct RenderedClip {
    std::filesystem::path path;
    quarn_audio::render::RenderSummary summary;
    quarn_ptsl::AudioDirSource audio_dir_source = quarn_ptsl::AudioDirSource::Unknown;
};

class DropError {
public:
    struct NoSessionFolder {};
    struct AudioFolder {
        std::string path;
    };
    struct Render {
        quarn_audio::render::RenderError error;
    };
    struct Io {
        std::error_code error;
    };
    struct BadFileName {};
    using Variant = std::variant<NoSessionFolder, AudioFolder, Render, Io, BadFileName>;

    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    DropError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    const Variant& variant() const { return v_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    // The text the commands show.
    std::string display() const;

private:
    Variant v_;
};

// The output format: 48 kHz 24-bit, or the session's rate with the sample format its bit
// depth selects (16: 16-bit, 32: 32-bit float, else 24-bit) when asked for and known.
quarn_audio::render::RenderFormat output_format(const quarn_ptsl::SessionInfo& destination,
                                                const DropRenderOptions& options);

// "{stem}__{in:.3}-{out:.3}" with control characters, "/", ":" and "\" made "_"; nothing
// when the source has no file name or its stem is not UTF-8.
std::optional<std::string> base_name(const std::filesystem::path& source, double in_sec, double out_sec);

// The origin record: name and range in the description, "Corvane" as originator, and the
// in point counted in samples at `source_rate` (0 when unknown) as time reference.
quarn_audio::render::BwfMetadata origin_record(const std::filesystem::path& source, std::uint32_t source_rate,
                                               double in_sec, double out_sec);

// Renders in_sec … out_sec of `source` into the destination's audio folder under the first
// free name of "{base}.wav", "{base}_2.wav", "{base}_3.wav", … The name is claimed by
// creating the file exclusively, so two renders at once never take the same one; the
// render then replaces that empty file whole, and a failed render removes it.
std::expected<RenderedClip, DropError> render_into_session(const std::filesystem::path& source,
                                                           const quarn_ptsl::SessionInfo& destination,
                                                           const DropRenderOptions& options, double in_sec,
                                                           double out_sec);

}  // namespace quarn_drop
