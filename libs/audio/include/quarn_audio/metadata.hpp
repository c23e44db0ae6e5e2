// What an audio file says about itself without decoding it: format properties from the
// container headers and, for WAV files, the descriptions, categories, UCS CatID and keywords
// that sound libraries embed in RIFF chunks (bext, LIST/INFO, iXML, XMP, ID3 and Steinberg
// attribute lists). The chunk reader is hand-written because FFmpeg exposes only some of
// these chunks, and none of their inner structure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/metadata_probe.hpp"

namespace quarn_audio::metadata {

// The texts embedded in a WAV file, as found.
struct EmbeddedMeta {
    std::optional<std::string> description;  // vendor boiler-plate not removed
    std::optional<std::string> category;     // joined with " | ", at most 300 bytes
    std::optional<std::string> cat_id;
    std::optional<std::string> keywords;     // joined with " | ", at most 1000 bytes
    bool has_bwf = false;                    // a "bext" or "iXML" chunk was met

    bool operator==(const EmbeddedMeta&) const = default;
};

// Never fails: whatever could not be read is simply absent.
EmbeddedMeta read_wav_embedded(const std::filesystem::path& path);

// An embedded description without vendor boiler-plate, or nothing when none is left.
std::optional<std::string> clean_description(std::optional<std::string_view> text);

// The probe the scanner and the renders use. Stateless; safe from any thread.
class AudioFileProbe final : public quarn_core::scanner::MetadataProbe {
public:
    quarn_core::Result<quarn_core::scanner::AudioProps> probe(const std::filesystem::path& path) const override;
};

}  // namespace quarn_audio::metadata
