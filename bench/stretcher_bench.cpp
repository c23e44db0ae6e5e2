// Both time stretchers over 60 s of stereo 48 kHz audio, each beside the bare library doing
// the same job on the same buffer: a libsoxr variable-rate stream for the varispeed
// stretcher, a Rubber Band real-time loop for the spectral one. The stretchers are driven as
// the renders drive them (pushes of 1024 frames, one drain of up to 2048 after each, then
// finish and drain). After the table: the ratio of each stretcher to its bare library and
// the real-time factor (seconds of audio per second of work) of all four.
//
// Then playback's stretched step: a 3 s sound played as the mixer plays it, in steps of 1024
// output frames fed from blocks of 96000 frames, into an audio ring of 12000 frames that a
// device empties in real time. Each step is timed against the mixer's warning threshold
// (a quarter of the step's playing time), and the ring's lowest fill before a step is kept.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <thread>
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

// ---- playback's stretched step ----

constexpr std::size_t kStep = 1024;
constexpr std::size_t kBlockFrames = 96000;
constexpr std::size_t kRingFrames = 12000;
constexpr double kPlaySeconds = 3.0;
// The mixer's threshold: half the budget of half a step's playing time.
constexpr double kWarnMs = 0.5 * 1024.0 / kRate / 2.0 * 1e3;

struct PlayMode {
    const char* name;
    bool linked;
    float speed, pitch;
    std::size_t channels;
};
constexpr PlayMode kPlayModes[] = {
    {"independent speed 2, mono", false, 2.0f, 1.0f, 1},   {"independent pitch 2, mono", false, 1.0f, 2.0f, 1},
    {"independent speed 0.5, mono", false, 0.5f, 1.0f, 1}, {"independent pitch 2, stereo", false, 1.0f, 2.0f, 2},
    {"linked speed 0.5, mono", true, 0.5f, 1.0f, 1},
};

// Times of every step of every play of a mode: on the clock, as the mixer measures them, and
// on the thread's processor time, which a busy machine does not stretch.
struct StepTimes {
    std::vector<double> ms;
    std::size_t over = 0;  // above the threshold
    std::size_t over_first = 0;  // of them the first step of a play
    void add(double t, bool first) {
        ms.push_back(t);
        if (t > kWarnMs) ++over, over_first += first;
    }
};

struct StepProfile {
    StepTimes wall, cpu;
    std::size_t plays = 0;
    // The ring's lowest fill before a step once it had first filled up (it starts empty and
    // the device starts with the first frame), and the steps' share of the playing time.
    double lowest_ring_ms = std::numeric_limits<double>::infinity();
    double busy = 0.0;
};
std::map<std::string, StepProfile> g_profiles;

// The device: it takes what the ring holds at the rate of the clock from its first frame on.
struct RealTimeRing {
    using Clock = std::chrono::steady_clock;
    std::size_t fill = 0;
    bool started = false;
    Clock::time_point last;
    double owed = 0.0;  // fractions of a frame
    void advance() {
        if (!started) return;
        const auto now = Clock::now();
        owed += std::chrono::duration<double>(now - last).count() * kRate;
        last = now;
        const auto take = static_cast<std::size_t>(std::min(owed, static_cast<double>(fill)));
        fill -= take;
        owed = std::min(owed - static_cast<double>(take), 1.0);  // an empty ring plays silence, owing nothing
    }
    // As the mixer pushes: what fits, then 1 ms sleeps for the rest.
    void push(std::size_t n) {
        if (!started) {
            started = true;
            last = Clock::now();
        }
        for (;;) {
            advance();
            const std::size_t room = kRingFrames - fill;
            const std::size_t now = std::min(room, n);
            fill += now;
            n -= now;
            if (n == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void play_once(const PlayMode& m, quarn_audio::TimeStretcher& s, StepProfile& p) {
    const std::size_t ch = m.channels;
    const auto frames = static_cast<std::size_t>(kPlaySeconds * kRate);
    const std::vector<float>& sound = input();  // stereo: mono takes its first channel
    std::vector<float> in_scratch(8192), out_scratch(8192);
    RealTimeRing ring;
    s.reset();
    s.set_speed(m.speed);
    s.set_pitch(m.pitch);
    std::size_t steps = 0;
    bool filled = false;
    double work_ms = 0.0;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t from = 0; from < frames; from += kBlockFrames) {
        quarn_audio::decode::DecodedClip block;
        block.channels = static_cast<std::uint8_t>(ch);
        const std::size_t n = std::min(kBlockFrames, frames - from);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < ch; ++c) block.samples.push_back(sound[(from + i) * 2 + c]);
        const bool last = from + n >= frames;
        std::size_t cursor = 0;
        for (;;) {
            ring.advance();
            filled = filled || ring.fill + kStep > kRingFrames;
            if (filled) p.lowest_ring_ms = std::min(p.lowest_ring_ms, 1e3 * static_cast<double>(ring.fill) / kRate);
            const auto t0 = std::chrono::steady_clock::now();
            const double cpu0 = thread_cpu_ms();
            auto [got, used_up] =
                quarn_audio::stretcher::pull_from_clip(s, block, cursor, in_scratch, std::span(out_scratch).first(ch * kStep),
                                                       static_cast<std::uint8_t>(ch), last);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            p.cpu.add(thread_cpu_ms() - cpu0, steps == 0);
            p.wall.add(ms, steps == 0);
            work_ms += ms;
            ++steps;
            ring.push(got);
            if (used_up) break;
        }
    }
    ++p.plays;
    p.busy += work_ms / std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

void BM_PlaybackStretchedStep(benchmark::State& state) {
    const PlayMode& m = kPlayModes[state.range(0)];
    state.SetLabel(m.name);
    auto s = quarn_audio::stretcher::make_stretcher(m.linked, kRate, static_cast<std::uint8_t>(m.channels));
    StepProfile& p = g_profiles[m.name];
    for (auto _ : state) play_once(m, **s, p);
}

void print_times(const char* what, StepTimes t, double plays) {
    std::sort(t.ms.begin(), t.ms.end());
    auto at = [&](double q) { return t.ms[static_cast<std::size_t>(q * static_cast<double>(t.ms.size() - 1))]; };
    std::printf("      %-10s median %.2f ms, p90 %.2f, p99 %.2f, max %.2f; over the threshold %.1f a play "
                "(the first step %.1f)\n",
                what, at(0.5), at(0.9), at(0.99), t.ms.back(), static_cast<double>(t.over) / plays,
                static_cast<double>(t.over_first) / plays);
}

void print_step_profiles() {
    std::printf("\nplayback's stretched step, %.1f s sounds, threshold %.2f ms:\n", kPlaySeconds, kWarnMs);
    for (const PlayMode& m : kPlayModes) {
        if (!g_profiles.contains(m.name)) continue;
        const StepProfile& p = g_profiles.at(m.name);
        const double plays = static_cast<double>(p.plays);
        std::printf("  %s: %.0f steps a play, busy %.0f%% of the playing time, ring never below %.0f ms once full\n",
                    m.name, static_cast<double>(p.wall.ms.size()) / plays, 100.0 * p.busy / plays, p.lowest_ring_ms);
        print_times("clock", p.wall, plays);
        print_times("processor", p.cpu, plays);
    }
}

BENCHMARK(BM_ResamplingStretcher)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareSoxrVariableRate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SpectralStretcher)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_BareRubberBand)->Unit(benchmark::kMillisecond)->MinTime(5.0);
// Each play takes its playing time: a few plays of each mode.
BENCHMARK(BM_PlaybackStretchedStep)->DenseRange(0, std::size(kPlayModes) - 1)->Iterations(4)->Unit(benchmark::kMillisecond);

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
    print_step_profiles();
    benchmark::Shutdown();
    return 0;
}
