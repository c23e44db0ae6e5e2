// The output callback: runs on the device's real-time thread, so it touches only atomics and
// the two ring ends it owns, and never allocates, locks or blocks.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quarn_audio/engine.hpp"
#include "quarn_audio/playback_texts.hpp"

namespace quarn_audio::engine {

namespace {

// Records of an older generation dropped in one call before the rest of it is silence.
constexpr std::size_t kMaxDiscarded = 8192;

template <typename T>
constexpr T silence() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return 128;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return 32768;
    else return T{};
}

// Truncates toward zero into [lo, hi]; NaN gives 0.
template <typename I>
I saturate(double v, double lo, double hi) {
    if (std::isnan(v)) return 0;
    return static_cast<I>(std::trunc(std::clamp(v, lo, hi)));
}

template <typename T>
T to_sample(float x) {
    if constexpr (std::is_same_v<T, float>) {
        return x;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return saturate<std::int16_t>(static_cast<double>(x) * 32768.0, -32768.0, 32767.0);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return static_cast<std::uint16_t>(to_sample<std::int16_t>(x) + 32768);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return static_cast<std::uint8_t>(saturate<int>(static_cast<double>(x) * 128.0, -128.0, 127.0) + 128);
    } else {
        static_assert(std::is_same_v<T, std::int32_t>);
        return saturate<std::int32_t>(static_cast<double>(x) * 2147483648.0, -2147483648.0, 2147483647.0);
    }
}

// Out of line on purpose: inlined where the status has just been built, GCC 12 follows its
// alternative into the moves of the others and calls their unset storage "maybe
// uninitialized", though a variant moves its active alternative only.
[[gnu::noinline]] void report(ring::Producer<EngineStatus>& statuses, EngineStatus status) {
    (void)statuses.push(status);
}

}  // namespace

template <typename T>
std::size_t render_callback(std::span<T> buffer, CallbackContext& ctx) {
    SharedState& s = *ctx.shared;

    bool first = false;
    if (ctx.promoted.compare_exchange_strong(first, true)) {
        if (ctx.host->promote_current_thread(s.sample_rate)) s.output_promoted.store(true);
        else report(ctx.statuses, messages::status::Warning{texts::REALTIME_PROMOTION_FAILED});
    }

    const std::size_t channels = ctx.channels;
    if (channels == 0) {
        std::fill(buffer.begin(), buffer.end(), silence<T>());
        return 0;
    }
    const std::size_t out_ch = std::min(channels, channels::kMaxChannels);
    const bool force = s.force_downmix.load(std::memory_order_relaxed);
    const channels::ChannelLayout target = output_layout(static_cast<std::uint16_t>(channels), force);
    const std::size_t frames = buffer.size() / channels;

    const std::uint32_t generation = s.generation.load();
    const float speed = s.speed.load(std::memory_order_relaxed);
    const float gain = s.muted.load(std::memory_order_relaxed)
                           ? 0.0f
                           : s.monitor_gain.load(std::memory_order_relaxed) * s.edit_gain.load(std::memory_order_relaxed);
    const std::uint32_t fade_w = s.fade_len;
    const std::uint32_t fade_l0 = s.fade_countdown.load();
    std::uint32_t fade_l = fade_l0;

    bool rest_silent = false;
    std::size_t discarded = 0;
    std::size_t played = 0;
    std::array<float, channels::kMaxChannels> local_peak{};
    std::size_t metered = 0;
    channels::PcmFrame rec;
    std::array<float, channels::kMaxChannels> values{};

    for (std::size_t i = 0; i < frames; ++i) {
        T* out = buffer.data() + i * channels;
        bool have = false;
        while (!rest_silent && ctx.audio.pop_into(rec)) {
            if (rec.generation == generation) {
                have = true;
                break;
            }
            if (++discarded >= kMaxDiscarded) rest_silent = true;
        }
        if (!have) {
            // The mixer is late or idle: what follows comes in the next call, so that the frames
            // played stay the head of the buffer.
            rest_silent = true;
            std::fill(out, out + channels, silence<T>());
            continue;
        }
        float f = 1.0f;
        if (fade_l != 0) {
            if (fade_w < 2) f = 1.0f;
            else if (fade_w < fade_l) f = 0.0f;
            else f = 1.0f - static_cast<float>(fade_w - fade_l) / static_cast<float>(fade_w);
            if (--fade_l == 0) rest_silent = true;
        }
        const float g = f * gain;
        channels::downmix_frame_into(rec, std::span(values.data(), out_ch), target);
        for (std::size_t c = 0; c < out_ch; ++c) out[c] = to_sample<T>(values[c] * g);
        for (std::size_t c = out_ch; c < channels; ++c) out[c] = silence<T>();

        // The meters follow the source, or the stereo pair the downmix makes.
        const float* metered_values = force ? values.data() : rec.samples.data();
        const std::size_t m = force ? std::min<std::size_t>(channels, 2)
                                    : std::max<std::size_t>(1, std::min<std::size_t>(rec.channels, channels::kMaxChannels));
        for (std::size_t k = 0; k < m; ++k) local_peak[k] = std::max(local_peak[k], std::abs(metered_values[k] * g));
        metered = std::max(metered, m);
        ++played;
    }
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(frames * channels), buffer.end(), silence<T>());

    if (fade_l != fade_l0) {
        std::uint32_t expected = fade_l0;
        // The fade-out is over: every frame still queued from before is stale.
        if (s.fade_countdown.compare_exchange_strong(expected, fade_l) && fade_l == 0) s.generation.fetch_add(1);
    }
    if (metered > 0) {
        for (std::size_t k = 0; k < metered; ++k) {
            float cur = s.peaks[k].load(std::memory_order_relaxed);
            while (local_peak[k] > cur && !s.peaks[k].compare_exchange_weak(cur, local_peak[k])) {
            }
        }
        s.meter_channels.store(static_cast<std::uint32_t>(metered));
    }
    if (played > 0) {
        s.frames_played.fetch_add(played);
        s.position_secs.fetch_add(static_cast<double>(played) * static_cast<double>(speed) /
                                  static_cast<double>(s.sample_rate));
    }
    return played;
}

template std::size_t render_callback<float>(std::span<float>, CallbackContext&);
template std::size_t render_callback<std::int16_t>(std::span<std::int16_t>, CallbackContext&);
template std::size_t render_callback<std::int32_t>(std::span<std::int32_t>, CallbackContext&);
template std::size_t render_callback<std::uint8_t>(std::span<std::uint8_t>, CallbackContext&);
template std::size_t render_callback<std::uint16_t>(std::span<std::uint16_t>, CallbackContext&);

}  // namespace quarn_audio::engine
