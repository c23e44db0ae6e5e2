// Builds WAV files byte by byte for the tests, and a temporary folder to put them in.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace test_wav {

// The whole file, as bytes.
inline std::string read_all(const std::filesystem::path& p) {
    // Binary mode keeps newline translation from changing the bytes. A file that cannot be opened
    // reads as end-of-stream at once, so the result is an empty string.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lowest byte first, the order RIFF sizes and fmt fields use. For example, le16(0x1234) gives the
// bytes 34 12, and le32 extends this to four bytes.
inline std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
inline std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}
// Highest byte first: be32(0x01020304) gives the bytes 01 02 03 04.
inline std::string be32(std::uint32_t v) {
    return {char((v >> 24) & 0xFF), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// A chunk with its header and, for odd sizes, its pad byte.
inline std::string chunk(std::string_view id, std::string_view body) {
    // The size field counts only the body. An odd body gets one zero byte after it, so the next
    // chunk starts on an even offset: a 3-byte body makes 8 + 3 + 1 = 12 bytes.
    std::string out(id);
    out += le32(static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2) out.push_back('\0');
    return out;
}

// A chunk whose size field claims `size` whatever follows.
inline std::string chunk_header(std::string_view id, std::uint32_t size) { return std::string(id) + le32(size); }

inline std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    // Block align is bytes per frame, which is channels times the sample width rounded up to whole
    // bytes. Two channels of 24 bits give 2 * 3 = 6, and the byte rate written next is rate *
    // align, 48000 * 6 = 288000.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// WAVE_FORMAT_EXTENSIBLE with the given channel mask and sub-format tag (1 PCM, 3 float).
inline std::string fmt_extensible_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                       std::uint32_t mask, std::uint16_t sub = 1) {
    // Sixteen bytes: the sub-format tag in the first two, then 14 fixed bytes.
    std::string guid = le16(sub) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    // After the 16-byte fmt body come cbSize 22 (the 2 + 4 + 16 bytes that follow), valid bits
    // equal to the container bits, the mask and the 16-byte sub-format, for a 40-byte body.
    return fmt_body(0xFFFE, channels, rate, bits) + le16(22) + le16(bits) + le32(mask) + guid;
}

inline std::string riff(const std::vector<std::string>& chunks) {
    std::string body = "WAVE";
    for (const auto& c : chunks) body += c;
    // The RIFF size counts everything after it: "WAVE" plus every chunk. A 24-byte fmt chunk and a
    // 4008-byte data chunk give 4 + 24 + 4008 = 4036, in a file 8 bytes longer.
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Interleaved float samples; value(frame, channel).
inline std::string float_data(std::size_t frames, unsigned channels,
                              const std::function<float(std::size_t, unsigned)>& value) {
    std::string out;
    out.reserve(frames * channels * 4);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            float v = value(i, c);
            char b[4];
            // The float's bytes are copied in host order, so they equal the file's little-endian
            // layout only on a little-endian host.
            std::memcpy(b, &v, 4);
            out.append(b, 4);
        }
    return out;
}

inline std::string pcm16_data(std::size_t frames, unsigned channels,
                              const std::function<float(std::size_t, unsigned)>& value) {
    std::string out;
    out.reserve(frames * channels * 2);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            // Values are clamped to [-1, 1], scaled by 32767 and rounded half away from zero, so
            // 1.0 gives 32767 and -1.0 gives -32767. The int16 cast keeps the two's-complement
            // bits that le16 writes.
            float v = std::clamp(value(i, c), -1.0f, 1.0f);
            out += le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0f))));
        }
    return out;
}

// A float WAV (format tag 3) of the given signal.
inline std::string float_wav(std::uint32_t rate, unsigned channels, std::size_t frames,
                             const std::function<float(std::size_t, unsigned)>& value,
                             std::vector<std::string> extra_chunks = {}) {
    // fmt comes first, extra chunks follow in the order given, and data comes last, so extra
    // chunks sit between fmt and data.
    std::vector<std::string> chunks{chunk("fmt ", fmt_body(3, static_cast<std::uint16_t>(channels), rate, 32))};
    // extra_chunks is a by-value copy, so its strings can be moved out.
    for (auto& c : extra_chunks) chunks.push_back(std::move(c));
    chunks.push_back(chunk("data", float_data(frames, channels, value)));
    return riff(chunks);
}

inline std::string pcm16_wav(std::uint32_t rate, unsigned channels, std::size_t frames,
                             std::vector<std::string> extra_chunks = {}) {
    std::vector<std::string> chunks{chunk("fmt ", fmt_body(1, static_cast<std::uint16_t>(channels), rate, 16))};
    for (auto& c : extra_chunks) chunks.push_back(std::move(c));
    // Every channel carries the same 0.5 * sin(0.05 * i). The rate only reaches the header.
    chunks.push_back(chunk("data", pcm16_data(frames, channels, [](std::size_t i, unsigned) {
        return 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
    })));
    return riff(chunks);
}

// A value that tells frames apart exactly: the frame index, scaled into [0, 1).
inline float frame_value(std::size_t frame, unsigned channel = 0) {
    // Frame 123 on channel 2 gives 0.000123 + 0.0000002. Each channel adds 1e-7, below the 1e-6
    // step between frames, so pairs stay distinct while channel indices stay under 10. Frame
    // indices repeat every million.
    return static_cast<float>(frame % 1000000) * 1e-6f + static_cast<float>(channel) * 1e-7f;
}

// Owns one folder under the system temp directory from construction to destruction. Copying is
// deleted, so only one object ever removes it.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // The pid tells processes apart and a random_device draw tells instances within one
        // process apart. create_directories raises no error when the folder already exists.
        path_ = std::filesystem::temp_directory_path() / ("corvane-audio-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing, and a failed removal is
        // silently left behind.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        auto p = path_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is returned. An existing file of that name is truncated.
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::filesystem::path path_;
};

inline std::filesystem::path fixture(const std::string& name) {
    // CORVANE_FIXTURES_DIR has to come from the build as a string literal.
    return std::filesystem::path(CORVANE_FIXTURES_DIR) / name;
}

}  // namespace test_wav
