// Sound files for the audio benchmarks, the bare FFmpeg decode loop they are measured
// against, and a reporter that keeps each benchmark's time for the printed ratios.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace corvane_bench {

inline std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
inline std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}
inline std::string chunk(std::string_view id, std::string_view body) {
    std::string out = std::string(id) + le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
    if (body.size() % 2) out.push_back('\0');
    return out;
}

// A 16-bit WAV header for `frames` frames, with `extra` chunks before "data".
inline std::string wav16_header(std::uint32_t rate, unsigned channels, std::size_t frames,
                                const std::string& extra = {}) {
    const auto align = static_cast<std::uint16_t>(channels * 2);
    const std::string fmt = chunk("fmt ", le16(1) + le16(static_cast<std::uint16_t>(channels)) + le32(rate) +
                                              le32(rate * align) + le16(align) + le16(16));
    const auto data_size = static_cast<std::uint32_t>(frames * align);
    const std::string body = "WAVE" + fmt + extra;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size() + 8 + data_size)) + body + "data" + le32(data_size);
}

// `frames` frames of a 440 Hz sine, the same on every channel.
inline void write_sine16(std::ofstream& out, std::uint32_t rate, unsigned channels, std::size_t frames) {
    std::vector<std::int16_t> block(4096 * channels);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min<std::size_t>(4096, frames - done);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(done + i) / rate;
            const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265358979 * 440 * t));
            for (unsigned c = 0; c < channels; ++c) block[i * channels + c] = v;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * channels * 2));
        done += n;
    }
}

inline void write_wav16(const std::filesystem::path& path, std::uint32_t rate, unsigned channels,
                        std::size_t frames, const std::string& extra = {}) {
    std::ofstream out(path, std::ios::binary);
    out << wav16_header(rate, channels, frames, extra);
    write_sine16(out, rate, channels, frames);
}

// FFmpeg alone: demux and decode every packet of the first audio track, no conversion to
// float, no buffering. Answers the samples decoded, or -1 when the file does not open.
inline std::int64_t bare_ffmpeg_decode(const std::filesystem::path& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return -1;
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[idx]->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, fmt->streams[idx]->codecpar);
    avcodec_open2(dec, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::int64_t samples = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx && avcodec_send_packet(dec, pkt) >= 0)
            while (avcodec_receive_frame(dec, frame) >= 0) samples += frame->nb_samples;
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return samples;
}

// Console output plus the real time per iteration of each benchmark, in milliseconds.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration)
                ms[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
    bool has(const std::string& a, const std::string& b) const { return ms.contains(a) && ms.contains(b); }
};

}  // namespace corvane_bench
