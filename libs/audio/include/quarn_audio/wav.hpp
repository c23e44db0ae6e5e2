// The WAV writer every rendered file goes through: interleaved 32-bit float in, a RIFF/WAVE
// file out in one of four sample formats, optionally with a broadcast-wave ("bext") chunk
// between "fmt " and "data".
//
// Sample-format codes: 0 16-bit integer, 1 24-bit integer, 2 32-bit integer, 3 32-bit float.
// The header is written field by field at creation with both sizes provisional; `finish`
// patches them. Written by hand: the layout is a fixed, tiny contract (the "data" chunk at
// 646 with a bext chunk) that a general-purpose muxer would not keep.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_audio::wav {

// Broadcast-wave fields, written as given: each text cut after its field's width (256, 32,
// 32, 10, 8 bytes) or padded with zero bytes.
struct BwfMetadata {
    std::string description;
    std::string originator;
    std::string originator_reference;
    std::string origination_date;
    std::string origination_time;
    std::uint64_t time_reference = 0;  // samples since midnight
};

// A fault of the calling code (a channel count other than the writer's, a partial frame).
// Thrown, not returned: the application's panic guard turns it into the failure of the one
// task that made the call.
class CallerFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

inline constexpr std::uint32_t kBextBodySize = 602;

template <typename T>
using IoResult = std::expected<T, std::error_code>;

class WavWriter {
public:
    // Takes over `fd` (an open, empty, writable file) and writes the header; the file is
    // closed on failure.
    static IoResult<WavWriter> new_with_bext(int fd, std::uint32_t sample_rate, std::uint8_t channels,
                                             std::uint8_t sample_format, const std::optional<BwfMetadata>& bext);

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&&) = delete;
    WavWriter(const WavWriter&) = delete;
    ~WavWriter();

    // Appends whole frames of `channels` samples in one write.
    IoResult<void> write_samples_interleaved(std::span<const float> samples, std::uint8_t channels);
    // Patches both sizes and closes the file (closed on failure too).
    IoResult<void> finish() &&;

    std::uint64_t data_bytes() const { return data_bytes_; }
    bool has_bext() const { return has_bext_; }

private:
    WavWriter(int fd, std::uint32_t rate, std::uint8_t channels, std::uint8_t format)
        : fd_(fd), sample_rate_(rate), channels_(channels), format_(format) {}
    IoResult<void> write_raw(const void* data, std::size_t n);
    IoResult<void> write_u16(std::uint16_t v);
    IoResult<void> write_u32(std::uint32_t v);
    IoResult<void> write_u64(std::uint64_t v);
    IoResult<void> write_bext_body(const BwfMetadata& bext);
    IoResult<void> write_padded(const std::string& text, std::size_t width);
    void close_file();

    int fd_ = -1;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t data_size_offset_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint32_t sample_rate_ = 0;
    std::uint8_t channels_ = 1;
    std::uint8_t format_ = 0;
    bool has_bext_ = false;
};

// Bytes per sample of a format code (an unknown code writes 16-bit integers).
std::uint16_t bytes_per_sample(std::uint8_t sample_format);

// Appends one sample: non-finite becomes 0, the value is limited to −1 … 1, integers are
// rounded half away from zero; little-endian.
void encode_sample(std::uint8_t sample_format, std::vector<std::uint8_t>& out, float x);

}  // namespace quarn_audio::wav
