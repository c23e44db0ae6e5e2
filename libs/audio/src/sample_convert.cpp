/*
 * Turns FFmpeg's decoded frames, in any of six integer or float formats, packed or planar, into
 * interleaved floats with a chosen channel count. to_float picks the element type from the
 * format's packed form and hands the work to convert_frames, which takes a flat loop, a per-plane
 * gather or a per-channel packed copy; append_frames grows a vector for it and shrinks it back
 * when the format is unsupported.
 */
#include "sample_convert.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace quarn_audio::sample_convert {

namespace {

// Unsigned 8-bit centres on 128: 0 gives -1.0, 128 gives 0, 255 about 0.992.
float sample_to_float(std::uint8_t v) { return (static_cast<int>(v) - 128) * (1.0f / 128.0f); }
// Scaled by 2^15, so -32768 maps to exactly -1.0 and 32767 to just below 1.
float sample_to_float(std::int16_t v) { return v * (1.0f / 32768.0f); }
// The product is formed in double before it is narrowed to float.
float sample_to_float(std::int32_t v) { return static_cast<float>(v * (1.0 / 2147483648.0)); }
float sample_to_float(std::int64_t v) { return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0)); }
float sample_to_float(float v) { return v; }
// Narrowed without clipping; values outside [-1, 1] pass through unchanged.
float sample_to_float(double v) { return static_cast<float>(v); }

template <typename T>
void convert_frames(const AVFrame* f, bool planar, int offset, int count, unsigned copy, unsigned out_ch, float* d) {
    const int fch = f->ch_layout.nb_channels;
    // Taken only for packed data whose frame, copied and output channel counts all agree.
    if (!planar && copy == out_ch && static_cast<int>(out_ch) == fch) {
        // The common case, one flat run: kept simple so that it vectorises.
        const T* s = reinterpret_cast<const T*>(f->data[0]) + static_cast<std::size_t>(offset) * fch;
        const std::size_t n = static_cast<std::size_t>(count) * out_ch;
        for (std::size_t i = 0; i < n; ++i) d[i] = sample_to_float(s[i]);
        return;
    }
    if (planar) {
        for (unsigned c = 0; c < copy; ++c) {
            // Each plane holds one channel, so `offset` counts samples within that plane.
            const T* s = reinterpret_cast<const T*>(f->extended_data[c]) + offset;
            for (int i = 0; i < count; ++i) d[static_cast<std::size_t>(i) * out_ch + c] = sample_to_float(s[i]);
        }
    } else {
        // Packed rows have the frame's stride fch; channels beyond `copy` are skipped.
        const T* s = reinterpret_cast<const T*>(f->data[0]) + static_cast<std::size_t>(offset) * fch;
        for (int i = 0; i < count; ++i)
            for (unsigned c = 0; c < copy; ++c)
                d[static_cast<std::size_t>(i) * out_ch + c] = sample_to_float(s[static_cast<std::size_t>(i) * fch + c]);
    }
}

}  // namespace

bool to_float(const AVFrame* f, int offset, int count, unsigned out_ch, float* d) {
    if (count <= 0) return true;
    // A negative channel count in the frame is treated as 0, which copies nothing.
    const unsigned copy = std::min<unsigned>(out_ch, static_cast<unsigned>(std::max(f->ch_layout.nb_channels, 0)));
    // Silence is written only when the frame is short: mono into stereo leaves the right column at
    // 0.
    if (copy < out_ch) std::fill_n(d, static_cast<std::size_t>(count) * out_ch, 0.0f);
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    // The packed form covers both layouts (FLTP maps to FLT); `planar` then chooses the loop.
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: convert_frames<std::uint8_t>(f, planar, offset, count, copy, out_ch, d); return true;
        case AV_SAMPLE_FMT_S16: convert_frames<std::int16_t>(f, planar, offset, count, copy, out_ch, d); return true;
        case AV_SAMPLE_FMT_S32: convert_frames<std::int32_t>(f, planar, offset, count, copy, out_ch, d); return true;
        case AV_SAMPLE_FMT_S64: convert_frames<std::int64_t>(f, planar, offset, count, copy, out_ch, d); return true;
        case AV_SAMPLE_FMT_FLT: convert_frames<float>(f, planar, offset, count, copy, out_ch, d); return true;
        case AV_SAMPLE_FMT_DBL: convert_frames<double>(f, planar, offset, count, copy, out_ch, d); return true;
        default: return false;
    }
}

bool append_frames(const AVFrame* f, int offset, int count, unsigned out_ch, std::vector<float>& dst) {
    if (count <= 0) return true;
    const std::size_t base = dst.size();
    dst.resize(base + static_cast<std::size_t>(count) * out_ch);
    if (to_float(f, offset, count, out_ch, dst.data() + base)) return true;
    // An unsupported format leaves dst as it was.
    dst.resize(base);
    return false;
}

}  // namespace quarn_audio::sample_convert
