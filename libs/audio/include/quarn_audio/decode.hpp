// Audio files to interleaved 32-bit float at a caller's output rate: a streaming decoder
// that starts at a time and stops after a duration, a whole-range decoder, backwards block
// reading for reverse playback, and small queries about a file.
//
// Decoding is FFmpeg's; conversion is libsoxr's (see resampler.hpp). What is ours: a start
// is reached on the exact frame (a seek lands on a packet boundary and the decoded frames
// before the target are dropped), a stream keeps the channel count of its first packet,
// and a converted stream hands out exactly round(frames fed × output rate / source rate)
// frames.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_audio/channels.hpp"
#include "quarn_audio/resampler.hpp"

namespace quarn_audio::decode {

class DecodeError {
public:
    enum class Kind { Io, Format, NoAudioTrack, Resample };

    static DecodeError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static DecodeError format(std::string m) { return {Kind::Format, std::move(m)}; }
    static DecodeError no_audio_track() { return {Kind::NoAudioTrack, {}}; }
    static DecodeError resample(std::string m) { return {Kind::Resample, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The text shown to the user.
    std::string display() const;

    bool operator==(const DecodeError&) const = default;

private:
    DecodeError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
    Kind kind_;
    std::string message_;
};

template <typename T>
using DecodeResult = std::expected<T, DecodeError>;

// A decoded range in memory, always at the rate the caller asked for.
struct DecodedClip {
    std::vector<float> samples;  // interleaved
    std::uint32_t source_rate = 0;
    channels::ChannelLayout layout = channels::ChannelLayout::Mono;
    std::uint8_t channels = 1;  // 1..8; a file with more keeps its first eight

    // Copies up to max_frames frames from `start` into output frames (samples, channel
    // count and layout; generation untouched). Answers the frames written.
    std::size_t read_into(std::span<channels::PcmFrame> out, std::size_t start, std::size_t max_frames) const;
    std::size_t frames() const { return samples.size() / (channels ? channels : 1); }
};

namespace detail {
class FrameReader;
}

class StreamDecoder {
public:
    static constexpr std::uint64_t kUnlimited = UINT64_MAX;

    // duration_secs counts from the start; a non-finite value means to the end of the file.
    static DecodeResult<StreamDecoder> open(const std::filesystem::path& path, std::uint32_t output_rate,
                                            bool skip_instead_of_seek, double start_secs, double duration_secs);

    StreamDecoder(StreamDecoder&&) noexcept;
    StreamDecoder& operator=(StreamDecoder&&) noexcept;
    ~StreamDecoder();

    // Appends up to max_frames frames of channels() samples each to `out`. Answers the
    // frames appended and whether the stream has ended.
    DecodeResult<std::pair<std::size_t, bool>> next_chunk(std::vector<float>& out, std::size_t max_frames);

    // 0 until the first packet is decoded.
    std::uint8_t channels() const { return channels_; }
    std::uint32_t source_rate() const { return source_rate_; }
    std::uint32_t output_rate() const { return output_rate_; }
    channels::ChannelLayout layout() const { return layout_; }
    const std::filesystem::path& path() const { return path_; }

private:
    StreamDecoder() = default;
    // Decodes one packet onto `dst`; answers the frames added (0 at the end of the source).
    DecodeResult<std::size_t> fill_src(std::vector<float>& dst);
    std::size_t src_frames() const;
    std::size_t out_frames() const;
    void hand_out(std::vector<float>& out, std::size_t frames);
    bool drained() const;

    std::filesystem::path path_;
    std::unique_ptr<detail::FrameReader> reader_;
    std::uint32_t output_rate_ = 0;
    std::uint32_t source_rate_ = 0;
    std::uint8_t channels_ = 0;
    channels::DeclaredLayout declared_ = channels::DeclaredLayout::None;
    channels::ChannelLayout layout_ = channels::ChannelLayout::Mono;
    std::uint64_t frames_left_ = kUnlimited;
    double duration_secs_ = 0.0;
    std::vector<float> src_;   // decoded, not yet converted
    std::size_t src_pos_ = 0;  // frames of src_ consumed
    std::vector<float> out_;   // converted, not yet handed out
    std::size_t out_pos_ = 0;  // samples of out_ handed out
    std::optional<resampler::Resampler> converter_;
    std::uint64_t frames_fed_ = 0;
    std::uint64_t frames_handed_ = 0;
    bool exhausted_ = false;
    bool flushed_ = false;
    bool finished_ = false;
};

DecodeResult<DecodedClip> decode_file_to_clip_inner(const std::filesystem::path& path, std::uint32_t output_rate,
                                                    bool skip_instead_of_seek, double start_secs,
                                                    double duration_secs);

// A range of a file read backwards in blocks; block 0 ends at the end of the range.
struct ReverseReader {
    static constexpr double kBlockFrames = 96000.0;

    std::filesystem::path path;
    double start_secs = 0.0;
    double length_secs = 0.0;
    double block_secs = 0.0;
    std::uint32_t rate = 0;
    std::uint32_t block_count = 1;

    // Blocks of 96000 output frames over the range.
    static ReverseReader over(std::filesystem::path path, double start_secs, double length_secs, std::uint32_t rate);

    // The block's frames, already reversed, and whether it is the last block.
    DecodeResult<std::pair<DecodedClip, bool>> block(std::uint32_t index) const;
};

// Reverses the order of whole frames; a trailing partial frame stays where it is.
void reverse_frames_in_place(std::span<float> samples, std::uint8_t channels);

// False for codecs whose seeking is not sample-exact (Vorbis, MP3, AAC) and for files that
// cannot be opened.
bool seek_is_sample_exact(const std::filesystem::path& path);

// The file's channel count, not capped at 8 (saturating at 255), or a text for the user.
std::expected<std::uint8_t, std::string> probe_channels(const std::filesystem::path& path);

// Converter operations shared with the mixer and the renders.
DecodeResult<resampler::Resampler> new_stream_resampler(unsigned channels, std::uint32_t from_rate,
                                                        std::uint32_t to_rate);
// One pass: converts the whole frames of `input` (flushing when `last`). Answers the output
// and the input frames consumed.
DecodeResult<std::pair<std::vector<float>, std::size_t>> run_resampler_block(resampler::Resampler& converter,
                                                                             std::span<const float> input,
                                                                             unsigned channels, bool last);
// A whole buffer from one rate to another: round(frames × to / from) frames, aligned.
DecodeResult<std::vector<float>> resample_interleaved(std::span<const float> samples, unsigned channels,
                                                      std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace quarn_audio::decode
