// The metadata probe over 1,000 WAV files, and the streaming decode of a 10-minute file
// beside a bare FFmpeg decode loop of the same file. Every file is generated in a temporary
// folder when the program starts and removed when it ends.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quarn_audio/decode.hpp"
#include "quarn_audio/metadata.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr std::size_t kLongFrames = std::size_t{kRate} * 600;  // 10 minutes
constexpr int kProbeFiles = 1000;

fs::path g_dir;
std::vector<fs::path> g_wavs;
fs::path g_long;

std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}
std::string chunk(std::string_view id, std::string_view body) {
    std::string out = std::string(id) + le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
    if (body.size() % 2) out.push_back('\0');
    return out;
}
std::string fmt16(std::uint32_t rate, unsigned ch) {
    const auto align = static_cast<std::uint16_t>(ch * 2);
    return chunk("fmt ", le16(1) + le16(static_cast<std::uint16_t>(ch)) + le32(rate) + le32(rate * align) +
                             le16(align) + le16(16));
}

// A 16-bit WAV header for `frames` frames, followed by whatever chunks come before "data".
std::string header(std::size_t frames, const std::string& extra) {
    const auto data_size = static_cast<std::uint32_t>(frames * kChannels * 2);
    const std::string body = "WAVE" + fmt16(kRate, kChannels) + extra;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size() + 8 + data_size)) + body + "data" + le32(data_size);
}

void write_pcm(std::ofstream& out, std::size_t frames, std::size_t first_frame) {
    std::vector<std::int16_t> block(4096 * kChannels);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min<std::size_t>(4096, frames - done);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(first_frame + done + i) / kRate;
            const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265358979 * 440 * t));
            for (unsigned c = 0; c < kChannels; ++c) block[i * kChannels + c] = v;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * kChannels * 2));
        done += n;
    }
}

void make_files() {
    std::random_device rd;
    g_dir = fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(g_dir);
    // One second each; every other file carries bext and iXML chunks, as library files do.
    std::string bext(602, '\0');
    std::memcpy(bext.data(), "Door slam, wooden, close", 24);
    const std::string tagged = chunk("bext", bext) +
                               chunk("iXML", "<BWFXML><CATEGORY>DOORS</CATEGORY><CATID>DOORWood</CATID>"
                                             "<NOTE>wooden door</NOTE></BWFXML>");
    for (int i = 0; i < kProbeFiles; ++i) {
        auto p = g_dir / ("sfx_" + std::to_string(i) + ".wav");
        std::ofstream out(p, std::ios::binary);
        out << header(kRate, i % 2 ? tagged : std::string());
        write_pcm(out, kRate, 0);
        g_wavs.push_back(p);
    }
    g_long = g_dir / "ten_minutes.wav";
    std::ofstream out(g_long, std::ios::binary);
    out << header(kLongFrames, {});
    write_pcm(out, kLongFrames, 0);
}

void BM_ProbeWavFiles(benchmark::State& state) {
    const quarn_audio::metadata::AudioFileProbe probe;
    for (auto _ : state) {
        for (const auto& p : g_wavs) {
            auto props = probe.probe(p);
            if (!props) state.SkipWithError("probe failed");
            benchmark::DoNotOptimize(props);
        }
    }
    state.SetItemsProcessed(state.iterations() * kProbeFiles);
}

void decode_ours(benchmark::State& state, std::uint32_t out_rate) {
    std::vector<float> out;
    out.reserve(96000 * kChannels);
    for (auto _ : state) {
        auto dec = quarn_audio::decode::StreamDecoder::open(g_long, out_rate, false, 0.0,
                                                            std::numeric_limits<double>::infinity());
        if (!dec) {
            state.SkipWithError("open failed");
            break;
        }
        std::size_t frames = 0;
        for (;;) {
            out.clear();
            auto got = dec->next_chunk(out, 96000);
            if (!got) {
                state.SkipWithError("decode failed");
                break;
            }
            frames += got->first;
            if (got->second || got->first == 0) break;
        }
        benchmark::DoNotOptimize(frames);
    }
}

void BM_DecodeStream(benchmark::State& state) { decode_ours(state, kRate); }
void BM_DecodeStreamTo44100(benchmark::State& state) { decode_ours(state, 44100); }

// FFmpeg alone: demux and decode every packet, no conversion to float, no buffering.
void BM_DecodeBareFfmpeg(benchmark::State& state) {
    for (auto _ : state) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, g_long.c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("open failed");
            break;
        }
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
        benchmark::DoNotOptimize(samples);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
}

BENCHMARK(BM_ProbeWavFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodeBareFfmpeg)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodeStreamTo44100)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_files();
    corvane_bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& ms = reporter.ms;
    if (ms.contains("BM_ProbeWavFiles"))
        std::printf("probe: %.1f ms for %d WAV files (%.1f us per file)\n", ms.at("BM_ProbeWavFiles"), kProbeFiles,
                    ms.at("BM_ProbeWavFiles") * 1e3 / kProbeFiles);
    if (ms.contains("BM_DecodeStream") && ms.contains("BM_DecodeBareFfmpeg"))
        std::printf("decode of 10 minutes: %.1f ms (ours) vs %.1f ms (bare FFmpeg), ratio %.2f\n",
                    ms.at("BM_DecodeStream"), ms.at("BM_DecodeBareFfmpeg"),
                    ms.at("BM_DecodeStream") / ms.at("BM_DecodeBareFfmpeg"));
    if (ms.contains("BM_DecodeStreamTo44100") && ms.contains("BM_DecodeBareFfmpeg"))
        std::printf("decode converted to 44.1 kHz: %.1f ms, ratio to bare FFmpeg %.2f\n",
                    ms.at("BM_DecodeStreamTo44100"), ms.at("BM_DecodeStreamTo44100") / ms.at("BM_DecodeBareFfmpeg"));
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    benchmark::Shutdown();
    return 0;
}
