// Small sound files for the scan tests: 16-bit mono WAV files made byte by byte, with an
// optional embedded description (LIST/INFO "ICMT"), and copies of the audio library's
// committed fixtures for the other formats.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace corvane_test {

inline std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
inline std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}
inline std::string riff_chunk(std::string_view id, std::string_view body) {
    std::string out = std::string(id) + le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
    if (body.size() % 2) out.push_back('\0');
    return out;
}

// 0.1 s of a quiet tone at 8 kHz, with `frames_extra` more frames to vary the size.
inline std::string wav_bytes(std::string_view description = "", unsigned frames_extra = 0) {
    constexpr std::uint32_t rate = 8000;
    const unsigned frames = 800 + frames_extra;
    std::string pcm;
    pcm.reserve(frames * 2);
    for (unsigned i = 0; i < frames; ++i)
        pcm += le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(1000 * std::sin(i * 0.3))));
    std::string body = "WAVE" + riff_chunk("fmt ", le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16));
    if (!description.empty())
        body += riff_chunk("LIST", "INFO" + riff_chunk("ICMT", std::string(description) + '\0'));
    body += riff_chunk("data", pcm);
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A committed fixture of the audio library ("tone.flac", ...).
inline std::filesystem::path audio_fixture(std::string_view name) {
    return std::filesystem::path(CORVANE_SOURCE_DIR) / "libs/audio/tests/fixtures" / name;
}

}  // namespace corvane_test
