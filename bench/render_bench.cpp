// The clip-edit render of 60 s of stereo 44.1 kHz audio with two cuts (and again with a
// speed curve), beside its bare baseline: the same file decoded whole at 48 kHz and written
// once as raw 24-bit samples. After the table: each render's ratio to the baseline and its
// real-time factor (seconds of audio per second of work).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "bench_audio.hpp"
#include "quarn_audio/decode.hpp"
#include "quarn_audio/edit.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 60.0;
constexpr std::uint32_t kSourceRate = 44100;

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("corvane-render-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        corvane_bench::write_wav16(d / "source.wav", kSourceRate, 2, static_cast<std::size_t>(kSourceRate * kSeconds));
        return d;
    }();
    return dir;
}

quarn_audio::edit::EditSpec two_cuts() {
    quarn_audio::edit::EditSpec spec;
    spec.cuts = {{10.0, 12.0}, {30.0, 31.0}};
    return spec;
}

void render(benchmark::State& state, const quarn_audio::edit::EditSpec& spec) {
    const auto src = folder() / "source.wav";
    const auto dst = folder() / "edited.wav";
    for (auto _ : state) {
        auto r = quarn_audio::edit::render_edited(src, dst, spec, {48000, 1, 0}, std::nullopt, nullptr);
        if (!r) state.SkipWithError(r.error().display().c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_RenderEditedTwoCuts(benchmark::State& state) { render(state, two_cuts()); }

void BM_RenderEditedSpeedCurve(benchmark::State& state) {
    auto spec = two_cuts();
    spec.speed_curve = {{0.0, 1.0f}, {1.0, 1.5f}};
    render(state, spec);
}

// Decode at 48 kHz, encode to 24-bit, one write: the least any render of the file does.
void BM_DecodeAndRawWrite(benchmark::State& state) {
    const auto src = folder() / "source.wav";
    const auto dst = folder() / "raw.pcm";
    for (auto _ : state) {
        auto clip = quarn_audio::decode::decode_file_to_clip_inner(src, 48000, true, 0.0, kSeconds);
        if (!clip) {
            state.SkipWithError("decode failed");
            break;
        }
        std::vector<std::uint8_t> bytes(clip->samples.size() * 3);
        std::uint8_t* p = bytes.data();
        for (float x : clip->samples) {
            const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lrintf(x * 8388607.0f)));
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(v >> 8);
            p[2] = static_cast<std::uint8_t>(v >> 16);
            p += 3;
        }
        const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::close(fd);
    }
}

BENCHMARK(BM_DecodeAndRawWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RenderEditedTwoCuts)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RenderEditedSpeedCurve)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    folder();
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);  // the writer's header line per render
    corvane_bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& ms = reporter.ms;
    const char* base = "BM_DecodeAndRawWrite";
    for (const char* name : {"BM_RenderEditedTwoCuts", "BM_RenderEditedSpeedCurve"}) {
        if (!reporter.has(name, base)) continue;
        std::printf("%s: %.1f ms vs %.1f ms baseline, ratio %.2f, %.0fx real time\n", name, ms.at(name), ms.at(base),
                    ms.at(name) / ms.at(base), kSeconds * 1e3 / ms.at(name));
    }
    std::error_code ec;
    fs::remove_all(folder(), ec);
    benchmark::Shutdown();
    (void)quiet;
    return 0;
}
