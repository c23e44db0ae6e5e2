#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "quarn_core/peaks.hpp"
#include "quarn_core/peaks_texts.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Four floats in one SSE register (or its like), through GCC's vector extension.
using Lanes = float __attribute__((vector_size(16)));

// Folds `frames` frames of `ch` interleaved samples into the pairs of one bucket. This loop
// is most of the cost of computing peaks beyond the decoding itself, so for the channel
// counts that divide 16 it runs on vectors: lane L of the 16 holds channel L % ch. The
// comparisons keep the accumulator when a sample is NaN, as the scalar ones do.
void fold(const float* s, std::size_t frames, std::size_t ch, PeakPair* pairs) {
    std::size_t i = 0;
    const std::size_t n = frames * ch;
    if (16 % ch == 0 && n >= 16) {
        Lanes mn[4], mx[4];
        for (int q = 0; q < 4; ++q) {
            mn[q] = Lanes{} + kInf;
            mx[q] = Lanes{} - kInf;
        }
        for (; i + 16 <= n; i += 16)
            for (int q = 0; q < 4; ++q) {
                Lanes v;
                std::memcpy(&v, s + i + 4 * q, sizeof v);
                mn[q] = v < mn[q] ? v : mn[q];
                mx[q] = v > mx[q] ? v : mx[q];
            }
        for (std::size_t lane = 0; lane < 16; ++lane) {
            PeakPair& p = pairs[lane % ch];
            const float lo = mn[lane / 4][lane % 4], hi = mx[lane / 4][lane % 4];
            if (lo < p.min) p.min = lo;
            if (hi > p.max) p.max = hi;
        }
    }
    // What is left; i is on a frame boundary, since 16 is a multiple of ch above.
    for (; i < n; i += ch)
        for (std::size_t c = 0; c < ch; ++c) {
            const float v = s[i + c];
            if (v < pairs[c].min) pairs[c].min = v;
            if (v > pairs[c].max) pairs[c].max = v;
        }
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Reads a body front to back; every read fails once the body is used up.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> b) : b_(b) {}
    std::size_t left() const { return b_.size() - pos_; }
    template <typename T>
    std::optional<T> uint() {
        if (left() < sizeof(T)) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(b_[pos_ + i]) << (8 * i);
        pos_ += sizeof(T);
        return static_cast<T>(v);
    }
    std::optional<std::string> text(std::size_t n) {
        if (left() < n) return std::nullopt;
        std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        if (!utf8::is_valid(s)) return std::nullopt;
        return s;
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

}  // namespace

Bucketer::Bucketer(std::size_t channels, std::size_t frames_per_bucket)
    : frames_per_bucket_(std::max<std::size_t>(frames_per_bucket, 1)), channels_(std::max<std::size_t>(channels, 1)) {}

void Bucketer::push_interleaved(std::span<const float> samples) {
    const std::size_t ch = channels_;
    std::size_t frames = samples.size() / ch;
    const float* s = samples.data();
    while (frames > 0) {
        const std::size_t b = frames_seen_ / frames_per_bucket_;
        if (buckets_.size() < (b + 1) * ch) buckets_.resize((b + 1) * ch, PeakPair{kInf, -kInf});
        // The frames that still fall into bucket b.
        const std::size_t run = std::min(frames, frames_per_bucket_ - frames_seen_ % frames_per_bucket_);
        fold(s, run, ch, buckets_.data() + b * ch);
        s += run * ch;
        frames -= run;
        frames_seen_ += run;
    }
}

PeakData Bucketer::finish(std::uint32_t sample_rate) && {
    for (PeakPair& p : buckets_)
        if (p.min == kInf) p = PeakPair{0.0f, 0.0f};
    PeakData out;
    out.sample_rate = sample_rate;
    out.channels = static_cast<std::uint16_t>(channels_);
    out.frames = frames_seen_;
    out.buckets = std::move(buckets_);
    return out;
}

namespace peaks {

std::int16_t quantise(float v) {
    if (std::isnan(v)) return 0;
    // In double, so that the product is exact and only the rounding decides.
    const double x = std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
    return static_cast<std::int16_t>(std::round(x));
}

float dequantise(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }

std::expected<std::uint32_t, std::string> record_body_size(std::size_t volume_len, std::size_t path_len,
                                                           std::size_t pairs) {
    if (volume_len > UINT16_MAX) return std::unexpected(fmt::format(fmt::runtime(VOLUME_ID_TOO_LONG), volume_len));
    // The fixed fields, the two texts and four bytes per pair, counted without overflow.
    const unsigned __int128 size = 24 + static_cast<unsigned __int128>(volume_len) + path_len +
                                   4 * static_cast<unsigned __int128>(pairs);
    if (size > UINT32_MAX)
        return std::unexpected(
            fmt::format(fmt::runtime(RECORD_TOO_LARGE), static_cast<std::uint64_t>(std::min<unsigned __int128>(size, UINT64_MAX))));
    return static_cast<std::uint32_t>(size);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_record(const StableId& id, const PeakData& data) {
    // Checked before anything is allocated.
    auto size = record_body_size(id.volume_uuid.size(), id.rel_path.size(), data.buckets.size());
    if (!size) return std::unexpected(std::move(size.error()));

    std::vector<std::uint8_t> out;
    out.reserve(*size);
    put_u16(out, static_cast<std::uint16_t>(id.volume_uuid.size()));
    put_bytes(out, id.volume_uuid);
    put_u32(out, static_cast<std::uint32_t>(id.rel_path.size()));
    put_bytes(out, id.rel_path);
    put_u16(out, data.channels);
    put_u32(out, data.sample_rate);
    put_u64(out, data.frames);
    put_u32(out, static_cast<std::uint32_t>(data.buckets.size()));
    for (const PeakPair& p : data.buckets) {
        put_u16(out, static_cast<std::uint16_t>(quantise(p.min)));
        put_u16(out, static_cast<std::uint16_t>(quantise(p.max)));
    }
    return out;
}

std::optional<std::pair<StableId, PeakData>> decode_record(std::span<const std::uint8_t> body) {
    BodyReader r(body);
    auto u = r.uint<std::uint16_t>();
    if (!u) return std::nullopt;
    auto volume = r.text(*u);
    if (!volume) return std::nullopt;
    auto p = r.uint<std::uint32_t>();
    if (!p) return std::nullopt;
    auto path = r.text(*p);
    if (!path) return std::nullopt;
    auto channels = r.uint<std::uint16_t>();
    auto rate = r.uint<std::uint32_t>();
    auto frames = r.uint<std::uint64_t>();
    auto k = r.uint<std::uint32_t>();
    if (!channels || !rate || !frames || !k) return std::nullopt;
    // The count must fit the body before anything is reserved for it.
    if (*k > r.left() / 4) return std::nullopt;

    PeakData data{*rate, *channels, *frames, {}};
    data.buckets.reserve(*k);
    for (std::uint32_t i = 0; i < *k; ++i) {
        const auto mn = static_cast<std::int16_t>(*r.uint<std::uint16_t>());
        const auto mx = static_cast<std::int16_t>(*r.uint<std::uint16_t>());
        data.buckets.push_back(PeakPair{dequantise(mn), dequantise(mx)});
    }
    return std::pair{StableId{std::move(*volume), std::move(*path)}, std::move(data)};
}

}  // namespace peaks

}  // namespace quarn_core
