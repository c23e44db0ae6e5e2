/*
 * Decodes one stream of a file from start to end and reduces its samples to peak data for a
 * waveform. compute_peaks opens the file and a decoder, sends each packet of that stream and hands
 * every decoded frame to PeakSink. PeakSink converts each frame to interleaved floats and pushes
 * them into a Bucketer created from the first frame's channel count. The bucket size is chosen so
 * that a declared length gives about the requested number of buckets.
 */
#include "quarn_audio/peaks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "media_file.hpp"
#include "quarn_audio/audio_texts.hpp"
#include "sample_convert.hpp"

namespace quarn_audio::peaks {

namespace {

using quarn_core::Error;
using quarn_core::PeakData;

// The text is a run-time string, so it goes through fmt::runtime rather than a compile-time format
// check.
Error other(std::string_view text, const std::string& arg) {
    return Error::other(fmt::format(fmt::runtime(text), arg));
}

// Folds decoded buffers into a bucketer made on the first one.
class PeakSink {
public:
    // A target of 0 becomes 1, so the division for the bucket size below never divides by zero.
    PeakSink(const media_file::MediaFile& file, std::size_t target) : file_(file), target_(std::max<std::size_t>(target, 1)) {}

    void take(const AVFrame* f) {
        // Updated on every buffer, so finish reports the last buffer's rate; 0 when the frame has
        // none.
        rate_ = f->sample_rate > 0 ? static_cast<std::uint32_t>(f->sample_rate) : 0;
        if (!bucketer_) {
            const auto channels = static_cast<std::size_t>(std::max(f->ch_layout.nb_channels, 1));
            const auto declared = file_.declared_frames(rate_);
            // Example: 4,800,000 declared frames for 1000 buckets gives 4800 per bucket; without a
            // declared length at 48000 Hz each bucket is 480 frames, 10 ms.
            const std::size_t per_bucket = declared ? *declared / target_ : rate_ / 100;
            bucketer_.emplace(channels, per_bucket);
        }
        // A later buffer with another channel count is read with the first one's.
        const std::size_t ch = bucketer_->channels();
        const std::size_t n = static_cast<std::size_t>(std::max(f->nb_samples, 0)) * ch;
        if (n > scratch_.size()) scratch_.resize(n);
        // A buffer that cannot be converted is left out; later buffers still count.
        if (!sample_convert::to_float(f, 0, f->nb_samples, static_cast<unsigned>(ch), scratch_.data())) return;
        bucketer_->push_interleaved(std::span<const float>(scratch_.data(), n));
    }

    // Callable only on an rvalue, since the bucketer is moved out; when no buffer was decoded the
    // result is empty peak data.
    PeakData finish() && {
        if (!bucketer_) return PeakData{};
        return std::move(*bucketer_).finish(rate_);
    }

private:
    const media_file::MediaFile& file_;
    std::size_t target_;
    std::optional<quarn_core::Bucketer> bucketer_;
    std::uint32_t rate_ = 0;  // of the last decoded buffer
    std::vector<float> scratch_;  // one buffer's samples; only ever grows
};

}  // namespace

quarn_core::Result<PeakData> compute_peaks(const std::filesystem::path& path, std::size_t target_buckets) {
    auto file = media_file::MediaFile::open(path, media_file::extension_hint(path), media_file::Detail::Codec);
    if (!file) {
        struct stat st;
        // An I/O failure on a path that cannot even be stat'd is reported as a missing file; any
        // other failure keeps its own error.
        if (file.error().kind == media_file::OpenError::Kind::Io && ::stat(path.c_str(), &st) != 0)
            return std::unexpected(Error::not_found(fmt::format(fmt::runtime(texts::FILE_MISSING), path.string())));
        return std::unexpected(media_file::catalog_error(file.error()));
    }

    const AVCodec* codec = avcodec_find_decoder(file->params()->codec_id);
    if (!codec) return std::unexpected(other(texts::DECODER_FAILED, media_file::av_error_text(AVERROR_DECODER_NOT_FOUND)));
    std::unique_ptr<AVCodecContext, media_file::CodecFree> dec(avcodec_alloc_context3(codec));
    std::unique_ptr<AVPacket, media_file::PacketFree> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, media_file::FrameFree> frame(av_frame_alloc());
    if (!dec || !pkt || !frame) return std::unexpected(other(texts::DECODER_FAILED, media_file::av_error_text(AVERROR(ENOMEM))));
    if (int r = avcodec_parameters_to_context(dec.get(), file->params()); r < 0)
        return std::unexpected(other(texts::DECODER_FAILED, media_file::av_error_text(r)));
    // Gives the decoder the time base of the packets it will receive.
    dec->pkt_timebase = file->stream()->time_base;
    if (int r = avcodec_open2(dec.get(), codec, nullptr); r < 0)
        return std::unexpected(other(texts::DECODER_FAILED, media_file::av_error_text(r)));

    PeakSink sink(*file, target_buckets);
    // Every frame the decoder has ready; a frame it fails to produce is passed over.
    auto drain = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) == 0) sink.take(frame.get());
    };
    for (;;) {
        const int r = av_read_frame(file->format(), pkt.get());
        // Only the end of the file ends the loop normally; any other read error aborts the whole
        // computation, with no partial peaks.
        if (r == AVERROR_EOF) break;
        if (r < 0) return std::unexpected(other(texts::READ_PACKET_FAILED, media_file::av_error_text(r)));
        // Packets of other streams are only released.
        if (pkt->stream_index == file->stream_index()) {
            // A packet that fails to decode is skipped; the next one may decode.
            avcodec_send_packet(dec.get(), pkt.get());
            drain();
        }
        av_packet_unref(pkt.get());
    }
    // A null packet puts the decoder into draining, so the frames it still holds come out in the
    // drain that follows.
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return std::move(sink).finish();
}

}  // namespace quarn_audio::peaks
