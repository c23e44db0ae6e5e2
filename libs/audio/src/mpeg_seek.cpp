/*
 * Before a seek in an MP3 file, this scans the raw MPEG audio frames from the demuxer's first
 * packet onward and registers one frame as an index entry for the seek to start from. The
 * library's frame parser splits the bytes into frames and adds each frame's duration, in the
 * stream's time base, to a running time. The scan stops at the first frame that starts after the
 * target, and the last frame seen before it becomes the index entry. The bytes come from a second
 * handle on the file, read by position, so the demuxer's own reader is left where the first packet
 * put it.
 */
#include "mpeg_seek.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace quarn_audio::mpeg_seek {

namespace {

// Bytes per positioned read; the buffer holds this many plus the zeroed padding the parser may
// read past the data.
constexpr std::size_t kReadSize = 65536;

struct ParserClose {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

// pread, retried when interrupted; 0 at the end of the file or on an error.
std::size_t read_at(int fd, std::uint8_t* buf, std::size_t size, std::int64_t offset) {
    // A read interrupted by a signal is retried at the same offset; a short read is returned as it
    // is, and the next one starts where it ended.
    for (;;) {
        const ssize_t got = ::pread(fd, buf, size, offset);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return 0;
    }
}

}  // namespace

void add_seek_point(media_file::MediaFile& file, const std::filesystem::path& path, std::int64_t ts) {
    AVFormatContext* fmt = file.format();
    if (std::strcmp(fmt->iformat->name, "mp3") != 0) return;
    AVStream* st = file.stream();

    // Where the frames begin and the time of the first: the demuxer's first packet.
    std::unique_ptr<AVPacket, media_file::PacketFree> pkt(av_packet_alloc());
    if (!pkt || av_read_frame(fmt, pkt.get()) < 0) return;
    const bool ours = pkt->stream_index == file.stream_index();
    const std::int64_t first_pos = pkt->pos;
    std::int64_t time = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    av_packet_unref(pkt.get());
    // With no byte position or time for the first packet, or a first frame already past `ts`,
    // there is no earlier frame to index.
    if (!ours || first_pos < 0 || time == AV_NOPTS_VALUE || time > ts) return;

    std::unique_ptr<AVCodecParserContext, ParserClose> parser(av_parser_init(st->codecpar->codec_id));
    // The context has no codec; the parser only fills in what it reads from frame headers, such as
    // the sample rate.
    std::unique_ptr<AVCodecContext, media_file::CodecFree> ctx(avcodec_alloc_context3(nullptr));
    if (!parser || !ctx) return;
    auto in = source::FileHandle::open_read(path);
    if (!in) return;

    std::vector<std::uint8_t> buf(kReadSize + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::int64_t offset = first_pos;  // file position of buf[0]
    std::int64_t found_pos = -1;
    std::int64_t found_time = 0;
    for (bool past = false; !past;) {
        const std::size_t got = read_at(in->fd(), buf.data(), kReadSize, offset);
        if (got == 0) break;
        std::memset(buf.data() + got, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        std::size_t used = 0;
        while (used < got) {
            std::uint8_t* frame = nullptr;
            int frame_size = 0;
            const int n = av_parser_parse2(parser.get(), ctx.get(), &frame, &frame_size, buf.data() + used,
                                           static_cast<int>(got - used), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            // A parser error, or a call that takes no bytes and gives no frame, ends the scan
            // without adding an entry, so it cannot loop forever.
            if (n < 0 || (n == 0 && frame_size == 0)) return;
            used += static_cast<std::size_t>(n);
            if (frame_size <= 0) continue;
            const int rate = ctx->sample_rate > 0 ? ctx->sample_rate : st->codecpar->sample_rate;
            if (parser->duration <= 0 || rate <= 0) return;  // the time cannot be followed
            // `time` is the start of the frame just completed; the first one past `ts` ends the
            // scan, leaving the previous frame as the one found.
            if (time > ts) {
                past = true;
                break;
            }
            // A frame ends where the parser stopped reading, whether it came whole from this
            // read or was joined across two.
            found_pos = offset + static_cast<std::int64_t>(used) - frame_size;
            found_time = time;
            // The duration is in samples: 1152 samples at 44100 Hz with a time base of 1/14112000
            // become 368640.
            time += av_rescale_q(parser->duration, AVRational{1, rate}, st->time_base);
        }
        // The parser keeps any unfinished frame, so the next read starts right after the bytes
        // already handed to it.
        offset += static_cast<std::int64_t>(got);
    }
    // When the file ends before passing `ts`, its last frame is indexed; marking it a keyframe
    // lets the seek land on it.
    if (found_pos >= 0) av_add_index_entry(st, found_pos, found_time, 0, 0, AVINDEX_KEYFRAME);
}

}  // namespace quarn_audio::mpeg_seek
