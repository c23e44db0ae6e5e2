// Audition as a user hears it, through a sound server: how soon a play sounds, whether it
// sounds whole, what the program costs while nothing plays, how it meets a sound server that
// restarts, and what the server sees of it while it is idle.
//
// Every benchmark runs on two sound servers in turn, each private to the run (its own runtime
// folder under a temporary one; nothing of the machine's is touched), with a null sink "s" at
// 48 kHz as the default, whose monitor is recorded the whole time:
// - pulse: PulseAudio, recorded with `parec`; clients reach it through ALSA's pulse plugin.
// - pipewire: PipeWire with WirePlumber (on a D-Bus session bus of its own), recorded with
//   `pw-cat`. Clients reach it through PipeWire's ALSA plugin, which is not installed: it is
//   taken from the pipewire-alsa package (`apt-get download`, `dpkg -x`) into the temporary
//   folder and named in the `.asoundrc` of the HOME this process, aplay and the program use.
// Sound is a recorded sample louder than 0.01; a break is a run of silence of a millisecond or
// more inside a play's sound.
//
// - BM_Idle/<server>: the program (`--headless`), after one play, left idle for 10 s: its
//   processor time and its wake-ups (voluntary context switches) a second, in all and per
//   thread (printed at the end).
// - BM_FirstPlayAfterStart/<server>: the program started and sent a `play` of a 3 s tone at
//   once: the time from its start to the first sound, and how much of the tone was heard. (The
//   first stream a freshly started PulseAudio plays, aplay's too, sounds half a second late and
//   loses its head while the null sink leaves its idle block: BM_Idle's play takes that.)
// - BM_Aplay/<server>/wav, BM_Corvane/<server>/<format>: time to first sound for `aplay -D
//   default FILE` (its process start included) and for a `play` sent to the audio thread
//   "corvane-audio" of a bridge in this process, its engine idle and its device open. The
//   ratios printed at the end are the program's medians over aplay's.
// - BM_Breaks/<server>/<setting>/<quiet|busy>/<rt_granted|rt_refused>: the program plays a
//   0.5 s 440 Hz tone 30 times at 1x, unlinked speed 2 and unlinked pitch 2, quiet and beside
//   three busy loops on the process's cores; the breaks they hold. This process runs as root,
//   so real-time priority is granted; to refuse it, as a desktop user is refused, the program
//   starts without CAP_SYS_NICE (dropped from its bounding set too) and with RLIMIT_RTPRIO 0.
//   After a first play the program's threads are checked (granted: which run SCHED_FIFO and
//   at what priority, printed at the end; refused: none does, and the program warned).
// - BM_AfterIdle/<server>: the program left idle for 22 s after a play, with the recorder
//   stopped so that only the program's stream holds the sink (PulseAudio gets
//   module-suspend-on-idle; WirePlumber suspends idle nodes by itself): the server's view of
//   the program's stream and of the sink 3, 12 and 17 s after the play, the program's
//   processor time and wake-ups over the last 5 s, when the sink should be suspended; then,
//   the recorder back, the time to first sound of its next play and of aplay's (turn about),
//   and their ratio.
// - BM_Restart/<server>/<corvane|aplay>: after one play heard, the server is killed (SIGKILL)
//   and started again 1.1 s (PulseAudio) or 2 s (PipeWire) later; from the kill on, a play
//   (a `play` to a program started for the round, or a new aplay) every 0.5 s. Printed: the
//   statuses the program reported after the plays sent with the kill, while the server was
//   down, while it started and once it answered, each with its count, when its first report
//   came, and the time from the server answering again (PulseAudio: `pactl` sets the default
//   sink; PipeWire: `wpctl` sees "s" as the default) to the first sound heard, which aplay
//   started at the same moments gives as a baseline: a freshly started sound server delays or
//   loses the first sound of any stream.
//
// A play's delay runs from just before the request to the first sample of sound in the
// recording. A recorded sample's time comes from the chunks that carried it and the next
// 100 ms: a null sink hands its monitor each block as it begins to play it, so a chunk's first
// frame sounded by the chunk's arrival at the latest; the earliest such time, carried to the
// sample, is taken, so that a late read of the pipe does not count. PipeWire's recorder asks
// for the program's own period (20 ms), since the graph runs at the shortest latency any of
// its streams asks for and a few milliseconds break every stream on a busy machine.
//
// CORVANE_PROGRAM names another build of the program to start (an older one, say); the bridge
// in this process is always this build's. Run by hand, pinned with the sound servers and the
// recorders to cores of their own (`taskset -c 6,7`; the servers, the recorders, the program
// and the busy loops inherit it). Needs pulseaudio, pulseaudio-utils (parec, pactl),
// alsa-utils (aplay), libasound2-plugins (ALSA's "pulse" device) and ffmpeg (the compressed
// files); for PipeWire also pipewire, pipewire-bin (pw-cat, pw-dump), wireplumber (wpctl),
// dbus-daemon and an apt-get that reaches the archive. A server whose programs are missing
// has its benchmarks skipped, saying why.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_audio.hpp"
#include "bench_support.hpp"
#include "corvane_desktop/audio_bridge.hpp"
#include "first_sound_processes.hpp"
#include "first_sound_recorder.hpp"
#include "first_sound_servers.hpp"
#include "quarn_audio/output/host.hpp"
#include "quarn_audio/playback_texts.hpp"
#include "quarn_core/sqlite_repository.hpp"

extern char** environ;

namespace {

using namespace corvane_bench::first_sound;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Plays per benchmark run; the median is what counts.
constexpr int kPlays = 15;
constexpr int kBreakPlays = 30;
constexpr int kStartPlays = 10;
constexpr int kBusyLoops = 3;
// Idle spans and restarts per server: each takes many seconds.
constexpr int kIdleSpans = 5;
constexpr int kRestarts = 5;
// When the server's view is taken after the last play: still playing silence, the program's
// stream stopped (10 s), the sink suspended (5 s later); then the idle program is measured.
constexpr std::chrono::seconds kViewsAt[] = {3s, 12s, 17s};
constexpr auto kIdleSpan = 22s;
constexpr auto kRestartPlayEvery = 500ms;

const std::vector<std::string> kServers{"pulse", "pipewire"};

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

// ---- the world: sounds, the program's HOME, the sound server in use ----

struct World {
    fs::path dir;
    std::map<std::string, fs::path> sounds;  // "wav", "flac", "mp3" (4 s, 1 kHz), "a440" (0.5 s), "short" (0.2 s)
    // The started program's and this process's HOME, with volume "V" on home/mnt; its
    // `.asoundrc` points ALSA's "default" at PipeWire while PipeWire is the server.
    fs::path home;
    std::string program;  // the program to start
    std::string server_name;
    std::unique_ptr<SoundServer> server;
    std::unique_ptr<Monitor> monitor;
    std::optional<corvane_desktop::AudioBridge> bridge;
    std::map<std::string, std::string> unavailable;  // server → why its benchmarks are skipped
    std::optional<std::string> pipewire_rc;
    std::string error;
};

World* g_world = nullptr;

bool make_program_home(World& w) {
    w.home = w.dir / "home";
    const fs::path mount = w.home / "mnt";
    fs::create_directories(mount);
    write_tone_wav(mount / "tone3s.wav", 1000, 3.0);
    write_tone_wav(mount / "short.wav", 1000, 0.2);
    write_tone_wav(mount / "a440.wav", 440, 0.5);
    w.sounds["short"] = mount / "short.wav";
    const fs::path data = w.home / ".local/share/Corvane";
    fs::create_directories(data);
    auto repo = quarn_core::SqliteRepository::open(data / "quarn.db");
    if (!repo || !(*repo)->upsert_volume(quarn_core::Volume{"V", "Lib", mount.string(), true, 1})) {
        w.error = "the program's catalogue could not be made";
        return false;
    }
    ::setenv("HOME", w.home.c_str(), 1);
    return true;
}

bool make_world(World& w) {
    std::string tmpl = (fs::temp_directory_path() / "corvane-first-sound-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        w.error = "no temporary folder";
        return false;
    }
    w.dir = tmpl;
    const char* program = std::getenv("CORVANE_PROGRAM");
    w.program = program && *program ? program : CORVANE_DESKTOP_EXE;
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

// The audio thread lets its engine go once it sees the bridge gone, within its 20 ms wait; the
// sound server stays until then, so that the engine does not see it die.
void end_bridge(World& w) {
    if (!w.bridge) return;
    w.bridge.reset();
    std::this_thread::sleep_for(500ms);
}

void end_server(World& w) {
    end_bridge(w);
    w.monitor.reset();
    w.server.reset();
    w.server_name.clear();
}

// Starts recording the sink's monitor; with `settle`, waits until it records.
bool start_recorder(World& w, bool settle = true) {
    w.monitor = std::make_unique<Monitor>(w.server->recorder());
    return w.monitor->recording() && (!settle || w.monitor->wait_quiet(200ms));
}

// Starts `name` and its recorder; answers why not, or nothing.
std::string bring_up(World& w, const std::string& name) {
    for (const auto& [program, package] : needed(name))
        if (!installed(program)) return program + " is not installed (package " + package + ")";
    std::error_code ec;
    fs::remove(w.home / ".asoundrc", ec);
    if (name == "pipewire") {
        std::string why;
        if (!w.pipewire_rc) w.pipewire_rc = pipewire_asoundrc(w.dir / "pipewire-alsa", why);
        if (!w.pipewire_rc) return why;
        std::ofstream(w.home / ".asoundrc") << *w.pipewire_rc;
        auto server = std::make_unique<PrivatePipeWire>(w.dir / "pipewire");
        if (!server->has_bus()) return "dbus-daemon did not start a session bus";
        w.server = std::move(server);
    } else {
        w.server = std::make_unique<PrivatePulse>(w.dir / "pulse");
    }
    w.server_name = name;
    if (!w.server->start()) return "the server did not start";
    if (!start_recorder(w)) return "the recorder does not record the sink's monitor";
    return {};
}

// Makes `name` the sound server every client reaches, running and recorded; false, with the
// benchmark skipped, when it cannot run here.
bool use_server(benchmark::State& state, const std::string& name) {
    World& w = *g_world;
    if (w.server_name == name && w.server && w.monitor) return true;
    if (auto it = w.unavailable.find(name); it != w.unavailable.end()) {
        state.SkipWithError(it->second.c_str());
        return false;
    }
    end_server(w);
    if (const std::string why = bring_up(w, name); !why.empty()) {
        w.unavailable[name] = name + " skipped: " + why;
        std::fprintf(stderr, "first_sound_bench: %s\n", w.unavailable[name].c_str());
        end_server(w);
        state.SkipWithError(w.unavailable[name].c_str());
        return false;
    }
    return true;
}

// The bridge of this process, made at its first use on the server (the program's benchmarks
// run before, with nothing else on the sink), and settled by a first play before anything is
// timed.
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

// The program in headless mode with its own HOME, its input on a pipe this process holds and
// its answers read on a thread of their own.
class Program {
public:
    explicit Program(bool realtime_refused = false) {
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
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]), ::close(in[1]);
            return;
        }
        const std::vector<std::string> args{g_world->program, "--headless"};
        pid_ = realtime_refused ? spawn_without_realtime(args, out[1], in[0], env) : spawn(args, out[1], in[0], &env);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        reader_ = std::thread([this] { read_all(); });
    }
    ~Program() { end(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends a command without waiting for its answer; answers its id.
    int send(const std::string& cmd, const std::string& args) {
        const int id = ++id_;
        const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
        if (in_ >= 0) (void)!::write(in_, line.data(), line.size());
        return id;
    }

    // Sends a command and waits (2 s at most) for its answer.
    std::optional<Json> call(const std::string& cmd, const std::string& args) {
        const int id = send(cmd, args);
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 2s, [&] { return answers_.contains(id); })) return std::nullopt;
        Json answer = std::move(answers_[id]);
        answers_.clear();
        return answer;
    }

    // The statuses published since the last poll, each as its JSON text.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        const auto answer = call("poll_audio_status", "{}");
        if (answer && answer->contains("ok") && (*answer)["ok"].is_array())
            for (const auto& s : (*answer)["ok"]) out.push_back(s.dump());
        return out;
    }

    // Polls until a play ended (5 s at most); answers every status seen meanwhile.
    std::vector<std::string> wait_stopped() {
        std::vector<std::string> seen;
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            for (auto& s : statuses()) seen.push_back(std::move(s));
            if (std::find(seen.begin(), seen.end(), "\"Stopped\"") != seen.end()) break;
            std::this_thread::sleep_for(50ms);
        }
        return seen;
    }

    // Closing its input ends it.
    void end() {
        if (in_ >= 0) ::close(in_), in_ = -1;
        if (pid_ > 0) wait_exit(pid_), pid_ = -1;
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) ::close(out_), out_ = -1;
    }

private:
    void read_all() {
        std::string pending;
        for (char buf[4096];;) {
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                Json line = Json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                if (!line.is_object() || !line.contains("id") || !line["id"].is_number_integer()) continue;
                const int id = line["id"].get<int>();
                std::lock_guard lock(mu_);
                answers_[id] = std::move(line);
                cv_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int id_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Json> answers_;
};

std::string play_args(const std::string& rel_path, double secs) {
    return "{\"volumeUuid\":\"V\",\"relPath\":\"" + rel_path + "\",\"seekSecs\":0,\"windowSecs\":" +
           std::to_string(secs) + "}";
}

// ---- the program's threads ----

// What a thread of a process has used so far, and how it is scheduled.
struct ThreadUse {
    std::string name;
    double cpu_secs = 0;
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
    int policy = SCHED_OTHER;
    int rt_priority = 0;
};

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
        // Fields from the third (state) on: utime is the 14th, rt_priority the 40th, policy the 41st.
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string s; fields >> s;) f.push_back(s);
        if (f.size() < 39) continue;
        use.cpu_secs = (std::stod(f[11]) + std::stod(f[12])) / tick;
        use.rt_priority = std::stoi(f[37]);
        use.policy = std::stoi(f[38]);
        std::istringstream status(read_text(entry.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) use.voluntary = std::stoull(line.substr(24));
            if (line.starts_with("nonvoluntary_ctxt_switches:")) use.involuntary = std::stoull(line.substr(27));
        }
        out[std::stol(entry.path().filename().string())] = use;
    }
    return out;
}

// The threads at real-time priority, as "name FIFO 4, ...".
std::string realtime_threads(const std::map<long, ThreadUse>& threads) {
    std::string out;
    for (const auto& [tid, t] : threads) {
        if (t.policy != SCHED_FIFO && t.policy != SCHED_RR) continue;
        if (!out.empty()) out += ", ";
        out += t.name + (t.policy == SCHED_FIFO ? " FIFO " : " RR ") + std::to_string(t.rt_priority);
    }
    return out.empty() ? "no thread at real-time priority" : out;
}

// A process's use between two looks `secs` apart.
struct IdleUse {
    double cpu_s_per_10s = 0;
    double wakeups_per_s = 0;
    std::string table;  // per thread
};

IdleUse idle_use(const std::map<long, ThreadUse>& before, const std::map<long, ThreadUse>& after, double secs) {
    IdleUse out;
    int still = 0;
    std::ostringstream table;
    table << "  tid     name             cpu ms per 10 s  wake-ups/s (involuntary/s)\n";
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        const ThreadUse start = was == before.end() ? ThreadUse{} : was->second;
        const double c = (now.cpu_secs - start.cpu_secs) * 10.0 / secs;
        const double w = static_cast<double>(now.voluntary - start.voluntary) / secs;
        const double iw = static_cast<double>(now.involuntary - start.involuntary) / secs;
        out.cpu_s_per_10s += c;
        out.wakeups_per_s += w;
        if (c == 0 && now.voluntary == start.voluntary && now.involuntary == start.involuntary) {
            ++still;
            continue;
        }
        char line[160];
        std::snprintf(line, sizeof line, "  %7ld %-16s %7.0f %9.1f (%.1f)\n", tid, now.name.c_str(), c * 1000, w, iw);
        table << line;
    }
    table << "  and " << still << " threads that did not run\n";
    out.table = table.str();
    return out;
}

// ---- what the summary prints, by server ----

// When a play of a restart round was sent: with the kill (the program may still take its
// stream for a working one), while the server was down (to 100 ms before it is started again),
// while it started (it may already serve the play), or once it answered.
enum class Phase { kill, down, starting, back };
constexpr const char* kPhaseNames[] = {"with the kill", "while down", "while it started", "once it answered"};

struct RestartNotes {
    int plays[4] = {};
    // The statuses that followed the plays of each phase, counted (those of the kill go with
    // the play sent with it).
    std::map<std::string, int> statuses[4];
    std::vector<double> first_report_ms;  // kill to the program's first status
    std::vector<std::string> first_reports;
    std::vector<double> down_ms;           // kill to answering again
    std::vector<double> recorder_ms;       // answering to the recorder's first chunk
    std::vector<double> back_to_sound_ms;  // answering to the first sound
    std::vector<double> heard_play_ms;     // the last play sent before that sound, to it
    int unheard = 0;
};

struct Notes {
    std::string idle_table;
    std::map<std::string, std::string> realtime;  // "granted" / "refused" → what the threads showed
    std::vector<std::string> idle_views;
    std::string idle_late_table;
    std::map<std::string, RestartNotes> restarts;  // "corvane" / "aplay"
};

std::map<std::string, Notes> g_notes;

// ---- the benchmarks ----

struct Delays {
    std::vector<double> ms;
    double median() const {
        if (ms.empty()) return 0;
        auto v = ms;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    void report(benchmark::State& state, const std::string& prefix = "") const {
        if (ms.empty()) return;
        state.counters[prefix + "median_ms"] = median();
        state.counters[prefix + "min_ms"] = *std::min_element(ms.begin(), ms.end());
        state.counters[prefix + "max_ms"] = *std::max_element(ms.begin(), ms.end());
    }
};

void BM_Idle(benchmark::State& state, std::string server) {
    if (!use_server(state, server)) return;
    end_bridge(*g_world);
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
        const IdleUse use = idle_use(before, after, secs);
        g_notes[server].idle_table = use.table;
        state.SetIterationTime(secs);
        state.counters["cpu_s_per_10s"] = use.cpu_s_per_10s;
        state.counters["wakeups_per_s"] = use.wakeups_per_s;
        program.end();
    }
}

void BM_FirstPlayAfterStart(benchmark::State& state, std::string server) {
    if (!use_server(state, server)) return;
    end_bridge(*g_world);
    Delays delays;
    double shortest = 1e9;
    int broken = 0;
    for (auto _ : state) {
        Monitor& monitor = *g_world->monitor;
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

// Times `aplay -D default FILE` (its start included) until `window` frames were heard.
std::optional<Monitor::Sounded> time_aplay(benchmark::State& state, Delays& delays, const fs::path& file,
                                           std::uint64_t window) {
    pid_t pid = -1;
    return time_play(
        state, delays, window, [&] { pid = spawn({"aplay", "-q", "-D", "default", file.string()}); },
        [&] { end_process(pid, SIGTERM); });
}

void BM_Aplay(benchmark::State& state, std::string server) {
    if (!use_server(state, server)) return;
    Delays delays;
    int breaks = 0;
    for (auto _ : state) {
        const auto sound = time_aplay(state, delays, g_world->sounds.at("wav"), kRate / 2);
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

void BM_Corvane(benchmark::State& state, std::string server, std::string format) {
    if (!use_server(state, server)) return;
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

int count_errors(const std::vector<std::string>& statuses) {
    return static_cast<int>(std::count_if(statuses.begin(), statuses.end(),
                                          [](const std::string& s) { return s.starts_with("{\"Error\""); }));
}

// The program plays the 0.5 s tone kBreakPlays times at `setting`, each to its end, and the
// breaks in them are counted; with `busy`, beside busy loops on this process's cores; with
// `refused`, the program may not take real-time priority.
void BM_Breaks(benchmark::State& state, std::string server, Setting setting, bool busy, bool refused) {
    if (!use_server(state, server)) return;
    World& w = *g_world;
    end_bridge(w);
    Program program(refused);
    if (!program.started()) {
        state.SkipWithError("the program did not start");
        return;
    }
    program.send("set_linked", setting.linked ? R"({"linked":true})" : R"({"linked":false})");
    program.send("set_speed", "{\"speed\":" + std::to_string(setting.speed) + "}");
    program.send("set_pitch", "{\"pitch\":" + std::to_string(setting.pitch) + "}");
    // A first play, untimed: the engine is up and its threads asked for real-time priority.
    if (!w.monitor->wait_quiet(300ms)) {
        state.SkipWithError("the monitor is never quiet");
        return;
    }
    const auto t0 = Clock::now();
    program.send("play", play_args("a440.wav", 0.5));
    const bool heard = w.monitor->first_sound_after(t0, 3000ms).has_value();
    const auto first = program.wait_stopped();
    if (!heard) {
        state.SkipWithError("no sound was heard");
        return;
    }
    const auto threads = thread_use(program.pid());
    const std::string realtime = realtime_threads(threads);
    const std::string warning(quarn_audio::texts::REALTIME_PROMOTION_FAILED);
    const bool warned = std::find(first.begin(), first.end(), Json{{"Warning", warning}}.dump()) != first.end();
    const bool any_realtime = std::any_of(threads.begin(), threads.end(), [](const auto& t) {
        return t.second.policy == SCHED_FIFO || t.second.policy == SCHED_RR;
    });
    if (refused && any_realtime) {
        state.SkipWithError(("real-time priority was not refused: " + realtime).c_str());
        return;
    }
    g_notes[server].realtime.try_emplace(refused ? "refused" : "granted",
                                         realtime + (warned ? "; the program warned: " + warning : "; no warning"));
    const auto frames = static_cast<std::uint64_t>(0.5 * kRate / setting.speed);
    std::optional<BusyLoops> loops;
    if (busy) loops.emplace(kBusyLoops);
    Delays delays;
    int breaks = 0, broken = 0, short_plays = 0, errors = 0;
    std::uint64_t longest = 0, shortest = frames;
    for (auto _ : state) {
        const auto sound = time_play(
            state, delays, frames + kRate / 4, [&] { program.send("play", play_args("a440.wav", 0.5)); },
            [&] { errors += count_errors(program.wait_stopped()); });
        if (!sound) break;
        breaks += sound->breaks;
        broken += sound->breaks > 0 ? 1 : 0;
        longest = std::max(longest, sound->longest_break);
        // Cut short by more than the edges' ramps.
        if (sound->frames + kRate / 100 < frames) ++short_plays;
        shortest = std::min(shortest, sound->frames);
    }
    loops.reset();
    program.end();
    delays.report(state);
    state.counters["breaks"] = breaks;
    state.counters["plays_broken"] = broken;
    state.counters["longest_break_ms"] = static_cast<double>(longest) * 1000.0 / kRate;
    state.counters["plays_short"] = short_plays;
    state.counters["shortest_heard_ms"] = static_cast<double>(shortest) * 1000.0 / kRate;
    state.counters["errors"] = errors;
}

// The program idles kIdleSpan after each play, with the recorder stopped so that the server
// may suspend the sink; then its next play and aplay's are timed, turn about.
void BM_AfterIdle(benchmark::State& state, std::string server) {
    if (!use_server(state, server)) return;
    World& w = *g_world;
    end_bridge(w);
    Program program;
    if (!program.started()) {
        state.SkipWithError("the program did not start");
        return;
    }
    auto last_play = Clock::now();
    program.send("play", play_args("short.wav", 0.2));
    if (!w.monitor->first_sound_after(last_play, 3000ms)) {
        state.SkipWithError("no sound was heard");
        return;
    }
    Notes& notes = g_notes[server];
    w.server->let_sink_suspend();
    Delays ours, aplay;
    std::vector<double> cpu, wakeups;
    int round = 0;
    for (auto _ : state) {
        w.monitor.reset();
        std::string views;
        for (const auto at : kViewsAt) {
            std::this_thread::sleep_until(last_play + at);
            views += (views.empty() ? "" : " | ") + std::to_string(at.count()) + " s: " + w.server->view(program.pid());
        }
        notes.idle_views.push_back(views);
        const auto before = thread_use(program.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_until(last_play + kIdleSpan);
        const IdleUse use =
            idle_use(before, thread_use(program.pid()), std::chrono::duration<double>(Clock::now() - t0).count());
        cpu.push_back(use.cpu_s_per_10s);
        wakeups.push_back(use.wakeups_per_s);
        if (notes.idle_late_table.empty()) notes.idle_late_table = use.table;
        if (!start_recorder(w)) {
            state.SkipWithError("the recorder did not start again");
            break;
        }
        const auto play_ours = [&] {
            return time_play(
                       state, ours, kRate / 10,
                       [&] {
                           last_play = Clock::now();
                           program.send("play", play_args("short.wav", 0.2));
                       },
                       [&] { program.wait_stopped(); })
                .has_value();
        };
        const auto play_aplay = [&] { return time_aplay(state, aplay, w.sounds.at("short"), kRate / 10).has_value(); };
        const bool ok = round++ % 2 == 0 ? play_ours() && play_aplay() : play_aplay() && play_ours();
        if (!ok) break;
        state.SetIterationTime(ours.ms.back() / 1000);
    }
    w.server->keep_sink_awake();
    program.end();
    ours.report(state);
    aplay.report(state, "aplay_");
    if (ours.median() > 0 && aplay.median() > 0) state.counters["ratio"] = ours.median() / aplay.median();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["idle_cpu_s_per_10s"] = median(cpu);
    state.counters["idle_wakeups_per_s"] = median(wakeups);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The server is killed after a play was heard and started again after its restart delay; from
// the kill on, a play every kRestartPlayEvery, sent to the program (`aplay` false) or started
// as aplay, until a sound is heard after the server answers again.
void BM_Restart(benchmark::State& state, std::string server, bool aplay) {
    if (!use_server(state, server)) return;
    World& w = *g_world;
    end_bridge(w);
    RestartNotes& notes = g_notes[server].restarts[aplay ? "aplay" : "corvane"];
    const fs::path& file = w.sounds.at("short");
    for (auto _ : state) {
        if (!w.monitor && !start_recorder(w)) {
            state.SkipWithError("the recorder did not start");
            return;
        }
        std::optional<Program> program;
        std::vector<pid_t> aplays;
        auto play = [&] {
            if (program) program->send("play", play_args("short.wav", 0.2));
            else aplays.push_back(spawn({"aplay", "-q", "-D", "default", file.string()}));
        };
        if (!aplay) program.emplace();
        // One play heard first, so that the restart cuts a stream that played.
        if (!w.monitor->wait_quiet(300ms)) {
            state.SkipWithError("the monitor is never quiet");
            return;
        }
        const auto first = Clock::now();
        play();
        if (!w.monitor->first_sound_after(first, 5000ms)) {
            state.SkipWithError("no sound was heard before the restart");
            return;
        }
        if (program) program->wait_stopped();
        end_processes(aplays, SIGTERM);

        const auto killed = Clock::now();
        w.server->crash();
        w.monitor.reset();
        const auto restart_at = killed + w.server->restart_delay();
        std::optional<Clock::time_point> launched, back;
        std::vector<Clock::time_point> sent;
        std::optional<Clock::time_point> first_report;
        std::string first_report_text;
        Phase phase = Phase::kill;
        auto next_play = killed;
        const auto give_up = killed + 20s;
        while (Clock::now() < give_up) {
            const auto now = Clock::now();
            if (now >= next_play) {
                play();
                sent.push_back(now);
                phase = back                       ? Phase::back
                        : sent.size() == 1         ? Phase::kill
                        : now + 100ms < restart_at ? Phase::down
                                                   : Phase::starting;
                ++notes.plays[static_cast<int>(phase)];
                next_play += kRestartPlayEvery;
            }
            if (!launched && now >= restart_at) {
                w.server->launch();
                launched = Clock::now();
            }
            if (launched && !back && w.server->answering()) {
                back = Clock::now();
                start_recorder(w, false);
            }
            if (program) {
                for (const auto& s : program->statuses()) {
                    if (!first_report) first_report = Clock::now(), first_report_text = s;
                    ++notes.statuses[static_cast<int>(phase)][s];
                }
            }
            if (back && w.monitor && w.monitor->heard_since(*back)) break;
            std::this_thread::sleep_for(20ms);
        }
        std::optional<Monitor::Heard> heard;
        if (back && w.monitor) heard = w.monitor->first_sound_after(*back, 1000ms);
        if (program)
            for (const auto& s : program->statuses()) ++notes.statuses[static_cast<int>(phase)][s];
        end_processes(aplays, SIGTERM);
        program.reset();
        if (!back) {
            state.SkipWithError("the server did not come back");
            w.unavailable[server] = server + " skipped: it did not come back after a restart";
            end_server(w);
            return;
        }
        notes.down_ms.push_back(ms_between(killed, *back));
        if (first_report) {
            notes.first_report_ms.push_back(ms_between(killed, *first_report));
            notes.first_reports.push_back(first_report_text);
        }
        if (const auto chunk = w.monitor->first_chunk()) notes.recorder_ms.push_back(ms_between(*back, *chunk));
        if (!heard) {
            ++notes.unheard;
            state.SetIterationTime(20);
            continue;
        }
        const double ms = ms_between(*back, heard->at);
        notes.back_to_sound_ms.push_back(ms);
        // The last play started before the sound began is the one heard.
        const auto before = std::find_if(sent.rbegin(), sent.rend(), [&](auto at) { return at <= heard->at; });
        if (before != sent.rend()) notes.heard_play_ms.push_back(ms_between(*before, heard->at));
        state.SetIterationTime(ms / 1000);
    }
    Delays back_to_sound{notes.back_to_sound_ms};
    back_to_sound.report(state);
    state.counters["unheard"] = notes.unheard;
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

std::string median_max(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char out[64];
    std::snprintf(out, sizeof out, "%.0f / %.0f ms", v[v.size() / 2], v.back());
    return out;
}

void print_restarts(const std::string& server, const std::map<std::string, RestartNotes>& restarts) {
    for (const auto& [who, n] : restarts) {
        std::printf("restart (%s, %s): %zu rounds; server down %s (median / max), recorder back after %s\n",
                    server.c_str(), who.c_str(), n.down_ms.size(), median_max(n.down_ms).c_str(),
                    median_max(n.recorder_ms).c_str());
        std::printf("  server answering to first sound: %s; the heard play's start to its sound: %s; unheard: %d\n",
                    median_max(n.back_to_sound_ms).c_str(), median_max(n.heard_play_ms).c_str(), n.unheard);
        if (who == "aplay") continue;
        std::printf("  first report after the kill: %s, e.g. %s\n", median_max(n.first_report_ms).c_str(),
                    n.first_reports.empty() ? "(none)" : n.first_reports.front().c_str());
        for (int phase = 0; phase < 4; ++phase) {
            std::printf("  %d plays sent %s; the statuses after them:\n", n.plays[phase], kPhaseNames[phase]);
            for (const auto& [status, count] : n.statuses[phase]) std::printf("    %4d  %s\n", count, status.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    World world;
    g_world = &world;
    if (!make_world(world)) {
        std::fprintf(stderr, "first_sound_bench: %s\n", world.error.c_str());
        return 1;
    }
    std::printf("program: %s\n", world.program.c_str());
    auto manual = [](benchmark::internal::Benchmark* b, int iterations) {
        b->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    const std::vector<std::string> formats{"wav", "flac", "mp3"};
    const std::vector<std::pair<std::string, Setting>> settings{
        {"1x", {true, 1.0f, 1.0f}}, {"unlinked_speed2", {false, 2.0f, 1.0f}}, {"unlinked_pitch2", {false, 1.0f, 2.0f}}};
    for (const auto& server : kServers) {
        manual(benchmark::RegisterBenchmark(("BM_Idle/" + server).c_str(), BM_Idle, server), 1);
        manual(benchmark::RegisterBenchmark(("BM_FirstPlayAfterStart/" + server).c_str(), BM_FirstPlayAfterStart,
                                            server),
               kStartPlays);
        manual(benchmark::RegisterBenchmark(("BM_Aplay/" + server + "/wav").c_str(), BM_Aplay, server), kPlays);
        for (const auto& format : formats)
            manual(benchmark::RegisterBenchmark(("BM_Corvane/" + server + "/" + format).c_str(), BM_Corvane, server,
                                                format),
                   kPlays);
        for (bool refused : {false, true})
            for (bool busy : {false, true})
                for (const auto& [name, setting] : settings)
                    manual(benchmark::RegisterBenchmark(("BM_Breaks/" + server + "/" + name +
                                                         (busy ? "/busy" : "/quiet") +
                                                         (refused ? "/rt_refused" : "/rt_granted"))
                                                            .c_str(),
                                                        BM_Breaks, server, setting, busy, refused),
                           kBreakPlays);
        manual(benchmark::RegisterBenchmark(("BM_AfterIdle/" + server).c_str(), BM_AfterIdle, server), kIdleSpans);
        for (bool aplay : {false, true})
            manual(benchmark::RegisterBenchmark(("BM_Restart/" + server + (aplay ? "/aplay" : "/corvane")).c_str(),
                                                BM_Restart, server, aplay),
                   kRestarts);
    }

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto median = [&](const std::string& name, int iterations) {
        return reporter.median_of(name + "/iterations:" + std::to_string(iterations) + "/manual_time");
    };
    for (const auto& server : kServers) {
        const double aplay = median("BM_Aplay/" + server + "/wav", kPlays);
        for (const auto& format : formats) {
            const double ours = median("BM_Corvane/" + server + "/" + format, kPlays);
            if (ours > 0 && aplay > 0)
                std::printf("%s: play-to-sound, corvane %s / aplay wav: %.1f ms / %.1f ms = %.2fx\n", server.c_str(),
                            format.c_str(), ours, aplay, ours / aplay);
        }
        if (const double first = median("BM_FirstPlayAfterStart/" + server, kStartPlays); first > 0 && aplay > 0)
            std::printf("%s: start-and-play-to-sound, program / aplay wav: %.1f ms / %.1f ms = %.2fx\n",
                        server.c_str(), first, aplay, first / aplay);
        const auto found = g_notes.find(server);
        if (found == g_notes.end()) continue;
        const Notes& notes = found->second;
        if (!notes.idle_table.empty())
            std::printf("%s: idle program, per thread:\n%s", server.c_str(), notes.idle_table.c_str());
        for (const auto& [how, threads] : notes.realtime)
            std::printf("%s: real-time priority %s: %s\n", server.c_str(), how.c_str(), threads.c_str());
        if (!notes.idle_views.empty()) {
            std::printf("%s: the server's view after the program's last play (stream, sink):\n", server.c_str());
            for (const auto& v : notes.idle_views) std::printf("  %s\n", v.c_str());
        }
        if (!notes.idle_late_table.empty())
            std::printf("%s: idle program, 17 to 22 s after its last play, per thread:\n%s", server.c_str(),
                        notes.idle_late_table.c_str());
        print_restarts(server, notes.restarts);
    }
    end_server(world);
    std::error_code ec;
    fs::remove_all(world.dir, ec);
    benchmark::Shutdown();
    return 0;
}
