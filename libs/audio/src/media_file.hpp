// A file opened by the decoding library (FFmpeg) through our media source, with its first
// audio track chosen. Shared by the decoder, the probe and the small queries; not part of
// the library's interface, so FFmpeg types stay out of the public headers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "quarn_audio/channels.hpp"
#include "quarn_audio/source.hpp"
#include "quarn_core/model.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quarn_audio::media_file {

// How much of the track's parameters the caller needs. Containers whose headers leave a
// needed field open (FLAC and MP3 give no rate, CAF no length) are read a little further
// by the library's stream analysis; the others are not touched beyond their headers.
enum class Detail { Codec, Stream, Full };

struct OpenError {
    enum class Kind { Io, Format, NoTrack } kind;
    std::error_code io;   // Io
    std::string message;  // Format: the library's message
};

// The library's text for an error code.
std::string av_error_text(int err);

// The path's extension without its dot, as a container hint, when it is valid UTF-8.
std::optional<std::string> extension_hint(const std::filesystem::path& path);
// An opening failure as the catalogue error the probe and the peak computer answer.
quarn_core::Error catalog_error(const OpenError& e);

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

class MediaFile {
public:
    // hint: a file extension that helps the library pick the container.
    static std::expected<MediaFile, OpenError> open(const std::filesystem::path& path,
                                                    const std::optional<std::string>& hint, Detail detail);

    AVFormatContext* format() const { return fmt_.get(); }
    AVStream* stream() const { return fmt_->streams[index_]; }
    int stream_index() const { return index_; }
    const AVCodecParameters* params() const { return stream()->codecpar; }

    std::optional<std::uint32_t> declared_rate() const;
    channels::DeclaredLayout declared_layout() const;
    // The track's length in seconds when the container states its frame count (or, for
    // PCM, when the length follows exactly from the byte count).
    std::optional<double> declared_duration() const;
    // The track's length in frames at `rate` when the container states it. Unlike
    // declared_duration it needs no rate in the headers: the caller may take it from the
    // first decoded buffer.
    std::optional<std::uint64_t> declared_frames(std::uint32_t rate) const;
    std::optional<std::uint16_t> declared_bits() const;

private:
    MediaFile(source::MediaSource src, std::unique_ptr<AVFormatContext, FormatCloser> fmt, int index,
              bool length_from_bitrate)
        : src_(std::move(src)), fmt_(std::move(fmt)), index_(index), length_from_bitrate_(length_from_bitrate) {}

    // Declared before fmt_ so that the format context is closed first.
    source::MediaSource src_;
    std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
    int index_ = 0;
    bool length_from_bitrate_ = false;
};

bool is_pcm(AVCodecID id);

}  // namespace quarn_audio::media_file
