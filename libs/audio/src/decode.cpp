/*
 * Decodes one audio track with libavcodec/libavformat into interleaved float samples at a chosen
 * output rate. FrameReader owns the file and decoder, and places the start of a requested range on
 * its exact frame, by seeking with a lead-in or by skipping decoded frames. It then hands out
 * decoded frames as blocks with an offset and count. StreamDecoder pulls these blocks chunk by
 * chunk, resampling when rates differ, and counts frames fed and handed so the output length
 * matches the scaled input exactly. decode_file_to_clip_inner decodes a whole range before
 * resampling once. ReverseReader decodes fixed-length spans from the end back and reverses their
 * frames.
 */
#include "quarn_audio/decode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "media_file.hpp"
#include "mpeg_seek.hpp"
#include "sample_convert.hpp"
#include "quarn_core/utf8.hpp"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace quarn_audio::decode {

using channels::ChannelLayout;
using media_file::CodecFree;
using media_file::FrameFree;
using media_file::MediaFile;
using media_file::PacketFree;
using media_file::OpenError;

namespace {

// Sentinel meaning no frame limit; also the ceiling of every saturating conversion below.
constexpr std::uint64_t kUnlimited = StreamDecoder::kUnlimited;

std::uint64_t saturate(double x) {
    // NaN and non-positive values give 0; values at or past 2^64 give kUnlimited.
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return kUnlimited;
    return static_cast<std::uint64_t>(x);
}
std::uint64_t ceil_saturating(double x) { return saturate(std::ceil(x)); }
std::uint64_t trunc_saturating(double x) { return saturate(std::trunc(x)); }

// round(frames × to / from), halves away from zero, without floating-point error.
std::uint64_t scaled_frames(std::uint64_t frames, std::uint32_t to, std::uint32_t from) {
    // The 128-bit product cannot overflow. For example, frames 1, to 3, from 2 gives (3 + 1) / 2 =
    // 2, so 1.5 rounds up.
    unsigned __int128 v = static_cast<unsigned __int128>(frames) * to;
    v = (v + from / 2) / from;
    return v > kUnlimited ? kUnlimited : static_cast<std::uint64_t>(v);
}

DecodeError from_open_error(const OpenError& e) {
    switch (e.kind) {
        // An unlisted kind falls through to no_audio_track, as NoTrack does.
        case OpenError::Kind::Io: return DecodeError::io(source::io_error_text(e.io));
        case OpenError::Kind::Format: return DecodeError::format(e.message);
        case OpenError::Kind::NoTrack: break;
    }
    return DecodeError::no_audio_track();
}

DecodeError av_format_error(int err) { return DecodeError::format(media_file::av_error_text(err)); }

// Codecs whose frames build on the ones before (the MP3 bit reservoir, the overlapping
// transforms of MP3, AAC and Vorbis): after a seek their first output is wrong for a while.
bool seeks_exactly(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_VORBIS:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AAC: return false;
        default: return true;
    }
}

// How far before a seek target decoding starts for such codecs, so that the frames from the
// target on come out as a decode from the beginning gives them. It covers the MP3 reservoir
// (511 bytes) at 8 kb/s, the lowest bit rate, with room for the transform's overlap.
constexpr double kSeekLeadInSecs = 0.75;


// Appends `count` frames from `offset` as interleaved floats with out_ch channels.
DecodeResult<void> append_frames(const AVFrame* f, int offset, int count, unsigned out_ch, std::vector<float>& dst) {
    if (!sample_convert::append_frames(f, offset, count, out_ch, dst))
        return std::unexpected(DecodeError::format(fmt::format("unsupported sample format {}", f->format)));
    return {};
}

}  // namespace

std::string DecodeError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("文件无法打开或读取: {}", message_);
        case Kind::Format: return fmt::format("音频格式无法识别或解码失败: {}", message_);
        case Kind::NoAudioTrack: return "文件中没有可解码的音频轨道";
        case Kind::Resample: return fmt::format("重采样失败: {}", message_);
    }
    // Reached only for a kind outside the switch; it shows the bare message.
    return message_;
}

namespace detail {

// Decoded frames of one file's track, with the start of the wanted range cut exactly.
class FrameReader {
public:
    // frame points at the reader's single reused AVFrame, so a Block is only valid until the next
    // next_block call.
    struct Block {
        const AVFrame* frame;
        int offset;  // first frame of `frame` to use
        int count;   // frames from offset
    };

    static DecodeResult<std::unique_ptr<FrameReader>> open(const std::filesystem::path& path) {
        auto file = MediaFile::open(path, std::nullopt, media_file::Detail::Stream);
        if (!file) return std::unexpected(from_open_error(file.error()));
        // The decoder comes from the stream's codec id; a missing decoder is reported as a format
        // error.
        const AVCodec* codec = avcodec_find_decoder(file->params()->codec_id);
        if (!codec) return std::unexpected(av_format_error(AVERROR_DECODER_NOT_FOUND));
        std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
        std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        if (!dec || !pkt || !frame) return std::unexpected(av_format_error(AVERROR(ENOMEM)));
        if (int r = avcodec_parameters_to_context(dec.get(), file->params()); r < 0)
            return std::unexpected(av_format_error(r));
        // Set before avcodec_open2 so the decoder reads packet timestamps in the stream's time
        // base.
        dec->pkt_timebase = file->stream()->time_base;
        if (int r = avcodec_open2(dec.get(), codec, nullptr); r < 0) return std::unexpected(av_format_error(r));
        return std::unique_ptr<FrameReader>(
            new FrameReader(std::move(*file), std::move(dec), std::move(pkt), std::move(frame)));
    }

    // A reader whose next block begins at start_secs.
    static DecodeResult<std::unique_ptr<FrameReader>> open_at(const std::filesystem::path& path, double start_secs,
                                                              bool skip_instead_of_seek) {
        // The first reader tries to reach the start. Only when its seek fails does a second, fresh
        // reader skip frames from the beginning.
        auto reader = open(path);
        if (!reader) return reader;
        const std::optional<std::uint64_t> unreached = (*reader)->reach_start(path, start_secs, skip_instead_of_seek);
        if (!unreached) return reader;
        // The seek failed, and the MPEG seek point had read the first packet or the library's
        // search had read on: go forward from the beginning of the file, opened afresh.
        reader = open(path);
        if (reader) (*reader)->skip_frames_ = *unreached;
        return reader;
    }

    std::optional<std::uint32_t> declared_rate() const { return file_.declared_rate(); }
    channels::DeclaredLayout declared_layout() const { return file_.declared_layout(); }

    // Positions the reader so that the next block begins at start_secs. When the library's
    // seek fails the reader is left wherever that left it, and the answer is the frames to
    // skip from the beginning instead.
    std::optional<std::uint64_t> reach_start(const std::filesystem::path& path, double start_secs,
                                             bool skip_instead_of_seek) {
        // A zero, negative or NaN start means decoding from the beginning with nothing skipped.
        if (!(start_secs > 0.0)) return std::nullopt;
        auto rate = declared_rate();
        if (!rate) {
            std::fprintf(stderr, "Corvane 警告：文件 %s 采样率未知，跳过 seek，从开头解码\n",
                         source::quoted_path(path).c_str());
            return std::nullopt;
        }
        // For example, 44100 Hz and 2.5 s give target frame 110250.
        const std::uint64_t target = trunc_saturating(*rate * start_secs);
        if (target == 0) return std::nullopt;
        // Skipping decodes every frame before the target, which is slower but exact for any codec.
        if (skip_instead_of_seek) {
            skip_frames_ = target;
            return std::nullopt;
        }
        // Decoding resumes from the seek's landing place and what precedes the target is
        // dropped, so a lead-in only moves the landing place earlier.
        const std::uint64_t lead = seek_lead_in(*rate);
        // Seeking this close to the start would land at or before frame 0 anyway, so plain
        // skipping is used.
        if (target <= lead) {
            skip_frames_ = target;  // the reader is at the beginning: nothing to seek over
            return std::nullopt;
        }
        AVStream* st = file_.stream();
        const AVRational frame_base{1, static_cast<int>(*rate)};
        // For 44100 Hz MP3 with target 110250, the seek aims at 110250 − 33075 = 77175. The clamp
        // keeps the frame count well inside int64 before rescaling.
        std::int64_t ts = av_rescale_q(static_cast<std::int64_t>(std::min<std::uint64_t>(target - lead, INT64_MAX / 4)),
                                       frame_base, st->time_base);
        // Stream timestamps are offset by start_time, so the target is shifted by it.
        if (st->start_time != AV_NOPTS_VALUE) ts += st->start_time;
        mpeg_seek::add_seek_point(file_, path, ts);
        // A failed seek reports the target so open_at can reopen and skip instead.
        if (av_seek_frame(file_.format(), file_.stream_index(), ts, AVSEEK_FLAG_BACKWARD) < 0) return target;
        // Flushing drops decoder state from before the seek; seek_target_ makes next_block trim
        // the first frame that comes out.
        avcodec_flush_buffers(dec_.get());
        draining_ = false;
        seek_target_ = target;
        return std::nullopt;
    }

    // The next decoded block of the track; nothing at the end of the stream.
    DecodeResult<std::optional<Block>> next_block() {
        for (;;) {
            auto got = next_frame();
            if (!got) return std::unexpected(got.error());
            const AVFrame* f = *got;
            if (!f) return std::optional<Block>{};
            const int count = f->nb_samples;
            // Frames with no samples are passed over.
            if (count <= 0) continue;
            if (seek_target_) {
                // The seek landed on a packet boundary at or before the target; drop what
                // precedes the target so the range starts on its exact frame.
                const std::int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
                // Only the first frame after the seek is measured. Without a timestamp, nothing is
                // trimmed.
                if (pts != AV_NOPTS_VALUE) {
                    const AVStream* st = file_.stream();
                    const std::int64_t rel = pts - (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0);
                    const std::int64_t at =
                        av_rescale_q(rel, st->time_base, AVRational{1, static_cast<int>(*declared_rate())});
                    // Continuing the example, a frame landing at 77175 sets skip_frames_ to 33075.
                    // A frame landing at or past the target trims nothing.
                    if (at < 0 || static_cast<std::uint64_t>(at) < *seek_target_)
                        skip_frames_ = *seek_target_ - static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
                }
                seek_target_.reset();
            }
            int offset = 0;
            // A skip can span many frames; frames consumed entirely are passed over and the next
            // one is decoded.
            if (skip_frames_ > 0) {
                const std::uint64_t d = std::min<std::uint64_t>(skip_frames_, static_cast<std::uint64_t>(count));
                skip_frames_ -= d;
                offset = static_cast<int>(d);
                if (offset == count) continue;
            }
            return Block{f, offset, count - offset};
        }
    }

private:
    // Frames decoded and dropped before a seek target: a pre-roll the track declares, or the
    // lead-in of codecs that do not seek exactly.
    std::uint64_t seek_lead_in(std::uint32_t rate) const {
        const AVCodecParameters* p = file_.params();
        // For codecs that are not exact, the lead is at least 0.75 s of frames, for example 33075
        // at 44100 Hz.
        std::uint64_t lead = p->seek_preroll > 0 ? static_cast<std::uint64_t>(p->seek_preroll) : 0;
        if (!seeks_exactly(p->codec_id)) lead = std::max(lead, static_cast<std::uint64_t>(rate * kSeekLeadInSecs));
        return lead;
    }

    FrameReader(MediaFile file, std::unique_ptr<AVCodecContext, CodecFree> dec,
                std::unique_ptr<AVPacket, PacketFree> pkt, std::unique_ptr<AVFrame, FrameFree> frame)
        : file_(std::move(file)), dec_(std::move(dec)), pkt_(std::move(pkt)), frame_(std::move(frame)) {}

    // The next decoded frame of the track, or null at the end. Packets of other tracks are
    // passed over; at the end of the file the decoder is drained of what it still holds.
    DecodeResult<const AVFrame*> next_frame() {
        for (;;) {
            // The decoder is asked for output before any packet is read, so frames it still holds
            // after a send come out first.
            int r = avcodec_receive_frame(dec_.get(), frame_.get());
            if (r == 0) return frame_.get();
            if (r == AVERROR_EOF) return nullptr;
            if (r != AVERROR(EAGAIN)) return std::unexpected(av_format_error(r));
            // Once the null flush packet is sent, EAGAIN means the decoder has nothing more, and
            // no further reads are made.
            if (draining_) return nullptr;
            r = av_read_frame(file_.format(), pkt_.get());
            if (r == AVERROR_EOF) {
                draining_ = true;
                avcodec_send_packet(dec_.get(), nullptr);
                continue;
            }
            if (r < 0) return std::unexpected(av_format_error(r));
            // Packets of other streams are released and not sent to the decoder.
            if (pkt_->stream_index != file_.stream_index()) {
                av_packet_unref(pkt_.get());
                continue;
            }
            r = avcodec_send_packet(dec_.get(), pkt_.get());
            av_packet_unref(pkt_.get());
            if (r < 0 && r != AVERROR(EAGAIN)) return std::unexpected(av_format_error(r));
        }
    }

    MediaFile file_;
    std::unique_ptr<AVCodecContext, CodecFree> dec_;
    std::unique_ptr<AVPacket, PacketFree> pkt_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    // Set after the end of file is reached, so the read loop stops; reset by a seek.
    bool draining_ = false;
    // Frames still to drop from the front of upcoming blocks.
    std::uint64_t skip_frames_ = 0;
    // Set after a seek until the first decoded frame fixes skip_frames_.
    std::optional<std::uint64_t> seek_target_;
};

}  // namespace detail

// ---- DecodedClip ----

std::size_t DecodedClip::read_into(std::span<channels::PcmFrame> out, std::size_t start, std::size_t max_frames) const {
    // A clip with channels 0 is read as one channel, so the division never faults.
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    const std::size_t total = samples.size() / ch;
    if (start >= total) return 0;
    // Copies the fewest of max_frames, frames left after start, and out's size. A start at or past
    // the end yields 0.
    const std::size_t n = std::min({max_frames, total - start, out.size()});
    const std::size_t copy = std::min(ch, channels::kMaxChannels);
    for (std::size_t i = 0; i < n; ++i) {
        channels::PcmFrame& f = out[i];
        const float* s = samples.data() + (start + i) * ch;
        // Channels past kMaxChannels are dropped, and unused slots are zeroed.
        for (std::size_t c = 0; c < channels::kMaxChannels; ++c) f.samples[c] = c < copy ? s[c] : 0.0f;
        f.channels = static_cast<std::uint8_t>(copy);
        f.layout = channels::code(layout);
    }
    return n;
}

// ---- StreamDecoder ----

StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

DecodeResult<StreamDecoder> StreamDecoder::open(const std::filesystem::path& path, std::uint32_t output_rate,
                                                bool skip_instead_of_seek, double start_secs, double duration_secs) {
    auto reader = detail::FrameReader::open_at(path, start_secs, skip_instead_of_seek);
    if (!reader) return std::unexpected(reader.error());

    StreamDecoder sd;
    sd.path_ = path;
    sd.output_rate_ = output_rate;
    sd.duration_secs_ = duration_secs;
    sd.declared_ = (*reader)->declared_layout();
    const auto rate = (*reader)->declared_rate();
    // The limit uses the declared rate for now; fill_src recomputes it from the first frame's real
    // rate.
    sd.frames_left_ = rate && std::isfinite(duration_secs) ? ceil_saturating(*rate * duration_secs) : kUnlimited;
    sd.source_rate_ = rate.value_or(0);
    sd.reader_ = std::move(*reader);
    return sd;
}

std::size_t StreamDecoder::src_frames() const { return src_.size() / std::max<std::size_t>(channels_, 1); }

std::size_t StreamDecoder::out_frames() const {
    return (out_.size() - out_pos_) / std::max<std::size_t>(channels_, 1);
}

bool StreamDecoder::drained() const {
    // Drained means the end is reached, every buffered source frame is used, and the converter, if
    // any, has flushed.
    return exhausted_ && src_pos_ == src_frames() && (!converter_ || flushed_);
}

DecodeResult<std::size_t> StreamDecoder::fill_src(std::vector<float>& dst) {
    // A zero return means the end of the range or stream; callers treat it as exhaustion.
    if (frames_left_ == 0) return 0;
    auto block = reader_->next_block();
    if (!block) return std::unexpected(block.error());
    if (!*block) return 0;
    const AVFrame* f = (*block)->frame;
    const int n = std::min(f->ch_layout.nb_channels, static_cast<int>(channels::kMaxChannels));
    if (n <= 0) return 0;
    // The first block fixes channel count, rate, layout and converter for the whole stream; later
    // blocks are converted to this channel count.
    if (channels_ == 0) {
        channels_ = static_cast<std::uint8_t>(n);
        // A frame without a rate is taken to be at the output rate, so no converter is made.
        source_rate_ = f->sample_rate > 0 ? static_cast<std::uint32_t>(f->sample_rate) : output_rate_;
        if (std::isfinite(duration_secs_))
            frames_left_ = source_rate_ ? ceil_saturating(duration_secs_ * source_rate_) : kUnlimited;
        layout_ = channels::resolve_layout(path_, declared_, channels_);
        if (source_rate_ != output_rate_) {
            auto conv = new_stream_resampler(channels_, source_rate_, output_rate_);
            if (!conv) return std::unexpected(conv.error());
            converter_.emplace(std::move(*conv));
        }
        // A duration that rounds to zero frames ends the stream here.
        if (frames_left_ == 0) return 0;
    }
    // Each block is cut to the frames still allowed, so a range ending mid-frame stops on its
    // exact frame.
    const std::uint64_t take = std::min<std::uint64_t>(frames_left_, static_cast<std::uint64_t>((*block)->count));
    auto appended = append_frames(f, (*block)->offset, static_cast<int>(take), channels_, dst);
    if (!appended) return std::unexpected(appended.error());
    if (frames_left_ != kUnlimited) frames_left_ -= take;
    return static_cast<std::size_t>(take);
}

void StreamDecoder::hand_out(std::vector<float>& out, std::size_t frames) {
    // frames must not exceed out_frames(), or the copy runs past out_.
    const std::size_t n = frames * std::max<std::size_t>(channels_, 1);
    out.insert(out.end(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_),
               out_.begin() + static_cast<std::ptrdiff_t>(out_pos_ + n));
    out_pos_ += n;
    frames_handed_ += frames;
    // Consumed output is dropped when out_ empties or when half of it is used, which keeps erases
    // rare and the buffer bounded.
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    } else if (out_pos_ >= out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
        out_pos_ = 0;
    }
}

DecodeResult<std::pair<std::size_t, bool>> StreamDecoder::next_chunk(std::vector<float>& out, std::size_t max_frames) {
    using Answer = std::pair<std::size_t, bool>;
    // A finished decoder answers {0, true} on every later call.
    if (max_frames == 0 || finished_) return Answer{0, finished_};
    // The first call decodes one block to learn channels and rate. Nothing decoded means the range
    // is empty.
    if (channels_ == 0) {
        auto got = fill_src(src_);
        if (!got) return std::unexpected(got.error());
        if (src_frames() == 0) {
            finished_ = true;
            return Answer{0, true};
        }
    }
    const std::size_t ch = channels_;
    const std::size_t need = converter_ ? converter_->input_frames_next() : 1;
    // Output is gathered up to at least max_frames, or more when the converter needs a larger
    // batch.
    const std::size_t target = std::max(need / ch, max_frames);

    if (!converter_) {
        // Same rate: decoded frames are the output; they go straight to the output buffer.
        if (src_pos_ < src_frames()) {
            // Frames left from the priming call move to the output first, so none are lost when
            // the converter is absent.
            out_.insert(out_.end(), src_.begin() + static_cast<std::ptrdiff_t>(src_pos_ * ch), src_.end());
            frames_fed_ += src_frames() - src_pos_;
        }
        src_.clear();
        src_pos_ = 0;
        while (!exhausted_ && out_frames() < target) {
            // At the same rate, decoded frames are appended straight to out_ with no copy through
            // src_.
            auto got = fill_src(out_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) exhausted_ = true;
            frames_fed_ += *got;
        }
    }

    while (converter_ && out_frames() < target) {
        if (src_pos_ == src_frames()) {
            src_.clear();
            src_pos_ = 0;
            // After the end, the converter is flushed once with empty input, and the loop stops.
            if (exhausted_) {
                if (!flushed_) {
                    auto flushed = run_resampler_block(*converter_, {}, ch, true);
                    if (!flushed) return std::unexpected(flushed.error());
                    out_.insert(out_.end(), flushed->first.begin(), flushed->first.end());
                    flushed_ = true;
                }
                break;
            }
            auto got = fill_src(src_);
            if (!got) return std::unexpected(got.error());
            if (src_frames() == 0) exhausted_ = true;
            continue;
        }
        const std::size_t avail = src_frames() - src_pos_;
        // Input is collected until the converter's batch is met, unless the stream has ended.
        if (avail < need && !exhausted_) {
            auto got = fill_src(src_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) exhausted_ = true;
            continue;
        }
        const std::span<const float> pending(src_.data() + src_pos_ * ch, avail * ch);
        // last is set once the stream has ended, so the final batch also flushes the converter.
        auto block = run_resampler_block(*converter_, pending, ch, exhausted_);
        if (!block) return std::unexpected(block.error());
        out_.insert(out_.end(), block->first.begin(), block->first.end());
        if (exhausted_) flushed_ = true;
        src_pos_ += avail;
        frames_fed_ += avail;
    }

    // Before the end, whatever is buffered is handed out, with no length correction yet.
    if (!exhausted_) {
        const std::size_t n = std::min(max_frames, out_frames());
        hand_out(out, n);
        return Answer{n, false};
    }
    // The exact output length is the scaled input count; for example, 44100 frames fed at 44100 →
    // 48000 Hz give 48000.
    const std::uint64_t expected =
        source_rate_ && channels_ ? scaled_frames(frames_fed_, output_rate_, source_rate_) : kUnlimited;
    if (drained() && expected != kUnlimited && frames_handed_ + out_frames() < expected) {
        // The converter's flush can fall a frame short of the exact total; settle it.
        out_.resize(out_.size() + (expected - frames_handed_ - out_frames()) * ch, 0.0f);
    }
    std::uint64_t n = out_frames();
    // Caps handed-out frames at the expected total, so converter overshoot is never passed on.
    if (expected != kUnlimited) n = std::min<std::uint64_t>(n, expected - std::min(expected, frames_handed_));
    n = std::min<std::uint64_t>(n, max_frames);
    hand_out(out, static_cast<std::size_t>(n));
    // Done when the expected count is reached, or when nothing is left to give.
    if (frames_handed_ >= expected || (drained() && out_frames() == 0)) finished_ = true;
    return Answer{static_cast<std::size_t>(n), finished_};
}

// ---- whole-range decode ----

DecodeResult<DecodedClip> decode_file_to_clip_inner(const std::filesystem::path& path, std::uint32_t output_rate,
                                                    bool skip_instead_of_seek, double start_secs,
                                                    double duration_secs) {
    // Decodes the whole range into one buffer, then resamples once; unlike StreamDecoder, it
    // converts the duration to frames with truncation.
    auto reader = detail::FrameReader::open_at(path, start_secs, skip_instead_of_seek);
    if (!reader) return std::unexpected(reader.error());

    std::vector<float> samples;
    unsigned n = 0;
    std::uint32_t rate = 0;
    std::uint64_t limit = kUnlimited;
    std::uint64_t taken = 0;
    for (;;) {
        auto block = (*reader)->next_block();
        if (!block) return std::unexpected(block.error());
        if (!*block) break;
        const AVFrame* f = (*block)->frame;
        // Blocks without channels are skipped until the first usable one fixes the channel count.
        if (n == 0) {
            const int fch = std::min(f->ch_layout.nb_channels, static_cast<int>(channels::kMaxChannels));
            if (fch <= 0) continue;
            n = static_cast<unsigned>(fch);
        }
        if (rate == 0 && f->sample_rate > 0) {
            rate = static_cast<std::uint32_t>(f->sample_rate);
            // The frame limit uses the first real frame rate found.
            if (std::isfinite(duration_secs)) limit = trunc_saturating(rate * duration_secs);
        }
        // limit − taken never underflows, because the loop breaks once taken reaches limit.
        const std::uint64_t take = std::min<std::uint64_t>(limit - taken, static_cast<std::uint64_t>((*block)->count));
        auto appended = append_frames(f, (*block)->offset, static_cast<int>(take), n, samples);
        if (!appended) return std::unexpected(appended.error());
        taken += take;
        if (taken >= limit) break;
    }
    if (n == 0) {
        // A range that starts past the end of the track is empty, as a stream answers it;
        // only a track that yields nothing from its start has no audio.
        if (!(start_secs > 0.0) || !(*reader)->declared_rate()) return std::unexpected(DecodeError::no_audio_track());
        DecodedClip empty;
        empty.source_rate = *(*reader)->declared_rate();
        empty.layout = ChannelLayout::Mono;
        empty.channels = 1;
        return empty;
    }

    // With no rate known, samples are kept at their decoded rate, and output_rate is recorded.
    if (rate != 0 && rate != output_rate) {
        auto converted = resample_interleaved(samples, n, rate, output_rate);
        if (!converted) return std::unexpected(converted.error());
        samples = std::move(*converted);
    }
    DecodedClip clip;
    clip.samples = std::move(samples);
    clip.source_rate = rate != 0 ? rate : output_rate;
    clip.layout = channels::resolve_layout(path, (*reader)->declared_layout(), static_cast<std::uint8_t>(n));
    clip.channels = static_cast<std::uint8_t>(n);
    return clip;
}

// ---- reverse reading ----

ReverseReader ReverseReader::over(std::filesystem::path path, double start_secs, double length_secs, std::uint32_t rate) {
    ReverseReader r;
    r.path = std::move(path);
    r.start_secs = start_secs;
    r.length_secs = length_secs;
    r.rate = rate;
    // A rate of 0 is treated as 1 so the division is defined.
    r.block_secs = kBlockFrames / static_cast<double>(rate == 0 ? 1 : rate);
    // block_count is ceil(length / block_secs), clamped to 1..4294967295. For example, 10 s in 2 s
    // blocks gives 5.
    const double blocks = std::ceil(length_secs / r.block_secs);
    r.block_count = std::max<std::uint32_t>(
        1, blocks >= 4294967295.0 ? 4294967295u : (blocks > 0.0 ? static_cast<std::uint32_t>(blocks) : 0u));
    return r;
}

DecodeResult<std::pair<DecodedClip, bool>> ReverseReader::block(std::uint32_t index) const {
    // Index 0 is the range's last block. For example, start 1, length 5, 2 s blocks give [4, 6],
    // then [2, 4], then [1, 2], with the last clamped to start.
    const double end = start_secs + length_secs - static_cast<double>(index) * block_secs;
    const double begin = std::max(end - block_secs, start_secs);
    const double dur = std::max(end - begin, 0.0);
    // An index past the range yields an empty clip marked last.
    if (!(dur > 0.0)) {
        DecodedClip empty;
        empty.source_rate = rate;
        return std::pair{std::move(empty), true};
    }
    // Each block opens its own decoder and always seeks, so blocks can be read in any order.
    auto dec = StreamDecoder::open(path, rate, false, begin, dur);
    if (!dec) return std::unexpected(dec.error());
    DecodedClip clip;
    for (;;) {
        // Pulls up to 96000 frames per call until the decoder reports finished or gives nothing.
        auto got = dec->next_chunk(clip.samples, 96000);
        if (!got) return std::unexpected(got.error());
        if (got->second || got->first == 0) break;
    }
    const std::uint8_t ch = std::max<std::uint8_t>(1, dec->channels());
    reverse_frames_in_place(clip.samples, ch);
    clip.source_rate = dec->source_rate() ? dec->source_rate() : rate;
    clip.layout = dec->layout();
    clip.channels = ch;
    // The flag is true for the block at index block_count − 1 or later.
    return std::pair{std::move(clip), index + 1ull >= block_count};
}

void reverse_frames_in_place(std::span<float> samples, std::uint8_t channels) {
    const std::size_t ch = std::max<std::size_t>(channels, 1);
    const std::size_t frames = samples.size() / ch;
    // Whole frames swap, and channel order inside each frame stays: stereo [a b][c d][e f] becomes
    // [e f][c d][a b].
    for (std::size_t k = 0; k < frames / 2; ++k)
        std::swap_ranges(samples.begin() + k * ch, samples.begin() + (k + 1) * ch,
                         samples.begin() + (frames - 1 - k) * ch);
}

// ---- queries ----

bool seek_is_sample_exact(const std::filesystem::path& path) {
    auto file = MediaFile::open(path, std::nullopt, media_file::Detail::Codec);
    // Unopenable files count as not exact.
    return file && seeks_exactly(file->params()->codec_id);
}

std::expected<std::uint8_t, std::string> probe_channels(const std::filesystem::path& path) {
    auto file = MediaFile::open(path, std::nullopt, media_file::Detail::Stream);
    if (!file) {
        const OpenError& e = file.error();
        switch (e.kind) {
            case OpenError::Kind::Io: return std::unexpected(fmt::format("打开失败：{}", source::io_error_debug(e.io)));
            case OpenError::Kind::Format: return std::unexpected(fmt::format("无法识别音频格式：{}", e.message));
            case OpenError::Kind::NoTrack: return std::unexpected(std::string("文件里没有音轨"));
        }
    }
    const int n = file->params()->ch_layout.nb_channels;
    if (n <= 0) return std::unexpected(std::string("读不到声道数"));
    // Counts above 255 are clamped to fit uint8_t.
    return static_cast<std::uint8_t>(std::min(n, 255));
}

// ---- converter operations ----

DecodeResult<resampler::Resampler> new_stream_resampler(unsigned channels, std::uint32_t from_rate,
                                                        std::uint32_t to_rate) {
    auto r = resampler::Resampler::create(channels, from_rate, to_rate);
    if (!r) return std::unexpected(DecodeError::resample(r.error()));
    return std::move(*r);
}

DecodeResult<std::pair<std::vector<float>, std::size_t>> run_resampler_block(resampler::Resampler& converter,
                                                                             std::span<const float> input,
                                                                             unsigned channels, bool last) {
    const std::size_t ch = std::max(channels, 1u);
    const std::size_t frames = input.size() / ch;
    std::vector<float> out;
    // Capacity is reserved for the converter's largest output plus one frame.
    out.reserve((converter.output_frames_max() + 1) * ch);
    // With no input and no flush, the converter is not called.
    if (frames == 0 && !last) return std::pair{std::move(out), std::size_t{0}};
    auto r = converter.process(input.first(frames * ch), last, out);
    if (!r) return std::unexpected(DecodeError::resample(r.error()));
    return std::pair{std::move(out), frames};
}

DecodeResult<std::vector<float>> resample_interleaved(std::span<const float> samples, unsigned channels,
                                                      std::uint32_t from_rate, std::uint32_t to_rate) {
    const std::size_t ch = channels;
    // Zero channels or less than one full frame gives an empty result with no converter.
    if (ch == 0 || samples.size() < ch) return std::vector<float>{};
    auto conv = new_stream_resampler(channels, from_rate, to_rate);
    if (!conv) return std::unexpected(conv.error());
    const std::size_t frames = samples.size() / ch;
    std::vector<float> out;
    out.reserve((scaled_frames(frames, to_rate, from_rate) + 64) * ch);
    if (auto r = conv->process(samples.first(frames * ch), true, out); !r)
        return std::unexpected(DecodeError::resample(r.error()));
    // The result is cut or zero-padded to exactly round(frames × to / from) frames.
    out.resize(scaled_frames(frames, to_rate, from_rate) * ch, 0.0f);
    return out;
}

}  // namespace quarn_audio::decode
