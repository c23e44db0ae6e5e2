// The audio library's vocabulary for channels: the layout code shared by decoded audio and
// output devices, the fixed-size frame carried from the mixer to the output callback, how a
// file's layout is classified, and the downmix of one frame onto an output's channels.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace quarn_audio::channels {

enum class ChannelLayout : std::uint8_t {
    Mono = 0,
    Stereo = 1,
    Quad = 2,          // front pair, then rear pair
    FivePointOne = 3,  // FL, FR, C, LFE, RL, RR
    Unmapped = 4,      // channels pass through in their order
};

// The layout a container declares for a track, as far as it matters here.
enum class DeclaredLayout : std::uint8_t { None, Mono, Stereo, TwoPointOne, FivePointOne };

inline constexpr std::size_t kMaxChannels = 8;

// One output frame. Fixed size so that a ring of frames needs no allocation.
struct PcmFrame {
    std::array<float, kMaxChannels> samples{};  // slots from `channels` on are 0
    std::uint32_t generation = 0;
    std::uint8_t channels = 1;  // 1..8
    std::uint8_t layout = 0;    // ChannelLayout code of the source
};

constexpr std::uint8_t code(ChannelLayout l) { return static_cast<std::uint8_t>(l); }
// An unknown code reads as Unmapped.
ChannelLayout layout_from_code(std::uint8_t code);

// Layout by channel count alone: 1 Mono, 2 Stereo, 4 Quad, 6 FivePointOne, else Unmapped.
ChannelLayout layout_for_count(unsigned channels);

// The layout a WAVE_FORMAT_EXTENSIBLE channel mask decides, if it decides one, for a file
// of `channels` channels.
std::optional<ChannelLayout> layout_from_mask(std::uint32_t mask, unsigned channels);

// The channel mask of a WAVE_FORMAT_EXTENSIBLE file, read from its first 4096 bytes.
std::optional<std::uint32_t> wav_channel_mask(const std::filesystem::path& path);

// WAV channel mask first, then the declared layout, then the channel count.
ChannelLayout resolve_layout(const std::filesystem::path& path, DeclaredLayout declared,
                             std::uint8_t channels);
// The same rule with the mask already known (the decoder reads it once per file).
ChannelLayout resolve_layout_with_mask(std::optional<std::uint32_t> mask, DeclaredLayout declared,
                                       std::uint8_t channels);

// Writes one output frame of out.size() samples for an output of layout `target`.
// Runs on the audio thread: allocates nothing.
void downmix_frame_into(const PcmFrame& frame, std::span<float> out, ChannelLayout target);

}  // namespace quarn_audio::channels
