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

#include "bench_audio.hpp"
#include "quarn_audio/decode.hpp"
#include "quarn_audio/metadata.hpp"

namespace {

using namespace corvane_bench;

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr unsigned kChannels = 2;
// 48,000 × 600 = 28,800,000 frames; at two 16-bit channels that is 115,200,000 bytes of samples,
// within the 32-bit sizes wav16_header writes.
constexpr std::size_t kLongFrames = std::size_t{kRate} * 600;  // 10 minutes
constexpr int kProbeFiles = 1000;

// These are set by make_files before any benchmark runs, and every benchmark reads them.
fs::path g_dir;
std::vector<fs::path> g_wavs;
fs::path g_long;

void make_files() {
    std::random_device rd;
    // The process id plus a random number keeps runs that overlap from sharing a folder.
    g_dir = fs::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(g_dir);
    // One second each; every other file carries bext and iXML chunks, as library files do.
    std::string bext(602, '\0');
    std::memcpy(bext.data(), "Door slam, wooden, close", 24);
    const std::string tagged = chunk("bext", bext) +
                               chunk("iXML", "<BWFXML><CATEGORY>DOORS</CATEGORY><CATID>DOORWood</CATID>"
                                             "<NOTE>wooden door</NOTE></BWFXML>");
    // Each file holds kRate frames, one second; odd indices get the tagged chunks, so 500 files
    // are tagged and 500 plain.
    for (int i = 0; i < kProbeFiles; ++i) {
        auto p = g_dir / ("sfx_" + std::to_string(i) + ".wav");
        write_wav16(p, kRate, kChannels, kRate, i % 2 ? tagged : std::string());
        g_wavs.push_back(p);
    }
    g_long = g_dir / "ten_minutes.wav";
    write_wav16(g_long, kRate, kChannels, kLongFrames);
}

// One iteration probes all 1,000 files, and items processed counts files so the reported rate is
// per file; a failed probe records an error but the loop goes on.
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
    // Reserved once for a 96,000-frame chunk of both channels and cleared before each chunk, so
    // the loop does not grow the buffer while it is timed.
    std::vector<float> out;
    out.reserve(96000 * kChannels);
    for (auto _ : state) {
        // The decoder is opened inside each iteration, so opening the file is part of the measured
        // time.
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
            // The loop ends when the returned flag is set or a chunk yields no frames, whichever
            // comes first.
            if (got->second || got->first == 0) break;
        }
        benchmark::DoNotOptimize(frames);
    }
}

// The same file is decoded at its own rate and converted to 44,100 Hz, so the gap between the two
// times is the cost of the conversion.
void BM_DecodeStream(benchmark::State& state) { decode_ours(state, kRate); }
void BM_DecodeStreamTo44100(benchmark::State& state) { decode_ours(state, 44100); }

void BM_DecodeBareFfmpeg(benchmark::State& state) {
    for (auto _ : state) {
        // bare_ffmpeg_decode answers -1 only when the file does not open.
        const std::int64_t samples = bare_ffmpeg_decode(g_long);
        if (samples < 0) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(samples);
    }
}

BENCHMARK(BM_ProbeWavFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeStream)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodeBareFfmpeg)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_DecodeStreamTo44100)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Files are generated once, after flags are parsed and before any run, so their writing is
    // never timed.
    make_files();
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // ms holds milliseconds per iteration keyed by function name; each line prints only when its
    // benchmarks ran, so a name filter never makes at() throw.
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
    // The error_code form keeps a failed removal from throwing at exit.
    fs::remove_all(g_dir, ec);
    benchmark::Shutdown();
    return 0;
}
