// What the scanner asks of an audio file: its technical properties and embedded texts.
// The audio library implements the probe; the scanner and the renders only see this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quarn_core/model.hpp"

namespace quarn_core::scanner {

// Every field may be absent on its own; each fills the AssetFile field of the same name.
struct AudioProps {
    std::optional<double> duration_sec;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint16_t> bit_depth;
    std::optional<std::string> codec;
    std::optional<std::string> description;
    std::optional<std::string> description_zh;
    std::optional<std::string> category;
    std::optional<std::string> cat_id;
    bool has_bwf = false;  // a "bext" or "iXML" chunk was met
    std::optional<std::string> meta_keywords;

    bool operator==(const AudioProps&) const = default;
};

// Reads one file; fails with a catalogue error when it cannot be opened or recognised.
// Implementations keep no state between calls and may be called from any thread.
class MetadataProbe {
public:
    virtual ~MetadataProbe() = default;
    virtual Result<AudioProps> probe(const std::filesystem::path& path) const = 0;
};

}  // namespace quarn_core::scanner
