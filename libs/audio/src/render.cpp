/*
 * Renders a selection of an audio file to a WAV file. render_selection probes the source, checks
 * the in and out points, and decodes the span at the target rate. It then folds the channels to
 * stereo or mono if asked, reverses the audio if asked, time-stretches it, and fades both ends.
 * write_wav then writes a temporary file beside the destination, syncs it and renames it over the
 * destination. Cancellation and progress are checked between blocks through cancelled, and
 * RenderError::display turns each kind of failure into text.
 */
#include "quarn_audio/render.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "quarn_audio/channels.hpp"
#include "quarn_audio/metadata.hpp"
#include "quarn_audio/render_texts.hpp"
#include "quarn_audio/stretcher.hpp"
#include "quarn_core/fd_io.hpp"
#include "quarn_core/io_error.hpp"
#include "render_stretch.hpp"

namespace quarn_audio::render {

namespace {

// Frames converted per folding round, which is also how often folding checks for cancellation.
constexpr std::size_t kFoldBlock = 1024;
// Used when neither the format nor the probe gives a rate.
constexpr std::uint32_t kDefaultRate = 48000;

// A name beside `path` that no scanner takes for audio: the file name, ".tmp-" and 16 random
// hex digits.
std::filesystem::path temp_name_for(const std::filesystem::path& path) {
    // Each thread has its own generator, seeded once, so concurrent renders share no generator
    // state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto name = path.filename();
    name += fmt::format(".tmp-{:016x}", rng());
    return path.parent_path() / name;
}

// Creates the temporary file (mode 0666 before the mask); answers its descriptor and path.
std::expected<std::pair<int, std::filesystem::path>, std::error_code> create_temp(const std::filesystem::path& path) {
    // O_EXCL refuses a name that exists; a clash retries with a fresh name for nine tries in all,
    // and any other error returns at once.
    for (int attempt = 0;; ++attempt) {
        auto tmp = temp_name_for(path);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{fd, std::move(tmp)};
        if (errno != EEXIST || attempt >= 8) return std::unexpected(quarn_core::fd_io::last_error());
    }
}

}  // namespace

// Each alternative maps to its own text; the final branch takes whichever alternative is left,
// which gives the cancellation text.
std::string RenderError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Io>)
                return fmt::format(texts::RENDER_IO, quarn_core::io_error_text(e.error));
            else if constexpr (std::is_same_v<E, Decode>) return fmt::format(texts::RENDER_DECODE, e.error.display());
            else if constexpr (std::is_same_v<E, Other>) return fmt::format(texts::RENDER_OTHER, e.text);
            else if constexpr (std::is_same_v<E, InPointBeyondDuration>)
                return fmt::format(texts::RENDER_IN_BEYOND, e.in_sec, e.duration_sec);
            else if constexpr (std::is_same_v<E, OutNotAfterIn>)
                return fmt::format(texts::RENDER_OUT_NOT_AFTER_IN, e.out_sec, e.in_sec);
            else if constexpr (std::is_same_v<E, EmptySelection>) return std::string(texts::RENDER_EMPTY_SELECTION);
            else if constexpr (std::is_same_v<E, NoAudio>) return std::string(texts::RENDER_NO_AUDIO);
            else return std::string(texts::RENDER_CANCELLED);
        },
        v_);
}

// Rounds to the nearest frame: 0.5 s at 48000 Hz gives 24000. NaN, zero and negative values give
// 0, and values at or past 2^64 saturate.
std::uint64_t seconds_to_frames(double seconds, std::uint32_t rate) {
    const double v = std::round(seconds * static_cast<double>(rate));
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Ratios within 0.001 of 1.0 count as unchanged.
bool ratio_differs(float ratio) { return std::fabs(ratio - 1.0f) > 0.001f; }

// Failure is ignored; this only clears away a temporary file.
void cleanup(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Linear ramps over the first and last n frames. With n = 3 the head gains are 0, 0.5 and 1 and
// the tail gains are 1, 0.5 and 0.
void apply_fade(std::span<float> samples, std::uint8_t channels, std::uint64_t fade_frames) {
    const std::size_t c = channels ? channels : 1;
    if (samples.size() < c) return;
    const std::size_t frames = samples.size() / c;
    // Capped at half the frames so the two ramps never overlap; below 2 frames there is no ramp,
    // since the gain divides by n - 1.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames / 2, fade_frames));
    if (n < 2) return;
    const float last = static_cast<float>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const float g_in = static_cast<float>(i) / last;
        const float g_out = static_cast<float>(n - 1 - i) / last;
        float* head = samples.data() + i * c;
        float* tail = samples.data() + (frames - n + i) * c;
        for (std::size_t k = 0; k < c; ++k) {
            head[k] *= g_in;
            tail[k] *= g_out;
        }
    }
}

// Feeds the samples through the stretcher in blocks and replaces them with its output. It returns
// the expected output length, the sum of consumed frames divided by each block's speed: 96000
// frames at speed 2 expect 48000. before_push may change each block and gives that block's speed.
RenderResult<double> detail::run_stretcher(TimeStretcher& stretcher, std::vector<float>& samples,
                                           std::size_t channels, const CancelFlag* cancel,
                                           const ProgressHook& progress, const BeforePush& before_push) {
    const std::size_t c = channels;
    std::vector<float> input = std::move(samples);
    samples.clear();
    std::vector<float> result;
    result.reserve(input.size());
    std::vector<float> staging(c * kStretchBlock);
    std::vector<float> drain(c * kDrainFrames);
    const std::size_t total = input.size() / c;
    std::size_t position = 0;
    double expected = 0.0;
    auto append = [&](std::size_t frames) { result.insert(result.end(), drain.begin(), drain.begin() + frames * c); };
    while (position < total) {
        if (cancelled(cancel, progress)) return std::unexpected(RenderError::Cancelled{});
        const std::size_t chunk = std::min(total - position, kStretchBlock);
        std::span<float> staged(staging.data(), chunk * c);
        std::copy_n(input.begin() + position * c, chunk * c, staged.begin());
        const float speed = before_push(position, staged);
        // At least one frame counts as consumed, so the loop always advances; at most the frames
        // that remain.
        const std::size_t consumed = std::clamp<std::size_t>(stretcher.push(staged), 1, total - position);
        // Output is drained after every push, so the drain buffer never has to hold the whole
        // result.
        append(stretcher.drain_output(drain));
        expected += static_cast<double>(consumed) / static_cast<double>(speed);
        position += consumed;
    }
    // finish flushes what the stretcher still holds; draining repeats until it gives nothing.
    stretcher.finish();
    while (std::size_t got = stretcher.drain_output(drain)) append(got);
    samples = std::move(result);
    return expected;
}

RenderResult<void> apply_time_stretch(std::vector<float>& samples, std::uint8_t channels, std::uint32_t sample_rate,
                                      StretchSettings stretch, const CancelFlag* cancel,
                                      const ProgressHook& progress) {
    // A buffer with less than one frame is left as it is.
    const std::size_t c = channels ? channels : 1;
    if (samples.size() < c) return {};
    auto made = stretcher::make_stretcher(stretch.linked, sample_rate, channels);
    if (!made) return std::unexpected(RenderError::Other{made.error()});
    TimeStretcher& s = **made;
    const float speed = sane_ratio_f32(stretch.speed);
    s.set_speed(speed);
    s.set_pitch(sane_ratio_f32(stretch.pitch));
    // Every block uses the same speed; the expected length is not needed here.
    auto done = detail::run_stretcher(s, samples, c, cancel, progress,
                                      [speed](std::size_t, std::span<float>) { return speed; });
    if (!done) return std::unexpected(done.error());
    return {};
}

// The destination is replaced in one step by a rename from the same directory, so it is never seen
// half written; on any failure the temporary file is removed.
std::expected<void, std::error_code> write_wav(const std::filesystem::path& path, RenderFormat format,
                                               std::uint8_t channels, std::span<const float> samples,
                                               const std::optional<BwfMetadata>& bext) {
    auto created = create_temp(path);
    if (!created) return std::unexpected(created.error());
    auto [fd, tmp] = std::move(*created);
    auto fail = [&tmp](std::error_code ec) -> std::expected<void, std::error_code> {
        cleanup(tmp);
        return std::unexpected(ec);
    };
    // A second descriptor outlives the writer's close, so the data can be synced before the
    // rename makes it the destination.
    const int sync_fd = ::dup(fd);
    // The writer has not yet taken `fd`, so it is closed here.
    if (sync_fd < 0) {
        auto ec = quarn_core::fd_io::last_error();
        ::close(fd);
        return fail(ec);
    }
    // Closes the duplicate on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{sync_fd};
    auto writer = wav::WavWriter::new_with_bext(fd, format.sample_rate, channels, format.sample_format, bext);
    if (!writer) return fail(writer.error());
    if (auto w = writer->write_samples_interleaved(samples, channels); !w) return fail(w.error());
    if (auto f = std::move(*writer).finish(); !f) return fail(f.error());
    if (::fsync(sync_fd) != 0) return fail(quarn_core::fd_io::last_error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(quarn_core::fd_io::last_error());
    return {};
}

RenderResult<RenderSummary> render_selection(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, RenderFormat format,
                                             double in_sec, double out_sec, double fade_sec,
                                             const std::optional<BwfMetadata>& bext, const CancelFlag* cancel,
                                             StretchSettings stretch, bool reverse, const ProgressHook& progress) {
    using detail::cancelled;
    if (cancelled(cancel, progress)) return std::unexpected(RenderError::Cancelled{});
    auto props = metadata::AudioFileProbe{}.probe(source);
    if (!props) return std::unexpected(RenderError::Other{props.error().display()});
    // An unknown duration counts as infinite, so only the out point limits the span.
    const double duration = props->duration_sec.value_or(std::numeric_limits<double>::infinity());
    // A NaN or negative in point starts at the beginning.
    const double in = std::isnan(in_sec) ? 0.0 : std::max(in_sec, 0.0);
    if (in >= duration) return std::unexpected(RenderError::InPointBeyondDuration{in, duration});
    if (in >= out_sec) return std::unexpected(RenderError::OutNotAfterIn{out_sec, in});
    // A rate of 0 means the source's own rate, or 48000 when the probe gives none.
    if (format.sample_rate == 0) format.sample_rate = props->sample_rate.value_or(kDefaultRate);
    const std::uint32_t rate = format.sample_rate;

    // The decoded length stops at the file's end even when the out point lies beyond it.
    auto clip = decode::decode_file_to_clip_inner(source, rate, true, in, std::min(duration, out_sec) - in);
    if (!clip) return std::unexpected(RenderError::Decode{clip.error()});
    const std::size_t c = clip->channels ? clip->channels : 1;
    // Less than one frame of samples means there is nothing to render.
    if (clip->samples.size() < c) return std::unexpected(RenderError::NoAudio{});

    std::vector<float> out;
    std::uint8_t out_channels = clip->channels;
    // Mode 0 keeps the source channels, mode 1 folds to stereo and any other value folds to mono.
    if (format.channel_mode == 0) {
        out = std::move(clip->samples);
    } else {
        out_channels = format.channel_mode == 1 ? 2 : 1;
        const auto target = out_channels == 2 ? channels::ChannelLayout::Stereo : channels::ChannelLayout::Mono;
        const std::size_t frames = clip->samples.size() / c;
        out.reserve(frames * out_channels);
        std::vector<channels::PcmFrame> staged(kFoldBlock);
        // Every frame carries the source layout, which tells the downmix where each channel
        // belongs.
        for (auto& f : staged) f.layout = channels::code(clip->layout);
        float folded[2];
        for (std::size_t pos = 0; pos < frames; pos += kFoldBlock) {
            if (cancelled(cancel, progress)) return std::unexpected(RenderError::Cancelled{});
            const std::size_t n = std::min(kFoldBlock, frames - pos);
            stretcher::interleaved_to_pcm_frames(std::span(clip->samples).subspan(pos * c, n * c),
                                                 std::span(staged).first(n), static_cast<std::uint8_t>(c));
            for (std::size_t i = 0; i < n; ++i) {
                channels::downmix_frame_into(staged[i], std::span(folded, out_channels), target);
                out.insert(out.end(), folded, folded + out_channels);
            }
        }
    }
    // Reversal comes before stretching and fading, so the fades fall on the ends of the final
    // output.
    if (reverse) decode::reverse_frames_in_place(out, out_channels);
    // A speed or pitch that means nothing counts as 1.0 before it can ask for the stretcher.
    stretch.speed = sane_ratio_f32(stretch.speed);
    stretch.pitch = sane_ratio_f32(stretch.pitch);
    // In linked mode a pitch ratio alone does not start the stretcher; only the speed does.
    if (ratio_differs(stretch.speed) || (!stretch.linked && ratio_differs(stretch.pitch))) {
        if (auto s = apply_time_stretch(out, out_channels, rate, stretch, cancel, progress); !s)
            return std::unexpected(s.error());
    }
    // The fade runs after stretching, so its length is counted in output frames: 0.01 s at 48000
    // Hz ramps 480 frames at each end.
    apply_fade(out, out_channels, seconds_to_frames(fade_sec, rate));
    if (auto w = write_wav(destination, format, out_channels, out, bext); !w)
        return std::unexpected(RenderError::Io{w.error()});

    RenderSummary summary;
    // The summary describes the written output, not the decoded selection.
    summary.frames = out.size() / (out_channels ? out_channels : 1);
    summary.duration_sec = static_cast<double>(summary.frames) / rate;
    summary.sample_rate = rate;
    summary.source_rate = clip->source_rate;
    summary.channels = out_channels;
    summary.source_channels = clip->channels;
    return summary;
}

}  // namespace quarn_audio::render
