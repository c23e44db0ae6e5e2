/*
 * Writes a RIFF/WAVE file through a file descriptor, encoding float samples as 16-, 24- or 32-bit
 * little-endian integers or as 32-bit IEEE floats, chosen by a sample-format code. new_with_bext
 * writes the header, which holds the fmt chunk, an optional bext chunk and the data tag with a
 * zero size. write_samples_interleaved then appends whole frames, and the consuming finish patches
 * the data and RIFF sizes in place and closes the descriptor. bytes_written_ doubles as the file
 * offset of each size field, so the header must start at offset 0 and the descriptor must be
 * seekable when finish runs.
 */
#include "quarn_audio/wav.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "quarn_audio/render_texts.hpp"
#include "quarn_core/fd_io.hpp"

namespace quarn_audio::wav {

namespace {

// Size fields are 32 bits wide, and finish writes any larger size as this ceiling.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// A chunk's 8-byte header (tag plus size) followed by the bext body; write_bext_body checks what
// it wrote against this.
constexpr std::uint64_t kBextChunkBytes = 8 + kBextBodySize;

// WAVE format tag 3 (IEEE float) for sample format 3, and 1 (integer PCM) for every other code,
// unknown ones included.
std::uint16_t format_tag(std::uint8_t sample_format) { return sample_format == 3 ? 3 : 1; }

// NaN and infinities become silence and everything else is clamped to full scale, so the encoders
// below only see values in [-1, 1].
float clean(float x) {
    if (!std::isfinite(x)) return 0.0f;
    return std::clamp(x, -1.0f, 1.0f);
}

// Writes the encoded sample at `p`; answers the bytes written.
std::size_t encode_at(std::uint8_t sample_format, std::uint8_t* p, float x) {
    x = clean(x);
    // Returns the same byte counts as bytes_per_sample, with unknown codes falling to 16-bit in
    // both, because write_samples_interleaved sizes its buffer with that function and advances
    // through the buffer with this one.
    switch (sample_format) {
        case 1: {
            // 24-bit: scale to ±8388607 and keep the low three bytes of the two's-complement
            // value, so -1.0 gives -8388607, written 01 00 80.
            const auto v = static_cast<std::int32_t>(std::round(x * 8388607.0f));
            const auto u = static_cast<std::uint32_t>(v);
            p[0] = static_cast<std::uint8_t>(u);
            p[1] = static_cast<std::uint8_t>(u >> 8);
            p[2] = static_cast<std::uint8_t>(u >> 16);
            return 3;
        }
        case 2: {
            const float product = x * 2147483648.0f;
            // At x = 1.0 the product is 2^31, one past INT32_MAX; 2147483520 is the largest float
            // below 2^31, so only that case is pinned, while -1.0 gives INT32_MIN exactly.
            const std::int32_t v =
                product > 2147483520.0f ? INT32_MAX : static_cast<std::int32_t>(std::round(product));
            const auto u = static_cast<std::uint32_t>(v);
            for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
            return 4;
        }
        case 3: {
            std::uint32_t u;
            // Copies the float's bit pattern unchanged, then stores it low byte first.
            std::memcpy(&u, &x, 4);
            for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
            return 4;
        }
        default: {
            // 16-bit: 0.5 gives 16383.5, which rounds to 16384 and is written 00 40; -1.0 gives
            // -32767.
            const float r = std::clamp(std::round(x * 32767.0f), -32768.0f, 32767.0f);
            const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(r));
            p[0] = static_cast<std::uint8_t>(u);
            p[1] = static_cast<std::uint8_t>(u >> 8);
            return 2;
        }
    }
}

std::error_code last_error() { return quarn_core::fd_io::last_error(); }

}  // namespace

// The fmt chunk's block align and bits-per-sample are derived from this.
std::uint16_t bytes_per_sample(std::uint8_t sample_format) {
    switch (sample_format) {
        case 1: return 3;
        case 2:
        case 3: return 4;
        default: return 2;
    }
}

void encode_sample(std::uint8_t sample_format, std::vector<std::uint8_t>& out, float x) {
    std::uint8_t bytes[4];
    const std::size_t n = encode_at(sample_format, bytes, x);
    out.insert(out.end(), bytes, bytes + n);
}

// The source is left holding -1, so its destructor does not close the descriptor this writer now
// uses.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      data_bytes_(o.data_bytes_),
      data_size_offset_(o.data_size_offset_),
      bytes_written_(o.bytes_written_),
      sample_rate_(o.sample_rate_),
      channels_(o.channels_),
      format_(o.format_),
      has_bext_(o.has_bext_) {}

WavWriter::~WavWriter() { close_file(); }

void WavWriter::close_file() {
    // fd_ becomes -1 before the close, so a second call or the destructor does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

IoResult<void> WavWriter::write_raw(const void* data, std::size_t n) {
    auto r = quarn_core::fd_io::write_all(fd_, data, n);
    if (!r) return r;
    // Only successful writes are counted, and these counts are the offsets that new_with_bext and
    // write_bext_body rely on.
    bytes_written_ += n;
    return {};
}

IoResult<void> WavWriter::write_u16(std::uint16_t v) {
    // Little-endian, as RIFF fields are; write_u32 and write_u64 use the same byte order.
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return write_raw(b, 2);
}

IoResult<void> WavWriter::write_u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return write_raw(b, 4);
}

IoResult<void> WavWriter::write_u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return write_raw(b, 8);
}

IoResult<void> WavWriter::write_padded(const std::string& text, std::size_t width) {
    // Longer text is cut to width and shorter text is filled with zero bytes, so "abc" at width 8
    // writes 3 bytes then 5 zeros, and empty text writes width zeros.
    const std::size_t n = std::min(text.size(), width);
    if (n > 0)
        if (auto r = write_raw(text.data(), n); !r) return r;
    if (n < width) {
        const std::vector<char> zeros(width - n, '\0');
        return write_raw(zeros.data(), zeros.size());
    }
    return {};
}

IoResult<void> WavWriter::write_bext_body(const BwfMetadata& bext) {
    // Set before any write, so it stays true even if the chunk fails partway through.
    has_bext_ = true;
    const std::uint64_t start = bytes_written_;
    const std::uint8_t reserved[256] = {};  // version, UMID, loudness fields, reserved area
    IoResult<void> r = write_raw("bext", 4);
    if (r) r = write_u32(kBextBodySize);
    if (r) r = write_padded(bext.description, 256);
    if (r) r = write_padded(bext.originator, 32);
    if (r) r = write_padded(bext.originator_reference, 32);
    if (r) r = write_padded(bext.origination_date, 10);
    if (r) r = write_padded(bext.origination_time, 8);
    if (r) r = write_u64(bext.time_reference);
    // These zero blocks all come from reserved, and none is larger than its 256 bytes.
    if (r) r = write_raw(reserved, 66);
    if (r) r = write_raw(reserved, 8);
    if (r) r = write_raw(reserved, 182);
    if (!r) return r;
    // The fields above add up to 602 body bytes plus the 8-byte header, 610 in all; any other
    // kBextBodySize makes this throw rather than leave a size field that disagrees with the body.
    const std::uint64_t written = bytes_written_ - start;
    if (written != kBextChunkBytes) throw CallerFault(fmt::format(texts::BEXT_SIZE_WRONG, written));
    return {};
}

IoResult<WavWriter> WavWriter::new_with_bext(int fd, std::uint32_t sample_rate, std::uint8_t channels,
                                             std::uint8_t sample_format, const std::optional<BwfMetadata>& bext) {
    WavWriter w(fd, sample_rate, channels, sample_format);
    const std::uint16_t bps = bytes_per_sample(sample_format);
    // Bytes per frame: stereo at 24 bits gives 2 × 3 = 6.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bps);
    IoResult<void> r = w.write_raw("RIFF", 4);
    // RIFF size for a header with no bext and no data (4 + 8 + 16 + 8); finish overwrites it with
    // the real length.
    if (r) r = w.write_u32(36);
    if (r) r = w.write_raw("WAVEfmt ", 8);
    if (r) r = w.write_u32(16);
    if (r) r = w.write_u16(format_tag(sample_format));
    if (r) r = w.write_u16(channels);
    if (r) r = w.write_u32(sample_rate);
    // Byte rate: 48000 Hz with a 6-byte frame gives 288000.
    if (r) r = w.write_u32(sample_rate * align);
    if (r) r = w.write_u16(align);
    if (r) r = w.write_u16(static_cast<std::uint16_t>(bps * 8));
    // When a bext chunk is given, it sits between the fmt and data chunks.
    if (r && bext) r = w.write_bext_body(*bext);
    if (r) r = w.write_raw("data", 4);
    if (!r) return std::unexpected(r.error());
    // Offset of the data chunk's size field, which finish patches: 40 with no bext, or 650 with
    // one (40 + 610).
    w.data_size_offset_ = w.bytes_written_;
    std::fprintf(stderr, "[wav] data_chunk_start = %llu\n", static_cast<unsigned long long>(w.data_size_offset_));
    if (auto z = w.write_u32(0); !z) return std::unexpected(z.error());
    return w;
}

IoResult<void> WavWriter::write_samples_interleaved(std::span<const float> samples, std::uint8_t channels) {
    // Checked before the empty case, so a mismatched count throws even when there are no samples.
    if (channels != channels_) throw CallerFault(fmt::format(texts::CHANNELS_MISMATCH, channels_, channels));
    if (samples.empty()) return {};
    // Only whole frames are accepted: with 2 channels, 5 samples throw.
    if (channels == 0 || samples.size() % channels != 0)
        throw CallerFault(fmt::format(texts::PARTIAL_FRAME, samples.size(), channels));
    const std::size_t bps = bytes_per_sample(format_);
    // Everything is encoded into one buffer and written at once, so 960 samples at 24 bits become
    // 2880 bytes.
    std::vector<std::uint8_t> buf(samples.size() * bps);
    std::uint8_t* p = buf.data();
    for (float x : samples) p += encode_at(format_, p, x);
    if (auto r = write_raw(buf.data(), buf.size()); !r) return r;
    // Only sample bytes count toward the data chunk's size.
    data_bytes_ += buf.size();
    return {};
}

IoResult<void> WavWriter::finish() && {
    // The error is read before close_file, because closing could replace it.
    auto fail = [this]() -> IoResult<void> {
        auto ec = last_error();
        close_file();
        return std::unexpected(ec);
    };
    // Seeks to an absolute offset and writes a little-endian 32-bit value, capped at kMax32.
    auto patch = [this](std::uint64_t offset, std::uint64_t value) -> bool {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
        std::uint8_t b[4];
        const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMax32));
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return quarn_core::fd_io::write_all(fd_, b, 4).has_value();
    };
    if (!patch(data_size_offset_, data_bytes_)) return fail();
    // The RIFF size comes from the file's real end, not from bytes_written_: a 1000-byte file gets
    // 992.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return fail();
    const auto length = static_cast<std::uint64_t>(end);
    // The 8 bytes of the RIFF tag and its own size field are left out, and the guard keeps a
    // shorter file from wrapping below zero.
    if (!patch(4, length < 8 ? 0 : length - 8)) return fail();
    // fd_ is cleared before the close, so the destructor never closes it again, even when close
    // fails.
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace quarn_audio::wav
