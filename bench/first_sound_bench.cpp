// Time to first sound: from asking for a sound to hearing it, for `aplay -D default FILE` and
// for the program's own audition path (a `play` sent to the audio thread "corvane-audio",
// which plays through ALSA's "default" as the program does), on the same sound server.
//
// The benchmark starts a private PulseAudio with a null sink at 48 kHz (its own runtime
// folder; nothing of the machine's is touched) and records the sink's monitor with `parec`
// the whole time. A play's delay is the time from just before the request (aplay: before the
// process is started; the program: before `play` is sent, its engine idle and its device
// open) to the first sample of sound in the recording. A recorded sample's time comes from
// the chunk that carried it: the earliest arrival, less the frames after it, over the chunks
// of the next 100 ms, so that a late read of the pipe does not count.
//
// Each benchmark reports the median delay of its plays as its time ("median_ms") beside the
// fastest and slowest, and "gaps": the breaks of a millisecond or more (underruns) in the
// first half second of its plays, all together. The ratios printed at the end are the
// program's medians over aplay's median of the same sound as WAV (aplay plays nothing else).
// Run by hand, with the machine as quiet as it can be for the delays, and beside busy loops on
// every core for the gaps; --benchmark_repetitions repeats everything, and each play waits
// for a quiet monitor first. Needs pulseaudio, pulseaudio-utils (parec), alsa-utils (aplay),
// libasound2-plugins (ALSA's "pulse" device) and ffmpeg (the compressed files).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio.hpp"
#include "bench_support.hpp"
#include "corvane_desktop/audio_bridge.hpp"
#include "quarn_audio/output/host.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr unsigned kChannels = 2;
// A recorded sample louder than this is sound (the sound plays at 0.5).
constexpr float kSoundLevel = 0.01f;
// Plays per benchmark run; the median is what counts.
constexpr int kPlays = 15;

// ---- child processes ----

// Starts `argv` with the benchmark's environment; its stdout goes to `stdout_fd` (else
// nowhere), stdin and stderr nowhere. Answers the process id, or -1.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    return pid > 0 && wait_exit(pid) == 0;
}

// ---- the sound server ----

// A PulseAudio of the benchmark's own: a null sink "s" at 48 kHz, the default, reached
// through a socket in a temporary folder without a cookie. The benchmark's environment
// points every client (ALSA's pulse plugin in this process, aplay, parec) at it.
class PrivatePulse {
public:
    explicit PrivatePulse(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        const std::string socket = (dir / "runtime" / "native").string();
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", (dir / "runtime").c_str(), 1);
        ::setenv("PULSE_STATE_PATH", (dir / "state").c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                      "--use-pid-file=no", "--log-target=stderr",
                                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                      "--load=module-null-sink sink_name=s rate=48000 channels=2"};
        if (::geteuid() == 0) args.insert(args.begin() + 1, {"--system=no", "--disallow-exit"});
        pid_ = spawn(args);
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (run({"pactl", "set-default-sink", "s"})) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~PrivatePulse() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_exit(pid_);
        }
    }
    bool ready() const { return ready_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// ---- the recording ----

// `parec` on the sink's monitor, read on a thread of its own: when each chunk arrived, and
// where sound begins after silence.
class Monitor {
public:
    Monitor() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = spawn({"parec", "-d", "s.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                      "--latency-msec=2"},
                     fds[1]);
        ::close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read_all(); });
    }
    ~Monitor() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) wait_exit(pid_);
    }

    // Waits until the monitor has carried `quiet` of silence in a row (false after 10 s).
    bool wait_quiet(std::chrono::milliseconds quiet) {
        std::unique_lock lock(mu_);
        const auto want = static_cast<std::uint64_t>(quiet.count()) * kRate / 1000;
        return cv_.wait_for(lock, 10s, [&] { return frames_ - last_sound_end_ >= want && frames_ > want; });
    }

    struct Heard {
        Clock::time_point at;
        std::uint64_t frame;  // the onset's, in the recording
    };

    // The first onset of sound that arrives after `since` (none within `limit`).
    std::optional<Heard> first_sound_after(Clock::time_point since, std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        std::optional<std::size_t> found;
        auto arrived = [&] {
            for (std::size_t i = 0; i < onsets_.size(); ++i) {
                if (onsets_[i].arrived < since) continue;
                found = i;
                // The chunks of the next 100 ms tell when it sounded.
                return chunks_.back().arrived - onsets_[i].arrived >= 100ms;
            }
            return false;
        };
        if (!cv_.wait_for(lock, limit + 200ms, arrived) || !found) return std::nullopt;
        const Onset& onset = onsets_[*found];
        // Each chunk gives the time its last frame sounded at the latest; the earliest such time
        // over those chunks, carried back to the onset's frame, removes late reads.
        std::optional<Clock::duration> best;
        for (const Chunk& c : chunks_) {
            if (c.end_frame <= onset.frame || c.arrived - onset.arrived > 100ms) continue;
            const auto back = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(c.end_frame - onset.frame) / kRate));
            const Clock::duration at = (c.arrived - back).time_since_epoch();
            if (!best || at < *best) best = at;
        }
        if (!best) return std::nullopt;
        return Heard{Clock::time_point(*best), onset.frame};
    }

    // Waits until `frames` frames after `from` were recorded, and answers how many breaks in the
    // sound (a millisecond of silence or more: an underrun) they hold.
    int gaps_within(std::uint64_t from, std::uint64_t frames) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return frames_ >= from + frames; });
        return static_cast<int>(std::count_if(gaps_.begin(), gaps_.end(),
                                              [&](std::uint64_t g) { return g > from && g < from + frames; }));
    }

    bool recording() const { return fd_ >= 0 && pid_ > 0; }

private:
    struct Chunk {
        Clock::time_point arrived;
        std::uint64_t end_frame;
    };
    struct Onset {
        Clock::time_point arrived;
        std::uint64_t frame;
    };

    void read_all() {
        std::vector<char> buf(1 << 14);
        std::vector<char> partial;
        constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
        for (;;) {
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            const auto now = Clock::now();
            partial.insert(partial.end(), buf.begin(), buf.begin() + n);
            const std::size_t frames = partial.size() / kFrameBytes;
            std::lock_guard lock(mu_);
            for (std::size_t i = 0; i < frames; ++i) {
                float frame[kChannels];
                std::memcpy(frame, partial.data() + i * kFrameBytes, kFrameBytes);
                const bool sound = std::abs(frame[0]) > kSoundLevel || std::abs(frame[1]) > kSoundLevel;
                const std::uint64_t index = frames_ + i;
                if (sound) {
                    // Sound after at least 50 ms of silence is an onset; after 1 ms, a break.
                    const std::uint64_t silence = index - last_sound_end_;
                    if (silence >= kRate / 20 || index == 0) onsets_.push_back({now, index});
                    else if (silence >= kRate / 1000) gaps_.push_back(index);
                    last_sound_end_ = index + 1;
                }
            }
            frames_ += frames;
            partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(frames * kFrameBytes));
            chunks_.push_back({now, frames_});
            // Two minutes of chunks are more than any play needs.
            while (!chunks_.empty() && now - chunks_.front().arrived > 120s) chunks_.erase(chunks_.begin());
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t frames_ = 0;
    std::uint64_t last_sound_end_ = 0;
    std::vector<Chunk> chunks_;
    std::vector<Onset> onsets_;
    std::vector<std::uint64_t> gaps_;  // where sound came back after a break
};

// ---- the sounds ----

// Four seconds of a 1 kHz tone at 0.5 that is loud from its first frame (its phase starts at
// the peak), so that the first frame played is the first frame heard.
void write_tone_wav(const fs::path& path) {
    const std::size_t frames = 4 * kRate;
    std::ofstream out(path, std::ios::binary);
    out << corvane_bench::wav16_header(kRate, kChannels, frames);
    std::vector<std::int16_t> samples(frames * kChannels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(16384 * std::cos(2 * 3.14159265358979 * 1000 * i / kRate));
        for (unsigned c = 0; c < kChannels; ++c) samples[i * kChannels + c] = v;
    }
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

struct World {
    fs::path dir;
    std::unique_ptr<PrivatePulse> pulse;
    std::unique_ptr<Monitor> monitor;
    std::map<std::string, fs::path> sounds;  // by format: "wav", "flac", "mp3"
    std::optional<corvane_desktop::AudioBridge> bridge;
    std::string error;
};

World* g_world = nullptr;

bool make_world(World& w) {
    std::string tmpl = (fs::temp_directory_path() / "corvane-first-sound-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return false;
    w.dir = tmpl;
    w.pulse = std::make_unique<PrivatePulse>(w.dir / "pulse");
    if (!w.pulse->ready()) {
        w.error = "pulseaudio did not start (are pulseaudio and pulseaudio-utils installed?)";
        return false;
    }
    w.monitor = std::make_unique<Monitor>();
    if (!w.monitor->recording() || !w.monitor->wait_quiet(200ms)) {
        w.error = "parec does not record the monitor";
        return false;
    }
    w.sounds["wav"] = w.dir / "tone.wav";
    write_tone_wav(w.sounds["wav"]);
    for (const char* ext : {"flac", "mp3"}) {
        const fs::path out = w.dir / (std::string("tone.") + ext);
        if (run({"ffmpeg", "-loglevel", "error", "-y", "-i", w.sounds["wav"].string(), out.string()}))
            w.sounds[ext] = out;
    }
    auto bridge = corvane_desktop::AudioBridge::spawn_with_host(quarn_audio::output::default_host(), std::nullopt);
    if (!bridge) {
        w.error = bridge.error();
        return false;
    }
    w.bridge = std::move(*bridge);
    return true;
}

// ---- the benchmarks ----

struct Delays {
    std::vector<double> ms;
    int gaps = 0;  // over the first half second of every play
    void report(benchmark::State& state) {
        state.counters["gaps"] = gaps;
        if (ms.empty()) return;
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["min_ms"] = ms.front();
        state.counters["max_ms"] = ms.back();
    }
};

// Times one play and counts the breaks in its first half second: `start` asks for the sound;
// `finish` ends it then.
template <typename Start, typename Finish>
bool time_play(benchmark::State& state, Delays& delays, Start start, Finish finish) {
    Monitor& monitor = *g_world->monitor;
    if (!monitor.wait_quiet(300ms)) {
        state.SkipWithError("the monitor is never quiet");
        return false;
    }
    const auto t0 = Clock::now();
    start();
    const auto heard = monitor.first_sound_after(t0, 3000ms);
    if (heard) delays.gaps += monitor.gaps_within(heard->frame, kRate / 2);
    finish();
    if (!heard) {
        state.SkipWithError("no sound was heard");
        return false;
    }
    const double ms = std::chrono::duration<double, std::milli>(heard->at - t0).count();
    state.SetIterationTime(ms / 1000);
    delays.ms.push_back(ms);
    return true;
}

void BM_Aplay(benchmark::State& state) {
    const fs::path& wav = g_world->sounds.at("wav");
    Delays delays;
    for (auto _ : state) {
        pid_t pid = -1;
        if (!time_play(
                state, delays, [&] { pid = spawn({"aplay", "-q", "-D", "default", wav.string()}); },
                [&] {
                    if (pid > 0) ::kill(pid, SIGTERM), wait_exit(pid);
                }))
            break;
    }
    delays.report(state);
}

// Waits (at most 5 s) until the audio thread has published `want`.
bool wait_status(const corvane_desktop::AudioBridge& bridge, const corvane_desktop::EngineStatus& want) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        bool seen = false;
        bridge.statuses->with([&](std::vector<corvane_desktop::EngineStatus>& all) {
            seen = std::find(all.begin(), all.end(), want) != all.end();
            all.clear();
        });
        if (seen) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

void BM_Corvane(benchmark::State& state, std::string format) {
    const auto found = g_world->sounds.find(format);
    if (found == g_world->sounds.end()) {
        state.SkipWithError("ffmpeg did not make the file");
        return;
    }
    const auto& bridge = *g_world->bridge;
    namespace cmd = corvane_desktop::audio_cmd;
    const corvane_desktop::EngineStatus stopped = quarn_audio::messages::status::Stopped{};
    Delays delays;
    for (auto _ : state) {
        if (!time_play(
                state, delays, [&] { bridge.send(cmd::Play{0.0, 4.0, found->second.string()}); },
                [&] {
                    bridge.send(cmd::Stop{});
                    wait_status(bridge, stopped);
                }))
            break;
    }
    delays.report(state);
}

// The console table, keeping each run's median delay by benchmark name.
struct MedianReporter : benchmark::ConsoleReporter {
    std::map<std::string, std::vector<double>> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            if (auto it = r.counters.find("median_ms"); it != r.counters.end())
                medians[r.benchmark_name()].push_back(it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median over the repetitions of `name`'s medians; 0 when it did not run.
    double median_of(const std::string& name) const {
        auto it = medians.find(name);
        if (it == medians.end() || it->second.empty()) return 0;
        auto v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    World world;
    g_world = &world;
    if (!make_world(world)) {
        std::fprintf(stderr, "first_sound_bench: %s\n", world.error.c_str());
        return 1;
    }
    // The program's engine opens its device when the audio thread starts; a first play
    // settles everything before anything is timed.
    world.bridge->send(corvane_desktop::audio_cmd::Play{0.0, 0.2, world.sounds["wav"].string()});
    world.monitor->first_sound_after(Clock::now() - 1s, 3000ms);

    const std::vector<std::string> formats{"wav", "flac", "mp3"};
    auto setup = [](benchmark::internal::Benchmark* b) {
        b->Iterations(kPlays)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    setup(benchmark::RegisterBenchmark("BM_Aplay/wav", BM_Aplay));
    for (const auto& format : formats)
        setup(benchmark::RegisterBenchmark(("BM_Corvane/" + format).c_str(), BM_Corvane, format));

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double aplay = reporter.median_of("BM_Aplay/wav/iterations:" + std::to_string(kPlays) + "/manual_time");
    for (const auto& format : formats) {
        const double ours =
            reporter.median_of("BM_Corvane/" + format + "/iterations:" + std::to_string(kPlays) + "/manual_time");
        if (ours > 0 && aplay > 0)
            std::printf("play-to-sound, corvane %s / aplay wav: %.1f ms / %.1f ms = %.2fx\n", format.c_str(), ours,
                        aplay, ours / aplay);
    }
    world.bridge.reset();
    world.monitor.reset();
    world.pulse.reset();
    std::error_code ec;
    fs::remove_all(world.dir, ec);
    benchmark::Shutdown();
    return 0;
}
