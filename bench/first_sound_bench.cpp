// Audition as a user hears it, through a sound server: how soon a play sounds, whether it
// sounds whole, and what the program costs while nothing plays.
//
// The benchmark starts a private PulseAudio with a null sink at 48 kHz (its own runtime
// folder; nothing of the machine's is touched) and records the sink's monitor with `parec`
// the whole time. Sound is a recorded sample louder than 0.01; a break is a run of silence of
// a millisecond or more inside a play's sound.
//
// - BM_Idle: the program (`--headless`), after one play, left idle for 10 s: its processor
//   time and its wake-ups (voluntary context switches) a second, in all and per thread
//   (printed at the end).
// - BM_FirstPlayAfterStart: the program started and sent a `play` of a 3 s tone at once: the
//   time from its start to the first sound, and how much of the tone was heard. (The first
//   stream a freshly started PulseAudio plays, aplay's too, sounds half a second late and
//   loses its head while the null sink leaves its idle block: BM_Idle's play takes that.)
// - BM_Aplay, BM_Corvane: time to first sound for `aplay -D default FILE` (its process start
//   included) and for a `play` sent to the audio thread "corvane-audio" of a bridge in this
//   process, its engine idle and its device open. The ratios printed at the end are the
//   program's medians over aplay's.
// - BM_Breaks: 30 plays of a 0.5 s 440 Hz tone at 1x, unlinked speed 2 and unlinked pitch 2,
//   quiet and beside three busy loops on the process's cores; the breaks they hold.
//
// A play's delay runs from just before the request to the first sample of sound in the
// recording. A recorded sample's time comes from the chunk that carried it: the earliest
// arrival, less the frames after it, over the chunks of the next 100 ms, so that a late read
// of the pipe does not count. Run by hand, pinned with the sound server and the recorder to
// cores of their own (`taskset -c 6,7`; the server, the recorder, the program and the busy
// loops inherit it). Needs pulseaudio, pulseaudio-utils (parec), alsa-utils (aplay),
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_audio.hpp"
#include "bench_support.hpp"
#include "corvane_desktop/audio_bridge.hpp"
#include "quarn_audio/output/host.hpp"
#include "quarn_core/sqlite_repository.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr unsigned kChannels = 2;
// A recorded sample louder than this is sound (the sounds play at 0.5).
constexpr float kSoundLevel = 0.01f;
// Silence this long inside a sound is a break; this long before it, the start of a new one.
constexpr std::uint64_t kBreakFrames = kRate / 1000;
constexpr std::uint64_t kOnsetFrames = kRate / 20;
// Plays per benchmark run; the median is what counts.
constexpr int kPlays = 15;
constexpr int kBreakPlays = 30;
constexpr int kStartPlays = 10;
constexpr int kBusyLoops = 3;

// ---- child processes ----

// Starts `args` with `env` (none: the benchmark's); its stdin comes from `stdin_fd` (else
// nowhere), its stdout goes to `stdout_fd` (else nowhere), stderr nowhere. Answers the process
// id, or -1.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1, int stdin_fd = -1,
            const std::vector<std::string>* env = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = env ? *env : std::vector<std::string>{};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env ? envp.data() : environ);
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

// Processes that only spin, on the cores this process may use, for as long as they live.
class BusyLoops {
public:
    explicit BusyLoops(int n) {
        for (int i = 0; i < n; ++i) pids_.push_back(spawn({"sh", "-c", "while :; do :; done"}));
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) {
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            wait_exit(pid);
        }
    }

private:
    std::vector<pid_t> pids_;
};

// ---- the sound server ----

// A PulseAudio of the benchmark's own: a null sink "s" at 48 kHz, the default, reached
// through a socket in a temporary folder without a cookie. The benchmark's environment
// points every client (ALSA's pulse plugin in this process and in the program, aplay, parec)
// at it.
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

// `parec` on the sink's monitor, read on a thread of its own: when each chunk arrived, where
// sound begins after silence, and the runs of sound between breaks.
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

    struct Sounded {
        std::uint64_t frames = 0;  // from the onset to the end of the last sound
        int breaks = 0;
        std::uint64_t longest_break = 0;  // frames
    };

    // Waits until `window` frames after the onset `from` were recorded, and answers the sound
    // in them.
    Sounded sound_from(std::uint64_t from, std::uint64_t window) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return frames_ >= from + window; });
        Sounded out;
        std::optional<std::uint64_t> end;
        for (const Run& r : runs_) {
            if (r.start < from || r.start >= from + window) continue;
            if (end) {
                ++out.breaks;
                out.longest_break = std::max(out.longest_break, r.start - *end);
            }
            end = r.end;
        }
        if (end) out.frames = *end - from;
        return out;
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
    struct Run {
        std::uint64_t start, end;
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
                if (!sound) continue;
                const std::uint64_t silence = index - last_sound_end_;
                if (silence >= kOnsetFrames || index == 0) onsets_.push_back({now, index});
                if (runs_.empty() || silence >= kBreakFrames) runs_.push_back({index, index + 1});
                else runs_.back().end = index + 1;
                last_sound_end_ = index + 1;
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
    std::vector<Run> runs_;
};

// ---- the sounds ----

// `secs` of a tone at 0.5 that is loud from its first frame (its phase starts at the peak),
// so that the first frame played is the first frame heard.
void write_tone_wav(const fs::path& path, double hz, double secs) {
    const auto frames = static_cast<std::size_t>(secs * kRate);
    std::ofstream out(path, std::ios::binary);
    out << corvane_bench::wav16_header(kRate, kChannels, frames);
    std::vector<std::int16_t> samples(frames * kChannels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(16384 * std::cos(2 * 3.14159265358979 * hz * i / kRate));
        for (unsigned c = 0; c < kChannels; ++c) samples[i * kChannels + c] = v;
    }
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

struct World {
    fs::path dir;
    std::unique_ptr<PrivatePulse> pulse;
    std::unique_ptr<Monitor> monitor;
    std::map<std::string, fs::path> sounds;  // "wav", "flac", "mp3" (4 s, 1 kHz), "a440" (0.5 s)
    std::optional<corvane_desktop::AudioBridge> bridge;
    fs::path home;  // the started program's, with volume "V" on home/mnt
    std::string error;
};

World* g_world = nullptr;

bool make_program_home(World& w) {
    w.home = w.dir / "home";
    const fs::path mount = w.home / "mnt";
    fs::create_directories(mount);
    write_tone_wav(mount / "tone3s.wav", 1000, 3.0);
    write_tone_wav(mount / "short.wav", 1000, 0.2);
    const fs::path data = w.home / ".local/share/Corvane";
    fs::create_directories(data);
    auto repo = quarn_core::SqliteRepository::open(data / "quarn.db");
    if (!repo || !(*repo)->upsert_volume(quarn_core::Volume{"V", "Lib", mount.string(), true, 1})) {
        w.error = "the program's catalogue could not be made";
        return false;
    }
    return true;
}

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
    write_tone_wav(w.sounds["wav"], 1000, 4.0);
    w.sounds["a440"] = w.dir / "a440.wav";
    write_tone_wav(w.sounds["a440"], 440, 0.5);
    for (const char* ext : {"flac", "mp3"}) {
        const fs::path out = w.dir / (std::string("tone.") + ext);
        if (run({"ffmpeg", "-loglevel", "error", "-y", "-i", w.sounds["wav"].string(), out.string()}))
            w.sounds[ext] = out;
    }
    return make_program_home(w);
}

// The bridge of this process, made at its first use (the program's benchmarks run before,
// with nothing else on the sink), and settled by a first play before anything is timed.
const corvane_desktop::AudioBridge* bridge() {
    World& w = *g_world;
    if (!w.bridge) {
        auto made = corvane_desktop::AudioBridge::spawn_with_host(quarn_audio::output::default_host(), std::nullopt);
        if (!made) return nullptr;
        w.bridge = std::move(*made);
        w.bridge->send(corvane_desktop::audio_cmd::Play{0.0, 0.2, w.sounds["wav"].string()});
        w.monitor->first_sound_after(Clock::now() - 1s, 3000ms);
    }
    return &*w.bridge;
}

// ---- the program ----

// The program in headless mode with its own HOME, its input on a pipe this process holds.
class Program {
public:
    Program() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            const auto name = v.substr(0, v.find('='));
            if (name == "HOME" || name == "XDG_DATA_HOME" || name == "XDG_STATE_HOME" || name == "XDG_CONFIG_HOME" ||
                name == "XDG_CACHE_HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
                name == "CORVANE_AUDIO_HOST")
                continue;
            env.emplace_back(v);
        }
        env.push_back("HOME=" + g_world->home.string());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = spawn({CORVANE_DESKTOP_EXE, "--headless"}, -1, fds[0], &env);
        ::close(fds[0]);
        in_ = fds[1];
    }
    ~Program() { end(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string& cmd, const std::string& args) {
        const std::string line = "{\"id\":" + std::to_string(++id_) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
        if (in_ >= 0) (void)!::write(in_, line.data(), line.size());
    }

    // Closing its input ends it.
    void end() {
        if (in_ >= 0) ::close(in_), in_ = -1;
        if (pid_ > 0) wait_exit(pid_), pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int id_ = 0;
};

std::string play_args(const std::string& rel_path, double secs) {
    return "{\"volumeUuid\":\"V\",\"relPath\":\"" + rel_path + "\",\"seekSecs\":0,\"windowSecs\":" +
           std::to_string(secs) + "}";
}

// What a thread of a process has used so far.
struct ThreadUse {
    std::string name;
    double cpu_secs = 0;
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<long, ThreadUse> thread_use(pid_t pid) {
    std::map<long, ThreadUse> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        ThreadUse use;
        use.name = read_text(entry.path() / "comm");
        if (!use.name.empty() && use.name.back() == '\n') use.name.pop_back();
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string s; fields >> s;) f.push_back(s);
        if (f.size() < 13) continue;
        use.cpu_secs = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
        std::istringstream status(read_text(entry.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) use.voluntary = std::stoull(line.substr(24));
            if (line.starts_with("nonvoluntary_ctxt_switches:")) use.involuntary = std::stoull(line.substr(27));
        }
        out[std::stol(entry.path().filename().string())] = use;
    }
    return out;
}

// The idle program's threads over the measured span, for the summary.
std::string g_idle_table;

// ---- the benchmarks ----

struct Delays {
    std::vector<double> ms;
    void report(benchmark::State& state) {
        if (ms.empty()) return;
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["min_ms"] = ms.front();
        state.counters["max_ms"] = ms.back();
    }
};

void BM_Idle(benchmark::State& state) {
    constexpr auto kSpan = 10s;
    for (auto _ : state) {
        Program program;
        if (!program.started()) {
            state.SkipWithError("the program did not start");
            return;
        }
        // One play first, so that the engine is the one a user left idle.
        program.send("play", play_args("short.wav", 0.2));
        std::this_thread::sleep_for(3s);
        const auto before = thread_use(program.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(kSpan);
        const auto after = thread_use(program.pid());
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = 0, wakeups = 0;
        int still = 0;
        std::ostringstream table;
        table << "idle program, per thread: tid name  cpu ms per 10 s  wake-ups/s (involuntary/s)\n";
        for (const auto& [tid, now] : after) {
            const auto was = before.find(tid);
            const ThreadUse start = was == before.end() ? ThreadUse{} : was->second;
            const double c = (now.cpu_secs - start.cpu_secs) * 10.0 / secs;
            const double w = static_cast<double>(now.voluntary - start.voluntary) / secs;
            const double iw = static_cast<double>(now.involuntary - start.involuntary) / secs;
            cpu += c;
            wakeups += w;
            if (c == 0 && now.voluntary == start.voluntary && now.involuntary == start.involuntary) {
                ++still;
                continue;
            }
            char line[160];
            std::snprintf(line, sizeof line, "  %7ld %-16s %7.0f %9.1f (%.1f)\n", tid, now.name.c_str(), c * 1000, w, iw);
            table << line;
        }
        table << "  and " << still << " threads that did not run\n";
        g_idle_table = table.str();
        state.SetIterationTime(secs);
        state.counters["cpu_s_per_10s"] = cpu;
        state.counters["wakeups_per_s"] = wakeups;
        program.end();
    }
}

void BM_FirstPlayAfterStart(benchmark::State& state) {
    Monitor& monitor = *g_world->monitor;
    Delays delays;
    double shortest = 1e9;
    int broken = 0;
    for (auto _ : state) {
        if (!monitor.wait_quiet(300ms)) {
            state.SkipWithError("the monitor is never quiet");
            return;
        }
        const auto t0 = Clock::now();
        Program program;
        program.send("play", play_args("tone3s.wav", 3.0));
        const auto heard = monitor.first_sound_after(t0, 5000ms);
        if (!heard) {
            state.SkipWithError("no sound was heard");
            return;
        }
        const auto sound = monitor.sound_from(heard->frame, 3 * kRate + kRate / 2);
        program.end();
        const double ms = std::chrono::duration<double, std::milli>(heard->at - t0).count();
        state.SetIterationTime(ms / 1000);
        delays.ms.push_back(ms);
        shortest = std::min(shortest, static_cast<double>(sound.frames) * 1000.0 / kRate);
        broken += sound.breaks;
    }
    delays.report(state);
    state.counters["shortest_heard_ms"] = shortest;
    state.counters["breaks"] = broken;
}

// Times one play: `start` asks for the sound, `finish` ends it once `window` frames of it
// were recorded. Answers what was heard of it, or none (the benchmark is then skipped).
template <typename Start, typename Finish>
std::optional<Monitor::Sounded> time_play(benchmark::State& state, Delays& delays, std::uint64_t window, Start start,
                                          Finish finish) {
    Monitor& monitor = *g_world->monitor;
    if (!monitor.wait_quiet(300ms)) {
        state.SkipWithError("the monitor is never quiet");
        return std::nullopt;
    }
    const auto t0 = Clock::now();
    start();
    const auto heard = monitor.first_sound_after(t0, 3000ms);
    std::optional<Monitor::Sounded> sound;
    if (heard) sound = monitor.sound_from(heard->frame, window);
    finish();
    if (!heard) {
        state.SkipWithError("no sound was heard");
        return std::nullopt;
    }
    const double ms = std::chrono::duration<double, std::milli>(heard->at - t0).count();
    state.SetIterationTime(ms / 1000);
    delays.ms.push_back(ms);
    return sound;
}

void BM_Aplay(benchmark::State& state) {
    const fs::path& wav = g_world->sounds.at("wav");
    Delays delays;
    int breaks = 0;
    for (auto _ : state) {
        pid_t pid = -1;
        const auto sound = time_play(
            state, delays, kRate / 2, [&] { pid = spawn({"aplay", "-q", "-D", "default", wav.string()}); },
            [&] {
                if (pid > 0) ::kill(pid, SIGTERM), wait_exit(pid);
            });
        if (!sound) break;
        breaks += sound->breaks;
    }
    delays.report(state);
    state.counters["breaks"] = breaks;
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

namespace cmd = corvane_desktop::audio_cmd;

void BM_Corvane(benchmark::State& state, std::string format) {
    const auto found = g_world->sounds.find(format);
    if (found == g_world->sounds.end()) {
        state.SkipWithError("ffmpeg did not make the file");
        return;
    }
    const auto* made = bridge();
    if (!made) {
        state.SkipWithError("the audio thread did not start");
        return;
    }
    const auto& bridge = *made;
    const corvane_desktop::EngineStatus stopped = quarn_audio::messages::status::Stopped{};
    Delays delays;
    int breaks = 0;
    for (auto _ : state) {
        const auto sound = time_play(
            state, delays, kRate / 2, [&] { bridge.send(cmd::Play{0.0, 4.0, found->second.string()}); },
            [&] {
                bridge.send(cmd::Stop{});
                wait_status(bridge, stopped);
            });
        if (!sound) break;
        breaks += sound->breaks;
    }
    delays.report(state);
    state.counters["breaks"] = breaks;
}

struct Setting {
    bool linked;
    float speed;
    float pitch;
};

// Plays the 0.5 s tone kBreakPlays times at `setting`, each to its end, and counts the breaks
// in them; with `busy`, beside busy loops on this process's cores.
void BM_Breaks(benchmark::State& state, Setting setting, bool busy) {
    const auto* made = bridge();
    if (!made) {
        state.SkipWithError("the audio thread did not start");
        return;
    }
    const auto& bridge = *made;
    const fs::path& tone = g_world->sounds.at("a440");
    const corvane_desktop::EngineStatus stopped = quarn_audio::messages::status::Stopped{};
    bridge.send(cmd::SetStretchMode{setting.linked});
    bridge.send(cmd::SetSpeed{setting.speed});
    bridge.send(cmd::SetPitch{setting.pitch});
    const auto frames = static_cast<std::uint64_t>(0.5 * kRate / setting.speed);
    std::optional<BusyLoops> loops;
    if (busy) loops.emplace(kBusyLoops);
    Delays delays;
    int breaks = 0, broken = 0, short_plays = 0;
    std::uint64_t longest = 0;
    for (auto _ : state) {
        const auto sound = time_play(
            state, delays, frames + kRate / 4, [&] { bridge.send(cmd::Play{0.0, 0.5, tone.string()}); },
            [&] { wait_status(bridge, stopped); });
        if (!sound) break;
        breaks += sound->breaks;
        broken += sound->breaks > 0 ? 1 : 0;
        longest = std::max(longest, sound->longest_break);
        // Cut short by more than the edges' ramps.
        if (sound->frames + kRate / 100 < frames) ++short_plays;
    }
    loops.reset();
    bridge.send(cmd::SetSpeed{1.0f});
    bridge.send(cmd::SetPitch{1.0f});
    bridge.send(cmd::SetStretchMode{true});
    delays.report(state);
    state.counters["breaks"] = breaks;
    state.counters["plays_broken"] = broken;
    state.counters["longest_break_ms"] = static_cast<double>(longest) * 1000.0 / kRate;
    state.counters["plays_short"] = short_plays;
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
    auto manual = [](benchmark::internal::Benchmark* b, int iterations) {
        b->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    manual(benchmark::RegisterBenchmark("BM_Idle", BM_Idle), 1);
    manual(benchmark::RegisterBenchmark("BM_FirstPlayAfterStart", BM_FirstPlayAfterStart), kStartPlays);
    const std::vector<std::string> formats{"wav", "flac", "mp3"};
    manual(benchmark::RegisterBenchmark("BM_Aplay/wav", BM_Aplay), kPlays);
    for (const auto& format : formats)
        manual(benchmark::RegisterBenchmark(("BM_Corvane/" + format).c_str(), BM_Corvane, format), kPlays);
    const std::vector<std::pair<std::string, Setting>> settings{
        {"1x", {true, 1.0f, 1.0f}}, {"unlinked_speed2", {false, 2.0f, 1.0f}}, {"unlinked_pitch2", {false, 1.0f, 2.0f}}};
    for (bool busy : {false, true})
        for (const auto& [name, setting] : settings)
            manual(benchmark::RegisterBenchmark(("BM_Breaks/" + name + (busy ? "/busy" : "/quiet")).c_str(), BM_Breaks,
                                                setting, busy),
                   kBreakPlays);

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto median = [&](const std::string& name, int iterations) {
        return reporter.median_of(name + "/iterations:" + std::to_string(iterations) + "/manual_time");
    };
    const double aplay = median("BM_Aplay/wav", kPlays);
    for (const auto& format : formats) {
        const double ours = median("BM_Corvane/" + format, kPlays);
        if (ours > 0 && aplay > 0)
            std::printf("play-to-sound, corvane %s / aplay wav: %.1f ms / %.1f ms = %.2fx\n", format.c_str(), ours,
                        aplay, ours / aplay);
    }
    if (const double first = median("BM_FirstPlayAfterStart", kStartPlays); first > 0 && aplay > 0)
        std::printf("start-and-play-to-sound, program / aplay wav: %.1f ms / %.1f ms = %.2fx\n", first, aplay,
                    first / aplay);
    if (!g_idle_table.empty()) std::printf("%s", g_idle_table.c_str());
    // The audio thread lets its engine go once it sees the bridge gone, within its 20 ms wait;
    // the sound server stays until then, so that the engine does not see it die.
    if (world.bridge) {
        world.bridge.reset();
        std::this_thread::sleep_for(500ms);
    }
    world.monitor.reset();
    world.pulse.reset();
    std::error_code ec;
    fs::remove_all(world.dir, ec);
    benchmark::Shutdown();
    return 0;
}
