// Both time stretchers over 60 s of stereo 48 kHz audio, each beside the bare library doing
// the same job on the same buffer: a libsoxr variable-rate stream for the varispeed
// stretcher, a Rubber Band real-time loop for the spectral one. The stretchers are driven as
// the renders drive them (pushes of 1024 frames, one drain of up to 2048 after each, then
// finish and drain). After the table: the ratio of each stretcher to its bare library and
// the real-time factor (seconds of audio per second of work) of all four.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include <rubberband/RubberBandStretcher.h>
#include <soxr.h>

#include "bench_audio.hpp"
#include "quarn_audio/stretcher.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr double kSeconds = 60.0;
constexpr std::size_t kFrames = static_cast<std::size_t>(kRate * kSeconds);
constexpr std::size_t kChunk = 1024;
constexpr float kSpeed = 1.25f;

// Two detuned tones with a slow tremolo: enough movement for the spectral analysis.
const std::vector<float>& input() {
    static const std::vector<float> buf = [] {
        std::vector<float> s(kFrames * kChannels);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.5 * t);
            s[i * 2] = static_cast<float>(0.4 * env * std::sin(2 * std::numbers::pi * 440 * t));
            s[i * 2 + 1] = static_cast<float>(0.4 * env * std::sin(2 * std::numbers::pi * 553 * t));
        }
        return s;
    }();
    return buf;
}

std::size_t run_stretcher(quarn_audio::TimeStretcher& s) {
    const auto& in = input();
    std::vector<float> drain(2048 * kChannels);
    std::size_t out = 0;
    for (std::size_t pos = 0; pos < in.size(); pos += kChunk * kChannels) {
        s.push(std::span<const float>(in).subspan(pos, std::min(kChunk * kChannels, in.size() - pos)));
        out += s.drain_output(drain);
    }
    s.finish();
    while (std::size_t got = s.drain_output(drain)) out += got;
    return out;
}

void BM_ResamplingStretcher(benchmark::State& state) {
    for (auto _ : state) {
        auto s = quarn_audio::stretcher::make_stretcher(true, kRate, kChannels);
        (*s)->set_speed(kSpeed);
        benchmark::DoNotOptimize(run_stretcher(**s));
    }
}

// The bare library: one VR stream set to the same speed, fed the same chunks, then flushed.
void BM_BareSoxrVariableRate(benchmark::State& state) {
    const auto& in = input();
    std::vector<float> out((kChunk * 2 + 512) * kChannels);
    for (auto _ : state) {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
        q.passband_end = 0.95;
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        soxr_t s = soxr_create(8.0, 1.0, kChannels, &err, &io, &q, &rt);
        soxr_set_io_ratio(s, kSpeed, 0);
        std::size_t total = 0;
        for (std::size_t pos = 0; pos < kFrames; pos += kChunk) {
            const std::size_t n = std::min(kChunk, kFrames - pos);
            std::size_t idone = 0, odone = 0;
            soxr_process(s, in.data() + pos * kChannels, n, &idone, out.data(), out.size() / kChannels, &odone);
            total += odone;
        }
        for (;;) {
            std::size_t odone = 0;
            soxr_process(s, nullptr, 0, nullptr, out.data(), out.size() / kChannels, &odone);
            if (odone == 0) break;
            total += odone;
        }
        soxr_delete(s);
        benchmark::DoNotOptimize(total);
    }
}

void BM_SpectralStretcher(benchmark::State& state) {
    for (auto _ : state) {
        auto s = quarn_audio::stretcher::make_stretcher(false, kRate, kChannels);
        (*s)->set_speed(kSpeed);
        benchmark::DoNotOptimize(run_stretcher(**s));
    }
}

// The bare library: the same engine and options, the interleaved buffer split per channel
// chunk by chunk, everything ready retrieved after each call.
void BM_BareRubberBand(benchmark::State& state) {
    using RubberBand::RubberBandStretcher;
    const auto& in = input();
    std::vector<std::vector<float>> planes(kChannels, std::vector<float>(kChunk));
    std::vector<std::vector<float>> outs(kChannels, std::vector<float>(kChunk));
    std::vector<const float*> ip{planes[0].data(), planes[1].data()};
    std::vector<float*> op{outs[0].data(), outs[1].data()};
    for (auto _ : state) {
        RubberBandStretcher rb(kRate, kChannels,
                               RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
                                   RubberBandStretcher::OptionPitchHighConsistency,
                               1.0 / kSpeed, 1.0);
        rb.setMaxProcessSize(kChunk);
        std::size_t total = 0;
        auto collect = [&] {
            int avail;
            while ((avail = rb.available()) > 0) total += rb.retrieve(op.data(), std::min<std::size_t>(avail, kChunk));
        };
        for (std::size_t pos = 0; pos < kFrames; pos += kChunk) {
            const std::size_t n = std::min(kChunk, kFrames - pos);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < kChannels; ++c) planes[c][i] = in[(pos + i) * kChannels + c];
            rb.process(ip.data(), n, pos + n == kFrames);
            collect();
        }
        collect();
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(BM_ResamplingStretcher)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareSoxrVariableRate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SpectralStretcher)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_BareRubberBand)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    input();
    corvane_bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& ms = reporter.ms;
    auto rt = [&](const char* name) { return kSeconds * 1e3 / ms.at(name); };
    auto line = [&](const char* ours, const char* bare, const char* what) {
        if (!ms.contains(ours) || !ms.contains(bare)) return;
        std::printf("%s over %.0f s stereo at speed %.2f: %.1f ms (ours, %.0fx real time) vs %.1f ms (bare, %.0fx), "
                    "ratio %.2f\n",
                    what, kSeconds, kSpeed, ms.at(ours), rt(ours), ms.at(bare), rt(bare), ms.at(ours) / ms.at(bare));
    };
    line("BM_ResamplingStretcher", "BM_BareSoxrVariableRate", "varispeed (libsoxr VR)");
    line("BM_SpectralStretcher", "BM_BareRubberBand", "spectral (Rubber Band R3)");
    benchmark::Shutdown();
    return 0;
}
