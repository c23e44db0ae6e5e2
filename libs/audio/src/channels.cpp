/*
 * Works out how a file's channels are laid out, and folds one frame of samples into a target
 * layout. resolve_layout checks three sources in order. First comes a WAVE file's extensible
 * channel mask, read from the file's first 4096 bytes. Next is the layout the caller declares, and
 * last the bare channel count. downmix_frame_into reads the layout code stored in a PcmFrame and
 * mixes the frame's samples into an output span for the target layout.
 */
#include "quarn_audio/channels.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quarn_audio::channels {

namespace {

constexpr float kSqrtHalf = 0.70710677f;

std::uint32_t le32(const unsigned char* p) {
    // Assembles four bytes as a little-endian value, the byte order of RIFF headers, whatever the
    // host's order.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

}  // namespace

ChannelLayout layout_from_code(std::uint8_t c) {
    // Any code past Unmapped's own folds to Unmapped, so a stray byte never casts to an
    // out-of-range enum value.
    return c <= code(ChannelLayout::Unmapped) ? static_cast<ChannelLayout>(c) : ChannelLayout::Unmapped;
}

// Only counts with a fixed reading map to a layout; 3, 5 and 8 channels all fall to Unmapped.
ChannelLayout layout_for_count(unsigned channels) {
    switch (channels) {
        case 1: return ChannelLayout::Mono;
        case 2: return ChannelLayout::Stereo;
        case 4: return ChannelLayout::Quad;
        case 6: return ChannelLayout::FivePointOne;
        default: return ChannelLayout::Unmapped;
    }
}

std::optional<ChannelLayout> layout_from_mask(std::uint32_t mask, unsigned channels) {
    if (mask == 0x3F || mask == 0x37F) return ChannelLayout::FivePointOne;
    // Front and side pairs: four channels are a quad, whose third and fourth channels must
    // not be taken for centre and LFE. Other channel counts keep the 5.1 reading.
    if (mask == 0x603) return channels == 4 ? ChannelLayout::Quad : ChannelLayout::FivePointOne;
    if (mask == 0x3) return ChannelLayout::Stereo;
    if (mask == 0x4) return ChannelLayout::Mono;
    // Masks not matched above are read by bit groups. For example, 0x33 has bits in 0x30 and 0x7
    // but not 0x8, so it gives Quad; 0x3B also has 0x8 and gives FivePointOne. Anything else is
    // left to the caller.
    const bool rear = (mask & 0x30) != 0;
    const bool lfe = (mask & 0x8) != 0;
    const bool front = (mask & 0x7) != 0;
    if (rear && front) return lfe ? ChannelLayout::FivePointOne : ChannelLayout::Quad;
    return std::nullopt;
}

std::optional<std::uint32_t> wav_channel_mask(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // 44 bytes is the smallest header read as WAVE here; only "WAVE" at offset 8 is checked.
    if (got < 44) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(got);
    if (std::memcmp(buf + 8, "WAVE", 4) != 0) return std::nullopt;
    std::uint64_t pos = 12;
    // Walks chunks from offset 12. A chunk that ends past the bytes read stops the walk with no
    // mask.
    while (pos + 8 <= n) {
        const unsigned char* h = buf + pos;
        const std::uint32_t size = le32(h + 4);
        if (std::memcmp(h, "fmt ", 4) == 0) {
            // The format tag is the first two bytes of the fmt data; the mask is only read for the
            // extensible tag with a chunk of at least 40 bytes.
            const bool extensible = pos + 10 <= n && (h[8] | h[9] << 8) == 0xFFFE;
            if (size >= 40 && pos + 34 <= n && extensible) return le32(h + 28);
            // Only the first fmt chunk is considered, so a plain PCM header gives no mask.
            return std::nullopt;
        }
        // Chunks are padded to even size: a 25-byte chunk at 12 moves pos to 12 + 8 + 25 + 1 = 46.
        pos += 8 + std::uint64_t(size) + (size & 1);
    }
    return std::nullopt;
}

ChannelLayout resolve_layout_with_mask(std::optional<std::uint32_t> mask, DeclaredLayout declared,
                                       std::uint8_t channels) {
    // A recognised mask overrides the declared layout; an unknown mask falls through to it.
    if (mask)
        if (auto l = layout_from_mask(*mask, channels)) return *l;
    switch (declared) {
        case DeclaredLayout::Mono: return ChannelLayout::Mono;
        case DeclaredLayout::Stereo:
        // A declared 2.1 layout is treated as plain stereo.
        case DeclaredLayout::TwoPointOne: return ChannelLayout::Stereo;
        case DeclaredLayout::FivePointOne: return ChannelLayout::FivePointOne;
        case DeclaredLayout::None: break;
    }
    return layout_for_count(channels);
}

ChannelLayout resolve_layout(const std::filesystem::path& path, DeclaredLayout declared,
                             std::uint8_t channels) {
    return resolve_layout_with_mask(wav_channel_mask(path), declared, channels);
}

void downmix_frame_into(const PcmFrame& frame, std::span<float> out, ChannelLayout target) {
    // The count is clamped to 1..kMaxChannels, and s is zero-filled, so mixes reading higher
    // indices see silence.
    const std::size_t c = std::clamp<std::size_t>(frame.channels, 1, kMaxChannels);
    float s[kMaxChannels] = {};
    for (std::size_t i = 0; i < c; ++i) s[i] = frame.samples[i];
    const ChannelLayout source = layout_from_code(frame.layout);
    // Only the first kMaxChannels output slots are mixed; the trailing loop zeroes any beyond.
    const std::size_t n = std::min(out.size(), kMaxChannels);

    auto fill = [&](float v) {
        for (std::size_t i = 0; i < n; ++i) out[i] = v;
    };
    auto pass_through = [&] {
        for (std::size_t i = 0; i < n; ++i) out[i] = s[i];  // s[i] is 0 from c on
    };
    auto pair = [&](float l, float r) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;
        if (n > 0) out[0] = l;
        if (n > 1) out[1] = r;
    };

    switch (target) {
        case ChannelLayout::Mono:
            switch (source) {
                // Stereo 0.4 and 0.2 gives 0.3 in every output slot.
                case ChannelLayout::Stereo: fill(0.5f * (s[0] + s[1])); break;
                case ChannelLayout::Quad: fill(0.5f * (s[0] + s[1]) + 0.25f * (s[2] + s[3])); break;
                // Index 3 is left out of this sum.
                case ChannelLayout::FivePointOne: fill(kSqrtHalf * (s[0] + s[1] + s[2] + s[4] + s[5])); break;
                default: fill(s[0]); break;
            }
            break;
        case ChannelLayout::Stereo:
            switch (source) {
                case ChannelLayout::Mono: fill(s[0]); break;
                case ChannelLayout::Quad: pair(s[0] + 0.5f * s[2], s[1] + 0.5f * s[3]); break;
                case ChannelLayout::FivePointOne:
                    pair(s[0] + kSqrtHalf * s[2] + kSqrtHalf * s[4], s[1] + kSqrtHalf * s[2] + kSqrtHalf * s[5]);
                    break;
                default: pass_through(); break;
            }
            break;
        case ChannelLayout::FivePointOne:
            switch (source) {
                // Mono into 5.1 goes to the first slot only, with the rest silent.
                case ChannelLayout::Mono: pair(s[0], 0.0f); break;
                case ChannelLayout::Stereo: pair(s[0], s[1]); break;
                default: pass_through(); break;
            }
            break;
        case ChannelLayout::Quad:
        case ChannelLayout::Unmapped: pass_through(); break;
    }
    for (std::size_t i = n; i < out.size(); ++i) out[i] = 0.0f;
}

}  // namespace quarn_audio::channels
