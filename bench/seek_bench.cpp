// Starting playback in the middle of long files, beside the same files played from their
// start: WAV, FLAC, MP3 and Ogg Vorbis files of 60 s and 10 min (44.1 kHz stereo pink noise,
// made with ffmpeg in a temporary folder), decoded for a 48 kHz device. Each benchmark runs
// the start and the middle case alternately and reports their medians and ratio.
//
// - FirstBlock: the decode worker answers a Play's first request (open, reach the start,
//   decode and convert the first 96000-frame block), timed on the calling thread.
// - PlayToSound: the engine on the test host, from `play_from` until the device buffer holds
//   sound (the mixer and the worker run on their own threads, as in the program).
// - Resume: a paused clip in the middle of the file, from `resume` until the device buffer
//   holds sound again (median).
// After the table: a summary line per file.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarn_audio/engine.hpp"
#include "quarn_audio/mixer.hpp"
#include "quarn_audio/output/test_host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quarn_audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDeviceRate = 48000;
constexpr double kToEnd = std::numeric_limits<double>::infinity();

struct Format {
    const char* name;
    const char* ext;
    std::vector<std::string> codec_args;
};

const std::vector<Format>& formats() {
    static const std::vector<Format> f = {
        {"wav", "wav", {"-c:a", "pcm_s16le"}},
        {"flac", "flac", {"-c:a", "flac"}},
        {"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"ogg", "ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
    };
    return f;
}

constexpr int kLengths[] = {60, 600};

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const fs::path& folder() {
    static const fs::path dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "corvane-seek-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

fs::path file_of(const Format& f, int seconds) {
    return folder() / (std::to_string(seconds) + "s." + f.ext);
}

// Every file, made once; aborts when ffmpeg cannot make one (the benchmark would measure
// nothing).
void make_files() {
    for (int seconds : kLengths)
        for (const auto& f : formats()) {
            std::vector<std::string> args = {
                "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=" + std::to_string(seconds), "-ac", "2"};
            args.insert(args.end(), f.codec_args.begin(), f.codec_args.end());
            args.push_back(file_of(f, seconds).string());
            if (!run(args)) {
                std::fprintf(stderr, "ffmpeg could not make %s\n", file_of(f, seconds).c_str());
                std::abort();
            }
        }
}

std::string label(const Format& f, int seconds) { return std::string(f.name) + "/" + std::to_string(seconds) + "s"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median_ms(std::vector<double> secs) {
    if (secs.empty()) return 0;
    std::sort(secs.begin(), secs.end());
    const std::size_t n = secs.size();
    return (n % 2 ? secs[n / 2] : (secs[n / 2 - 1] + secs[n / 2]) / 2) * 1e3;
}

// Runs the start and the middle case alternately, each timing itself (seconds), so that a
// machine whose load drifts weighs on both alike; reports their medians and the ratio.
template <typename Run>
void middle_beside_start(benchmark::State& state, Run run) {
    std::vector<double> start, middle;
    for (auto _ : state) {
        const double s = run(false), m = run(true);
        if (s < 0 || m < 0) {
            state.SkipWithError("no sound");
            return;
        }
        start.push_back(s);
        middle.push_back(m);
        state.SetIterationTime(m);
    }
    state.counters["start_ms"] = median_ms(start);
    state.counters["middle_ms"] = median_ms(middle);
    state.counters["ratio"] = median_ms(middle) / median_ms(start);
}

// ---- the decode worker's first block ----

void first_block(benchmark::State& state, fs::path path, double middle) {
    using namespace quarn_audio::engine;
    auto [req_tx, req_rx] = ring::make_ring<DecodeRequest>(16);
    auto [resp_tx, resp_rx] = ring::make_ring<DecodeResponse>(16);
    auto running = std::make_shared<std::atomic<bool>>(true);
    DecodeWorker worker(std::move(req_rx), std::move(resp_tx), running, system_clock());
    std::uint64_t id = 0;
    middle_beside_start(state, [&](bool at_middle) {
        const auto t0 = Clock::now();
        DecodeRequest req{path, at_middle ? middle : 0.0, kToEnd, ++id, kDeviceRate, 0, false};
        if (!req_tx.push(req)) std::abort();
        worker.pass();
        auto resp = resp_rx.pop();
        auto* block = resp ? std::get_if<messages::response::Block>(&*resp) : nullptr;
        if (!block || block->samples.empty()) return -1.0;
        return seconds_since(t0);
    });
}

// ---- the engine on the test host ----

struct Player {
    std::shared_ptr<output::TestHost> host = output::TestHost::create(
        {output::TestDeviceSpec{"Out", true, output::StreamConfig{2, kDeviceRate, output::SampleFormat::F32}}});
    std::unique_ptr<engine::Engine> engine = std::move(*engine::Engine::with_device(host, 12000, std::nullopt));

    // Pumps small device buffers until one holds sound; false after ten seconds.
    bool pump_until_sound() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline)
            for (float v : host->pump<float>(64))
                if (v != 0.0f) return true;
        return false;
    }
    // Pumps until the engine reports `want`.
    bool pump_until(const engine::EngineStatus& want) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            host->pump<float>(480);
            for (const auto& s : engine->drain_status())
                if (s == want) return true;
        }
        return false;
    }
};

void play_to_sound(benchmark::State& state, fs::path path, double middle) {
    Player p;
    middle_beside_start(state, [&](bool at_middle) {
        const auto t0 = Clock::now();
        p.engine->play_from(path, at_middle ? middle : 0.0, kToEnd);
        if (!p.pump_until_sound()) return -1.0;
        const double took = seconds_since(t0);
        p.engine->stop();
        return p.pump_until(messages::status::Stopped{}) ? took : -1.0;
    });
}

void resume(benchmark::State& state, fs::path path, double middle) {
    Player p;
    p.engine->play_from(path, middle, kToEnd);
    if (!p.pump_until_sound()) {
        state.SkipWithError("no sound");
        return;
    }
    std::vector<double> took;
    for (auto _ : state) {
        p.host->pump<float>(9600);  // 200 ms heard, then a pause
        p.engine->pause();
        if (!p.pump_until(messages::status::Paused{})) {
            state.SkipWithError("no pause");
            break;
        }
        const auto t0 = Clock::now();
        p.engine->resume();
        if (!p.pump_until_sound()) {
            state.SkipWithError("no sound after resume");
            break;
        }
        took.push_back(seconds_since(t0));
        state.SetIterationTime(took.back());
    }
    state.counters["median_ms"] = median_ms(took);
}

void register_all() {
    using benchmark::RegisterBenchmark;
    for (int seconds : kLengths)
        for (const auto& f : formats()) {
            const fs::path path = file_of(f, seconds);
            const double middle = seconds / 2.0;
            const std::string l = label(f, seconds);
            RegisterBenchmark(("FirstBlock/" + l).c_str(), first_block, path, middle)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
            RegisterBenchmark(("PlayToSound/" + l).c_str(), play_to_sound, path, middle)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
            RegisterBenchmark(("Resume/" + l).c_str(), resume, path, middle)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
        }
}

// Keeps each run's counters by benchmark name.
struct CountersReporter : benchmark::ConsoleReporter {
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto& c = counters[r.run_name.function_name];
            for (const auto& [k, v] : r.counters) c[k] = v.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double get(const std::string& name, const std::string& key) const {
        auto it = counters.find(name);
        if (it == counters.end() || !it->second.contains(key)) return 0;
        return it->second.at(key);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_files();
    register_all();
    CountersReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nmedians, middle beside start\n%-10s %30s %30s %10s\n", "file", "first block", "play to sound",
                "resume");
    for (int seconds : kLengths)
        for (const auto& f : formats()) {
            const std::string l = label(f, seconds);
            auto line = [&](const std::string& name) {
                return fmt::format("{:6.1f} / {:6.1f} ms = {:4.2f}x", reporter.get(name, "middle_ms"),
                                   reporter.get(name, "start_ms"), reporter.get(name, "ratio"));
            };
            std::printf("%-10s %30s %30s %7.1f ms\n", l.c_str(), line("FirstBlock/" + l).c_str(),
                        line("PlayToSound/" + l).c_str(), reporter.get("Resume/" + l, "median_ms"));
        }
    std::error_code ec;
    fs::remove_all(folder(), ec);
    benchmark::Shutdown();
    return 0;
}
