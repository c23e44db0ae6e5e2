#include "media_file.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "quarn_audio/audio_texts.hpp"
#include "quarn_core/utf8.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace quarn_audio::media_file {

namespace {

// A container must never make the library open a second resource (playlists, references
// to other files): everything we read comes from the one file we were given.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

bool has_needed(const AVStream* st, Detail detail) {
    const AVCodecParameters* p = st->codecpar;
    if (detail == Detail::Codec) return true;
    if (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0) return false;
    if (detail == Detail::Stream) return true;
    const bool bits = p->bits_per_raw_sample > 0 || av_get_bits_per_sample(p->codec_id) > 0;
    return st->duration != AV_NOPTS_VALUE && bits;
}

}  // namespace

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(err, buf, sizeof buf) < 0) return "error " + std::to_string(err);
    return buf;
}

std::optional<std::string> extension_hint(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() > 1 && quarn_core::utf8::is_valid(ext)) return ext.substr(1);
    return std::nullopt;
}

quarn_core::Error catalog_error(const OpenError& e) {
    using quarn_core::Error;
    switch (e.kind) {
        case OpenError::Kind::Io: return Error::other(fmt::format(fmt::runtime(texts::OPEN_FAILED), source::io_error_text(e.io)));
        case OpenError::Kind::Format: return Error::other(fmt::format(fmt::runtime(texts::PROBE_FAILED), e.message));
        case OpenError::Kind::NoTrack: break;
    }
    return Error::other(std::string(texts::NO_AUDIO_TRACK));
}

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

std::expected<MediaFile, OpenError> MediaFile::open(const std::filesystem::path& path,
                                                    const std::optional<std::string>& hint, Detail detail) {
    // The library's own diagnostics would land on stdout/stderr for every odd file of a
    // scan; our callers report failures themselves.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

    auto src = source::open_media_source(path);
    if (!src) return std::unexpected(OpenError{OpenError::Kind::Io, src.error(), {}});

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return std::unexpected(OpenError{OpenError::Kind::Format, {}, av_error_text(AVERROR(ENOMEM))});
    raw->pb = src->avio();
    raw->io_open = &refuse_nested_open;
    const std::string url = hint ? "probe." + *hint : std::string();
    // A RIFF WAVE header leaves the library's probe one answer; naming it skips the probe
    // over every container, which is half the cost of opening the commonest file we meet.
    const AVInputFormat* known = src->riff_wave() ? av_find_input_format("wav") : nullptr;
    // The library holds back the first packets read after opening, and again after every
    // seek, to check whether the declared codec is really another one (16-bit WAV data that
    // could be DTS); after a seek it reads up to 5 MB for that, which made a start in the
    // middle of a long WAV take half a second. Decoding callers build their decoder from the
    // parameters as opened, before any packet is read, so the check could never change what
    // they decode: one packet ends it. The metadata probe (Full) keeps the library's limit.
    AVDictionary* options = nullptr;
    if (detail != Detail::Full) av_dict_set(&options, "max_probe_packets", "1", 0);
    const int opened = avformat_open_input(&raw, url.c_str(), known, &options);  // frees raw on failure
    av_dict_free(&options);
    if (opened < 0) return std::unexpected(OpenError{OpenError::Kind::Format, {}, av_error_text(opened)});
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);

    int index = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0 || fmt->streams[index]->codecpar->codec_id == AV_CODEC_ID_NONE)
        return std::unexpected(OpenError{OpenError::Kind::NoTrack, {}, {}});
    // Only our track is demuxed: cover art and other tracks never reach the decoder.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;

    bool from_bitrate = false;
    AVStream* st = fmt->streams[index];
    if (!has_needed(st, detail)) {
        const bool had_length = st->duration != AV_NOPTS_VALUE;
        avformat_find_stream_info(fmt.get(), nullptr);  // best effort; what it fills is used
        from_bitrate = !had_length && fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    }
    return MediaFile(std::move(*src), std::move(fmt), index, from_bitrate);
}

std::optional<std::uint32_t> MediaFile::declared_rate() const {
    int r = params()->sample_rate;
    if (r <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(r);
}

channels::DeclaredLayout MediaFile::declared_layout() const {
    const AVChannelLayout& l = params()->ch_layout;
    if (l.order != AV_CHANNEL_ORDER_NATIVE) return channels::DeclaredLayout::None;
    switch (l.u.mask) {
        case AV_CH_LAYOUT_MONO: return channels::DeclaredLayout::Mono;
        case AV_CH_LAYOUT_STEREO: return channels::DeclaredLayout::Stereo;
        case AV_CH_LAYOUT_2POINT1: return channels::DeclaredLayout::TwoPointOne;
        case AV_CH_LAYOUT_5POINT1:
        case AV_CH_LAYOUT_5POINT1_BACK: return channels::DeclaredLayout::FivePointOne;
        default: return channels::DeclaredLayout::None;
    }
}

std::optional<double> MediaFile::declared_duration() const {
    const AVStream* st = stream();
    if (!declared_rate() || st->duration == AV_NOPTS_VALUE || st->duration < 0) return std::nullopt;
    // A length guessed from the bit rate is exact only for PCM.
    if (length_from_bitrate_ && !is_pcm(params()->codec_id)) return std::nullopt;
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
}

std::optional<std::uint64_t> MediaFile::declared_frames(std::uint32_t rate) const {
    const AVStream* st = stream();
    if (rate == 0 || st->duration == AV_NOPTS_VALUE || st->duration <= 0) return std::nullopt;
    if (length_from_bitrate_ && !is_pcm(params()->codec_id)) return std::nullopt;
    return static_cast<std::uint64_t>(av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(rate)}));
}

std::optional<std::uint16_t> MediaFile::declared_bits() const {
    const AVCodecParameters* p = params();
    int bits = p->bits_per_raw_sample > 0 ? p->bits_per_raw_sample : av_get_bits_per_sample(p->codec_id);
    if (bits <= 0) return std::nullopt;
    return static_cast<std::uint16_t>(bits);
}

}  // namespace quarn_audio::media_file
