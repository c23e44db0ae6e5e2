// What the ALSA output thread costs while a device opened afresh keeps failing as the one before
// did (a sound server restarted twice in a row, or caught while it shuts down), and how soon
// its stream stops then. The device is "corvane_underrunning", the output tests' own ALSA
// device (libs/audio/tests/alsa_plugin), which underruns at every look while every recovery
// succeeds; ALSA reads a configuration written for this process (ALSA_CONFIG_PATH).
//
// - BM_StopWhileBackingOff: a stream plays on the failing device. From half a second in, when
//   its thread has opened the device afresh and backs off, the thread's processor time over a
//   second (backing_off_cpu_pct, in percent of one core); then a pause, whose time to return is
//   the benchmark's time; then the thread's processor time over the second after the pause was
//   asked (stopped_cpu_pct). A pause that has not returned within three seconds ends the
//   benchmark with an error, which gives both figures; the stream is left to its thread.
// - BM_LeftAlone: a stream plays on the failing device until it fails by itself: the time to
//   its error is the benchmark's time, and the thread's processor time over it is cpu_pct. None
//   within ten seconds ends the benchmark with an error, which gives that figure.
// - BM_StallTold: a stream plays on the device while it works; half a second in, the device
//   fails, and the benchmark's time is the time until the stream counts as stalled for as long
//   as the engine waits before it reports a stall (a second). A stream whose release has not
//   returned within three seconds ends the benchmark with an error, and is left to its thread.
//
// The thread's processor time is read from /proc/self/task/<id>/schedstat. Run by hand.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quarn_audio/output/alsa_host.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace quarn_audio::output;

fs::path g_dir;
fs::path g_failing;

void fail_device(bool failing) {
    if (failing) std::ofstream(g_failing).put('\n');
    else fs::remove(g_failing);
}

// The processor time, in seconds, of the thread named `name` (one at a time here); none while
// there is none.
std::optional<double> thread_cpu_seconds(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        std::uint64_t on_cpu_ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> on_cpu_ns) return static_cast<double>(on_cpu_ns) / 1e9;
    }
    return std::nullopt;
}

// The output thread's processor time, and that of the last look when it has ended.
struct OutputCpu {
    double last = 0;
    double now() {
        if (auto t = thread_cpu_seconds("corvane-output")) last = *t;
        return last;
    }
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Played {
    std::unique_ptr<Stream> stream;
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

// A stream of silence on the device, playing.
std::optional<Played> play_on_the_device() {
    auto host = AlsaHost::create();
    auto devices = host->devices();
    if (!devices) return std::nullopt;
    for (auto& d : *devices) {
        if (d->name() != "corvane_underrunning") continue;
        Played out;
        auto built = d->build_output_stream(
            StreamConfig{}, [](void* data, std::size_t samples) {
                std::fill_n(static_cast<float*>(data), samples, 0.0f);
                return std::size_t{0};
            },
            [failed = out.failed](const std::string&) { failed->store(true); });
        if (!built || !(*built)->play()) return std::nullopt;
        out.stream = std::move(*built);
        return out;
    }
    return std::nullopt;
}

void BM_StopWhileBackingOff(benchmark::State& state) {
    double backing_off = 0, stopped = 0;
    fail_device(true);
    for (auto _ : state) {
        auto played = play_on_the_device();
        if (!played) {
            state.SkipWithError("the failing device does not play");
            break;
        }
        OutputCpu cpu;
        std::this_thread::sleep_for(500ms);
        const double before = cpu.now();
        std::this_thread::sleep_for(1s);
        const double while_backing_off = cpu.now() - before;
        backing_off += while_backing_off;

        const double asked_at_cpu = cpu.now();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        Stream* stream = played->stream.release();
        const auto asked = Clock::now();
        std::thread([stream, returned] {
            (void)stream->pause();
            returned->store(true);
        }).detach();
        auto wait_until = [&](Clock::time_point until) {
            while (!returned->load() && Clock::now() < until) std::this_thread::sleep_for(100us);
        };
        wait_until(asked + 1s);
        const double took = seconds_since(asked);
        std::this_thread::sleep_until(asked + 1s);
        const double after_stop = cpu.now() - asked_at_cpu;
        stopped += after_stop;
        wait_until(asked + 3s);
        if (!returned->load()) {
            std::printf("BM_StopWhileBackingOff: the pause did not return within 3 s; the output thread used "
                        "%.1f%% of a core while backing off, %.1f%% in the second after the pause was asked\n",
                        while_backing_off * 100, after_stop * 100);
            state.SkipWithError("the pause never returned");
            break;
        }
        state.SetIterationTime(took);
        delete stream;
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["backing_off_cpu_pct"] = backing_off / n * 100;
    state.counters["stopped_cpu_pct"] = stopped / n * 100;
}

void BM_LeftAlone(benchmark::State& state) {
    double cpu_total = 0;
    fail_device(true);
    for (auto _ : state) {
        auto played = play_on_the_device();
        if (!played) {
            state.SkipWithError("the failing device does not play");
            break;
        }
        OutputCpu cpu;
        const auto started = Clock::now();
        double last_look = 0;
        while (!played->failed->load() && Clock::now() - started < 10s) {
            std::this_thread::sleep_for(1ms);
            (void)cpu.now();
            last_look = seconds_since(started);
        }
        const double took = seconds_since(started);
        if (!played->failed->load()) {
            std::printf("BM_LeftAlone: no error within %.1f s; the output thread used %.1f%% of a core\n", took,
                        cpu.last / last_look * 100);
            (void)played->stream.release();  // its release may never return
            state.SkipWithError("the stream never failed");
            break;
        }
        cpu_total += cpu.last / last_look;
        state.SetIterationTime(took);
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu_pct"] = cpu_total / n * 100;
}

void BM_StallTold(benchmark::State& state) {
    for (auto _ : state) {
        fail_device(false);
        auto played = play_on_the_device();
        if (!played) {
            state.SkipWithError("the device does not play");
            break;
        }
        std::this_thread::sleep_for(500ms);
        const auto failed = Clock::now();
        fail_device(true);
        while (played->stream->stalled_for() < 1s && Clock::now() - failed < 10s)
            std::this_thread::sleep_for(1ms);
        state.SetIterationTime(seconds_since(failed));
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread([stream = played->stream.release(), returned] {
            delete stream;
            returned->store(true);
        }).detach();
        const auto asked = Clock::now();
        while (!returned->load() && Clock::now() - asked < 3s) std::this_thread::sleep_for(1ms);
        if (!returned->load()) {
            std::printf("BM_StallTold: stalled for a second %.2f s after the device failed\n",
                        std::chrono::duration<double>(asked - failed).count());
            state.SkipWithError("the release never returned");
            break;
        }
    }
}

BENCHMARK(BM_StopWhileBackingOff)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeftAlone)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StallTold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string tmpl = (fs::temp_directory_path() / "corvane-backoff-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    g_dir = tmpl;
    g_failing = g_dir / "failing";
    const fs::path config = g_dir / "alsa.conf";
    std::ofstream(config) << "pcm_type.corvane_underrunning { lib \"" UNDERRUNNING_PCM_PLUGIN "\" }\n"
                          << "pcm.corvane_underrunning { type corvane_underrunning fails \"" << g_failing.string()
                          << "\" hint { show on description \"Underruns\" } }\n";
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    benchmark::Shutdown();
    // No static destructor runs while a stream left to its thread may still be inside ALSA.
    std::fflush(nullptr);
    ::_exit(0);
}
