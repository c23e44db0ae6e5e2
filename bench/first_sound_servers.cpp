/*
 * Runs a private PulseAudio or PipeWire server for the benchmark behind the SoundServer interface.
 * The constructor prepares a private runtime directory and points the benchmark's own environment
 * at it, so every child started afterwards inherits those settings. launch starts the processes,
 * and start then polls answering until it succeeds or 5 s pass. recorder gives the command that
 * records the sink's monitor, view summarizes a process's stream and the sink's state from the
 * server's tools, and crash kills the server outright. pipewire_asoundrc builds ALSA configuration
 * for PipeWire from a downloaded package, and needed pairs each required program with its package.
 */
#include "first_sound_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "first_sound_processes.hpp"

extern char** environ;

namespace corvane_bench::first_sound {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// `key` of the JSON object `j`, or an empty object.
const Json& member(const Json& j, const char* key) {
    // One shared empty object lets callers chain member() calls and compare results without
    // checks; it never equals a string or a number.
    static const Json none = Json::object();
    if (!j.is_object()) return none;
    const auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// Reads one line from `fd` within `limit`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    // Reads a byte at a time, so nothing after the newline is consumed; the newline is dropped,
    // and a timeout, error or end-of-file before it gives none.
    std::string line;
    const auto deadline = Clock::now() + limit;
    for (char c;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // Any poll error, EINTR included, ends the read as if time had run out.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

// A failed launch returns at once; otherwise answering is tried every 50 ms, e.g. a server ready
// after 120 ms is seen on the third try.
bool SoundServer::start() {
    if (!launch()) return false;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (answering()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// ---- PulseAudio ----

PrivatePulse::PrivatePulse(const fs::path& dir) {
    // owner_all with replace gives mode 0700, so only this user can reach the socket.
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const std::string socket = (dir / "runtime" / "native").string();
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir / "runtime").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir / "state").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    // The unix protocol takes anonymous clients on the private socket, and the null sink s has the
    // 48 kHz stereo format the recorder reads; exit-idle-time=-1 keeps the daemon alive without
    // clients.
    args_ = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=stderr", "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
             "--load=module-null-sink sink_name=s rate=48000 channels=2"};
    // Inserted after the program name so that argv[0] stays pulseaudio.
    if (::geteuid() == 0) args_.insert(args_.begin() + 1, {"--system=no", "--disallow-exit"});
}

PrivatePulse::~PrivatePulse() { end_process(pid_, SIGTERM); }

bool PrivatePulse::launch() {
    // The daemon inherits the variables set in the constructor, so it uses the private paths.
    pid_ = spawn(args_);
    return pid_ > 0;
}

// pactl succeeds only once the daemon takes connections, and the same call makes s the default
// sink for every later client.
bool PrivatePulse::answering() { return run({"pactl", "set-default-sink", "s"}); }

void PrivatePulse::crash() { end_process(pid_, SIGKILL); }

std::vector<std::string> PrivatePulse::recorder() const {
    // A 2 ms latency asks for small reads, so each chunk's arrival time is close to when it
    // played; raw float32le stereo is the layout Monitor decodes.
    return {"parec", "-d", "s.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
            "--latency-msec=2"};
}

// Splits `pactl list sink-inputs` into blocks, each starting at "Sink Input #", and reports the
// "Corked: ..." line of the block owned by `pid`; a pid of 0 or less skips the search.
std::string PrivatePulse::view(pid_t pid) {
    std::string stream = "none";
    const auto inputs = output_of({"pactl", "list", "sink-inputs"});
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    for (std::size_t at = 0; inputs && pid > 0;) {
        const std::size_t start = inputs->find("Sink Input #", at);
        if (start == std::string::npos) break;
        const std::size_t end = inputs->find("Sink Input #", start + 1);
        // The last block runs to the end of the text, since a length of npos takes the rest.
        const std::string block = inputs->substr(start, end == std::string::npos ? end : end - start);
        at = end == std::string::npos ? inputs->size() : end;
        if (block.find(owner) == std::string::npos) continue;
        const std::size_t corked = block.find("Corked: ");
        // When several inputs belong to `pid`, the last one wins.
        if (corked != std::string::npos) stream = block.substr(corked, block.find('\n', corked) - corked);
    }
    std::string sink = "?";
    if (const auto sinks = output_of({"pactl", "list", "sinks", "short"})) {
        std::istringstream lines(*sinks);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string s; fields >> s;) f.push_back(s);
            // In the short listing the second field is the sink's name and the last is its state.
            if (f.size() >= 2 && f[1] == "s") sink = f.back();
        }
    }
    // E.g. "input Corked: no, sink RUNNING", or only "sink SUSPENDED" when no pid is given.
    return (pid > 0 ? "input " + stream + ", " : "") + "sink " + sink;
}

void PrivatePulse::let_sink_suspend() {
    // load-module prints the new module's index; trailing whitespace is stripped so unload-module
    // gets the bare number.
    if (auto index = output_of({"pactl", "load-module", "module-suspend-on-idle"})) {
        while (!index->empty() && std::isspace(static_cast<unsigned char>(index->back()))) index->pop_back();
        module_ = *index;
    }
}

void PrivatePulse::keep_sink_awake() {
    // Does nothing unless let_sink_suspend loaded the module; clearing it makes a repeated call
    // harmless.
    if (!module_.empty()) run({"pactl", "unload-module", module_});
    module_.clear();
}

std::chrono::milliseconds PrivatePulse::restart_delay() const { return 1100ms; }

// ---- PipeWire ----

PrivatePipeWire::PrivatePipeWire(const fs::path& dir) : runtime_(dir / "runtime") {
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path fragments = dir / "config" / "pipewire" / "pipewire.conf.d";
    fs::create_directories(fragments);
    // Read by pipewire through XDG_CONFIG_HOME, set below; it makes a 48 kHz stereo null sink
    // named s that stays without clients.
    std::ofstream(fragments / "null-sink.conf")
        << "context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink "
           "node.name = \"s\" media.class = \"Audio/Sink\" object.linger = true audio.position = [ FL FR ] "
           "audio.rate = 48000 monitor.channel-volumes = true } } ]\n";
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    // Removes variables a PrivatePulse may have set, so clients do not look for that server's
    // socket.
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) ::unsetenv(name);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // dbus-daemon prints its address on its stdout; if no line comes within 3 s, bus_ is left
    // unchanged.
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    if (auto address = read_line(fds[0], 3000ms)) bus_ = *address;
    ::close(fds[0]);
}

// Ends them in the reverse of their start order.
PrivatePipeWire::~PrivatePipeWire() {
    end_process(wireplumber_, SIGTERM);
    end_process(pipewire_, SIGTERM);
    end_process(bus_pid_, SIGTERM);
}

bool PrivatePipeWire::launch() {
    // A socket left by a crash would look like the new server's.
    std::error_code ec;
    // The error_code overload makes a missing socket a no-op instead of an exception.
    fs::remove(runtime_ / "pipewire-0", ec);
    pipewire_ = spawn({"pipewire"});
    const auto deadline = Clock::now() + 3s;
    // Waits up to 3 s for the socket before starting wireplumber; if it never appears, wireplumber
    // still starts and answering decides.
    while (pipewire_ > 0 && !fs::exists(runtime_ / "pipewire-0") && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Only wireplumber gets the private bus address, added to a copy of the environment.
    std::vector<std::string> env(environ, environ + count_env());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    wireplumber_ = spawn({"wireplumber"}, -1, -1, &env);
    return pipewire_ > 0 && wireplumber_ > 0;
}

bool PrivatePipeWire::answering() {
    // Succeeds only once the session manager has made s the default sink.
    const auto sink = output_of({"wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"}, 1000ms);
    return sink && sink->find("node.name = \"s\"") != std::string::npos;
}

void PrivatePipeWire::crash() {
    // The bus is left running, so the next launch reuses it.
    end_process(pipewire_, SIGKILL);
    end_process(wireplumber_, SIGKILL);
}

std::vector<std::string> PrivatePipeWire::recorder() const {
    // stream.capture.sink=true makes the recording take what sink s plays, rather than an input.
    return {"pw-cat", "-r", "--target", "s", "-P", "{ stream.capture.sink=true }", "--format", "f32",
            "--rate", "48000", "--channels", "2", "--latency", "20ms", "-"};
}

std::string PrivatePipeWire::view(pid_t pid) {
    const auto dump = output_of({"pw-dump"});
    if (!dump) return "pw-dump failed";
    // Parsing with exceptions off turns bad output into a discarded value, which is not an array.
    const Json all = Json::parse(*dump, nullptr, false);
    if (!all.is_array()) return "pw-dump printed no JSON";
    std::vector<long> clients;
    for (const auto& o : all) {
        const Json& props = member(member(o, "info"), "props");
        // Collects the ids of client objects whose pipewire.sec.pid equals `pid`; a missing key
        // yields an empty object, which never matches.
        if (member(o, "type") == "PipeWire:Interface:Client" && member(props, "pipewire.sec.pid") == pid)
            clients.push_back(member(o, "id").is_number() ? member(o, "id").get<long>() : -1);
    }
    std::string stream = "none", sink = "?";
    for (const auto& o : all) {
        if (member(o, "type") != "PipeWire:Interface:Node") continue;
        const Json& info = member(o, "info");
        const Json& props = member(info, "props");
        const Json& state = member(info, "state");
        const std::string now = state.is_string() ? state.get<std::string>() : "?";
        const Json& name = member(props, "node.name");
        if (name == "s") sink = now;
        const Json& client = member(props, "client.id");
        // Nodes owned by those clients give the stream, and the last one wins, e.g. "\"aplay\"
        // running".
        if (client.is_number() && std::find(clients.begin(), clients.end(), client.get<long>()) != clients.end())
            stream = (name.is_string() ? "\"" + name.get<std::string>() + "\" " : "") + now;
    }
    return (pid > 0 ? "node " + stream + ", " : "") + "sink " + sink;
}

std::chrono::milliseconds PrivatePipeWire::restart_delay() const { return 2000ms; }

std::size_t PrivatePipeWire::count_env() {
    std::size_t n = 0;
    while (environ[n]) ++n;
    return n;
}

// ---- ALSA's way to the server ----

std::optional<std::string> pipewire_asoundrc(const fs::path& dir, std::string& why) {
    fs::create_directories(dir);
    // Runs in `dir`, so the .deb lands there.
    if (!run({"apt-get", "download", "pipewire-alsa"}, &dir)) {
        why = "`apt-get download pipewire-alsa` failed (no network?), so ALSA cannot reach PipeWire";
        return std::nullopt;
    }
    std::optional<fs::path> deb;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("pipewire-alsa_")) deb = entry.path();
    const fs::path root = dir / "root";
    // dpkg -x unpacks the package under `root` without installing it.
    if (!deb || !run({"dpkg", "-x", deb->string(), root.string()})) {
        why = "the pipewire-alsa package could not be unpacked";
        return std::nullopt;
    }
    std::optional<fs::path> pcm, ctl;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "libasound_module_pcm_pipewire.so") pcm = entry.path();
        if (entry.path().filename() == "libasound_module_ctl_pipewire.so") ctl = entry.path();
    }
    const fs::path confs = root / "usr/share/alsa/alsa.conf.d";
    if (!pcm || !ctl || !fs::exists(confs / "50-pipewire.conf") || !fs::exists(confs / "99-pipewire-default.conf")) {
        why = "the pipewire-alsa package holds no ALSA plugin";
        return std::nullopt;
    }
    // Declares both plugin types with the unpacked library paths before appending the package's
    // own configuration.
    return "pcm_type.pipewire { lib \"" + pcm->string() + "\" }\nctl_type.pipewire { lib \"" + ctl->string() +
           "\" }\n" + read_text(confs / "50-pipewire.conf") + read_text(confs / "99-pipewire-default.conf");
}

// Pairs each program a server needs with the package that provides it.
const std::vector<std::pair<std::string, std::string>>& needed(const std::string& server) {
    static const std::vector<std::pair<std::string, std::string>> pulse{
        {"pulseaudio", "pulseaudio"}, {"pactl", "pulseaudio-utils"}, {"parec", "pulseaudio-utils"},
        {"aplay", "alsa-utils"}};
    static const std::vector<std::pair<std::string, std::string>> pipewire{
        {"pipewire", "pipewire"},       {"pw-cat", "pipewire-bin"},     {"pw-dump", "pipewire-bin"},
        {"wireplumber", "wireplumber"}, {"wpctl", "wireplumber"},       {"dbus-daemon", "dbus-daemon"},
        {"aplay", "alsa-utils"},        {"apt-get", "apt"},             {"dpkg", "dpkg"}};
    // Any name other than "pulse" gets PipeWire's list.
    return server == "pulse" ? pulse : pipewire;
}

}  // namespace corvane_bench::first_sound
