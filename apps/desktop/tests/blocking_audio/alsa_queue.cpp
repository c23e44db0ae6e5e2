// ALSA's playback calls on "default" answered as a device with a queue answers them, put in
// front of the real ones with LD_PRELOAD for the program's tests on ALSA's silent test devices
// (which keep nothing queued): the device holds what it was given up to its buffer, plays it
// at 48 kHz once started (at a full buffer, or when asked), and goes on playing silence when
// it runs dry. Dropping or preparing empties it. Every other device, ALSA's own devices under
// "default" among them, is left to ALSA. Built with PLAY_RATE=<frames a second>, it plays
// slower than its 48 kHz: the program is then given more time for each frame, as a busy
// machine may need to keep it fed, without changing what it does.
//
// With UNDERRUN_AT=<frames>, the write that would take the sound past that many frames fails
// once with -EPIPE, an underrun, and takes nothing; recovering empties the device. When the
// program ends, the frames of sound the device was given but never started to play (dropped
// unplayed, or still held) are appended as a line to the file named by CORVANE_TEST_UNPLAYED.
//
// Each time sound begins (the first frame that is not all zero bytes since the device was
// emptied, or after a buffer's worth of silence), the frames queued ahead of it, which are
// heard first, are appended as a line to the file named by CORVANE_TEST_SOUND_AHEAD.
//
// What the device plays is heard as it plays, silence too (while started and dry it plays
// silence): when the program ends, the frames of sound heard, the breaks heard, each a run of
// silence of a millisecond up to a quarter of a second between frames of sound (a longer one,
// or emptying the device, parts one play from the next), and the plays heard are appended to
// the file named by CORVANE_TEST_HEARD as "sound <frames> breaks <count> plays <count>", then
// each break as "<length> at <frames into its play>".
//
// Its poll descriptor wakes every millisecond and reports room once a period fits.
//
// Built with SERVER_GONE=<errno>, "default" is a sound server's stream, and the server may go
// away and come back: it is down while the file named by CORVANE_TEST_SERVER_DOWN exists.
// Opening "default" then fails ("Host is down"), and a stream opened before the server went
// down stays dead for good, as a connection to a server that went away does, even once a new
// server runs: EPIPE, an underrun that comes back after every restart (PipeWire's streams),
// or EIO, a failure that no recovery mends (PulseAudio's). What the file holds tells more:
// "restarted", the server was restarted at once, and is not down (the streams it had are
// dead, new ones play); "closing", it is shutting down: it still takes streams, but every
// stream is dead, those it takes now among them.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000;
#ifdef PLAY_RATE
constexpr double kPlayRate = PLAY_RATE;
#else
constexpr double kPlayRate = kRate;
#endif
// Silence between frames of sound: from this long a break, from the longer one the gap
// between two plays.
constexpr double kBreakFrames = kRate / 1000;
constexpr double kGapFrames = kRate / 4;

// What a listener hears, in order.
struct Ear {
    struct Break {
        double at;      // frames into the play
        double length;  // frames
    };
    double sound = 0;           // frames of sound heard
    double silence = 0;         // frames of silence heard since the last sound
    bool in_sound = false;      // sound was heard, and no gap since
    double play = 0;            // frames heard since the play's first sound
    std::vector<Break> breaks;
    int plays = 0;

    void hear(bool is_sound, double frames) {
        if (frames <= 0) return;
        if (!is_sound) {
            silence += frames;
            if (silence >= kGapFrames) in_sound = false;
            return;
        }
        if (!in_sound) {
            play = 0;
            ++plays;
        }
        else if (silence >= kBreakFrames) breaks.push_back({play, silence});
        if (in_sound) play += silence;
        play += frames;
        sound += frames;
        silence = 0;
        in_sound = true;
    }
};

// A run of frames queued, all of sound or all of silence.
struct Run {
    bool sound;
    double frames;
};

struct Queue {
    snd_pcm_t* pcm = nullptr;
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    double queued = 0;  // frames not yet played
    bool started = false;
    Clock::time_point last;
    bool sounding = false;                 // sound was given since the device was emptied
    snd_pcm_uframes_t silence_after = 0;  // frames of silence given since the last sound
    // Counted over the device's life: frames given, frames played or dropped, and the end of
    // the last frame of sound given.
    double given = 0;
    double gone = 0;
    double sound_end = 0;
    double stranded = 0;  // sound dropped from the device before it was ever started
    std::deque<Run> runs;  // what is queued, in order
};

// What was heard from every device in turn (a stream opened afresh is heard by the same ear).
Ear ear;

// Takes `frames` off the front of the queue as played, into the ear.
void play_out(Queue& d, double frames) {
    while (frames > 0 && !d.runs.empty()) {
        Run& r = d.runs.front();
        const double n = std::min(frames, r.frames);
        ear.hear(r.sound, n);
        r.frames -= n;
        frames -= n;
        if (r.frames <= 1e-9) d.runs.pop_front();
    }
}

void queue_run(Queue& d, bool sound, double frames) {
    if (!d.runs.empty() && d.runs.back().sound == sound) d.runs.back().frames += frames;
    else d.runs.push_back({sound, frames});
}

// Sound the device holds while it has not been started.
double held_unstarted(const Queue& d) { return d.started ? 0.0 : std::max(0.0, d.sound_end - d.gone); }

std::mutex mu;
Queue q;

// ALSA's own entry point `name`.
template <typename F>
F real(F, const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool emulated(snd_pcm_t* pcm) { return std::string_view(snd_pcm_name(pcm)) == "default"; }

// The device `pcm`, with what it played since it was last looked at taken off its queue.
Queue& device(snd_pcm_t* pcm) {
    if (q.pcm != pcm) {
        q = Queue{};
        q.pcm = pcm;
    }
    // Known once the device is set up.
    if (q.buffer == 0 && snd_pcm_get_params(pcm, &q.buffer, &q.period) < 0) q.buffer = q.period = 0;
    const auto now = Clock::now();
    if (q.started) {
        const double elapsed = std::chrono::duration<double>(now - q.last).count() * kPlayRate;
        const double played = std::min(q.queued, elapsed);
        q.queued -= played;
        q.gone += played;
        play_out(q, played);
        // Dry: it plays silence.
        ear.hear(false, elapsed - played);
    }
    q.last = now;
    return q;
}

void empty(snd_pcm_t* pcm) {
    Queue& d = device(pcm);
    d.stranded += held_unstarted(d);
    d.gone += d.queued;
    d.queued = 0;
    d.runs.clear();
    ear.in_sound = false;
    d.started = false;
    d.sounding = false;
    d.silence_after = 0;
}

void report(double ahead) {
    const char* path = std::getenv("CORVANE_TEST_SOUND_AHEAD");
    if (!path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%.0f\n", ahead);
        std::fclose(f);
    }
}

bool silent(const unsigned char* frame, std::size_t bytes) {
    return std::all_of(frame, frame + bytes, [](unsigned char b) { return b == 0; });
}

// At exit: the sound the device was given and never started to play, and what was heard.
struct Unplayed {
    ~Unplayed() {
        std::lock_guard lock(mu);
        if (!q.pcm) return;
        device(q.pcm);
        if (const char* path = std::getenv("CORVANE_TEST_UNPLAYED")) {
            if (std::FILE* f = std::fopen(path, "a")) {
                std::fprintf(f, "%.0f\n", q.stranded + held_unstarted(q));
                std::fclose(f);
            }
        }
        if (const char* path = std::getenv("CORVANE_TEST_HEARD")) {
            if (std::FILE* f = std::fopen(path, "a")) {
                std::fprintf(f, "sound %.0f breaks %zu plays %d\n", ear.sound, ear.breaks.size(), ear.plays);
                for (const auto& b : ear.breaks) std::fprintf(f, "%.0f at %.0f\n", b.length, b.at);
                std::fclose(f);
            }
        }
    }
} unplayed;

// The poll descriptor of the device: a timer that ticks every millisecond.
int ticker() {
    static const int fd = [] {
        const int t = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        const itimerspec every_ms{{0, 1'000'000}, {0, 1'000'000}};
        if (t >= 0) ::timerfd_settime(t, 0, &every_ms, nullptr);
        return t;
    }();
    return fd;
}

#ifdef SERVER_GONE
enum class Server { Up, Down, Restarted, Closing };

// The server's life: in which state it was last seen, how often it left the one it was in
// for another that is not up, and in which of its lives each open stream was opened (none
// that plays: taken while it was closing).
Server server_state = Server::Up;
int server_generation = 0;
constexpr int kDeadStream = -1;
std::map<snd_pcm_t*, int> opened_in;

Server server_now() {
    const char* path = std::getenv("CORVANE_TEST_SERVER_DOWN");
    std::FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return Server::Up;
    char word[16] = {};
    const std::size_t n = std::fread(word, 1, sizeof word - 1, f);
    std::fclose(f);
    const std::string_view said(word, n);
    if (said.starts_with("restarted")) return Server::Restarted;
    if (said.starts_with("closing")) return Server::Closing;
    return Server::Down;
}

// The server's state now. Holds `mu`.
Server server() {
    const Server now = server_now();
    if (now != server_state && now != Server::Up) ++server_generation;
    server_state = now;
    return now;
}

// Whether `pcm`'s server is gone. Holds `mu`.
bool gone(snd_pcm_t* pcm) {
    const Server now = server();
    const auto it = opened_in.find(pcm);
    return now == Server::Down || now == Server::Closing ||
           (it != opened_in.end() && it->second != server_generation);
}

// Opens "default" (or ALSA's plug over it) only while the server takes streams, and
// remembers in which of its lives.
template <typename Open>
int open_default(snd_pcm_t** pcm, const char* name, Open open) {
    const bool is_default = name && std::string_view(name) == "default";
    if (is_default || (name && std::string_view(name) == "plug:SLAVE=\"default\"")) {
        std::lock_guard lock(mu);
        if (server() == Server::Down) return -EHOSTDOWN;
    }
    const int rc = open();
    if (rc >= 0 && is_default) {
        std::lock_guard lock(mu);
        opened_in[*pcm] = server() == Server::Closing ? kDeadStream : server_generation;
    }
    return rc;
}
#endif

}  // namespace

extern "C" {

#ifdef SERVER_GONE
__attribute__((visibility("default"))) int snd_pcm_open_lconf(snd_pcm_t** pcm, const char* name,
                                                              snd_pcm_stream_t stream, int mode, snd_config_t* conf) {
    return open_default(pcm, name, [&] { return real(&snd_pcm_open_lconf, "snd_pcm_open_lconf")(pcm, name, stream, mode, conf); });
}

__attribute__((visibility("default"))) int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream,
                                                        int mode) {
    return open_default(pcm, name, [&] { return real(&snd_pcm_open, "snd_pcm_open")(pcm, name, stream, mode); });
}

__attribute__((visibility("default"))) int snd_pcm_close(snd_pcm_t* pcm) {
    {
        std::lock_guard lock(mu);
        opened_in.erase(pcm);
    }
    return real(&snd_pcm_close, "snd_pcm_close")(pcm);
}

// What a call on a stream of a server that is gone answers: EPIPE's streams recover (prepare,
// start) and underrun again at once; EIO's fail.
#define GONE_FAILS(pcm)                              \
    do {                                             \
        std::lock_guard gone_lock(mu);               \
        if (gone(pcm)) {                             \
            empty(pcm);                              \
            return -(SERVER_GONE);                   \
        }                                            \
    } while (0)
#define GONE_RECOVERS(pcm)                           \
    do {                                             \
        std::lock_guard gone_lock(mu);               \
        if (gone(pcm)) {                             \
            empty(pcm);                              \
            return SERVER_GONE == EPIPE ? 0 : -EIO;  \
        }                                            \
    } while (0)
#else
#define GONE_FAILS(pcm) (void)0
#define GONE_RECOVERS(pcm) (void)0
#endif

__attribute__((visibility("default"))) snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                                                         snd_pcm_uframes_t size) {
    if (!emulated(pcm)) return real(&snd_pcm_writei, "snd_pcm_writei")(pcm, buffer, size);
    GONE_FAILS(pcm);
    std::lock_guard lock(mu);
    Queue& d = device(pcm);
    const auto room = static_cast<snd_pcm_uframes_t>(static_cast<double>(d.buffer) - d.queued);
    const snd_pcm_uframes_t n = std::min(size, room);
    if (n == 0) return -EAGAIN;
    const auto frame_bytes = static_cast<std::size_t>(snd_pcm_frames_to_bytes(pcm, 1));
    const auto* bytes = static_cast<const unsigned char*>(buffer);
#ifdef UNDERRUN_AT
    static snd_pcm_uframes_t sound = 0;
    static bool underrun = false;
    snd_pcm_uframes_t in_this = 0;
    for (snd_pcm_uframes_t i = 0; i < n; ++i) in_this += silent(bytes + i * frame_bytes, frame_bytes) ? 0 : 1;
    if (!underrun && sound + in_this > (UNDERRUN_AT)) {
        underrun = true;
        return -EPIPE;
    }
    sound += in_this;
#endif
    for (snd_pcm_uframes_t i = 0; i < n; ++i) {
        const bool quiet = silent(bytes + i * frame_bytes, frame_bytes);
        queue_run(d, !quiet, 1);
        if (quiet) {
            if (++d.silence_after >= d.buffer) d.sounding = false;
            continue;
        }
        if (!d.sounding) report(d.queued + static_cast<double>(i));
        d.sound_end = d.given + static_cast<double>(i + 1);
        d.sounding = true;
        d.silence_after = 0;
    }
    d.queued += static_cast<double>(n);
    d.given += static_cast<double>(n);
    if (!d.started && d.queued >= static_cast<double>(d.buffer)) d.started = true;
    return static_cast<snd_pcm_sframes_t>(n);
}

__attribute__((visibility("default"))) snd_pcm_sframes_t snd_pcm_avail(snd_pcm_t* pcm) {
    if (!emulated(pcm)) return real(&snd_pcm_avail, "snd_pcm_avail")(pcm);
    GONE_FAILS(pcm);
    std::lock_guard lock(mu);
    Queue& d = device(pcm);
    return static_cast<snd_pcm_sframes_t>(static_cast<double>(d.buffer) - d.queued);
}

__attribute__((visibility("default"))) snd_pcm_sframes_t snd_pcm_avail_update(snd_pcm_t* pcm) {
    if (!emulated(pcm)) return real(&snd_pcm_avail_update, "snd_pcm_avail_update")(pcm);
    return snd_pcm_avail(pcm);
}

// Until a period fits (1) or `timeout` ms have passed (0).
__attribute__((visibility("default"))) int snd_pcm_wait(snd_pcm_t* pcm, int timeout) {
    if (!emulated(pcm)) return real(&snd_pcm_wait, "snd_pcm_wait")(pcm, timeout);
    const auto until = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 1000 : timeout);
    for (;;) {
        {
            std::lock_guard lock(mu);
            Queue& d = device(pcm);
            if (static_cast<double>(d.buffer) - d.queued >= static_cast<double>(d.period)) return 1;
        }
        if (Clock::now() >= until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

__attribute__((visibility("default"))) int snd_pcm_poll_descriptors_count(snd_pcm_t* pcm) {
    if (!emulated(pcm)) return real(&snd_pcm_poll_descriptors_count, "snd_pcm_poll_descriptors_count")(pcm);
    return 1;
}

__attribute__((visibility("default"))) int snd_pcm_poll_descriptors(snd_pcm_t* pcm, struct pollfd* pfds,
                                                                    unsigned int space) {
    if (!emulated(pcm)) return real(&snd_pcm_poll_descriptors, "snd_pcm_poll_descriptors")(pcm, pfds, space);
    if (space < 1) return 0;
    pfds[0] = pollfd{ticker(), POLLIN, 0};
    return 1;
}

// Room for a period, as an ALSA device with that minimum reports it.
__attribute__((visibility("default"))) int snd_pcm_poll_descriptors_revents(snd_pcm_t* pcm, struct pollfd* pfds,
                                                                            unsigned int nfds,
                                                                            unsigned short* revents) {
    if (!emulated(pcm))
        return real(&snd_pcm_poll_descriptors_revents, "snd_pcm_poll_descriptors_revents")(pcm, pfds, nfds, revents);
    std::uint64_t ticks = 0;
    (void)!::read(ticker(), &ticks, sizeof ticks);
    std::lock_guard lock(mu);
    Queue& d = device(pcm);
    *revents = static_cast<double>(d.buffer) - d.queued >= static_cast<double>(d.period) ? POLLOUT : 0;
    return 0;
}

__attribute__((visibility("default"))) int snd_pcm_start(snd_pcm_t* pcm) {
    if (!emulated(pcm)) return real(&snd_pcm_start, "snd_pcm_start")(pcm);
    GONE_RECOVERS(pcm);
    std::lock_guard lock(mu);
    device(pcm).started = true;
    return 0;
}

__attribute__((visibility("default"))) snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) {
    if (!emulated(pcm)) return real(&snd_pcm_state, "snd_pcm_state")(pcm);
    std::lock_guard lock(mu);
#ifdef SERVER_GONE
    if (gone(pcm)) return SND_PCM_STATE_XRUN;
#endif
    return device(pcm).started ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PREPARED;
}

__attribute__((visibility("default"))) int snd_pcm_drop(snd_pcm_t* pcm) {
    if (!emulated(pcm)) return real(&snd_pcm_drop, "snd_pcm_drop")(pcm);
    std::lock_guard lock(mu);
    empty(pcm);
    return 0;
}

__attribute__((visibility("default"))) int snd_pcm_recover(snd_pcm_t* pcm, int err, int silent) {
    if (!emulated(pcm)) return real(&snd_pcm_recover, "snd_pcm_recover")(pcm, err, silent);
    GONE_RECOVERS(pcm);
    if (err != -EPIPE && err != -ESTRPIPE) return err;
    std::lock_guard lock(mu);
    empty(pcm);
    return 0;
}

__attribute__((visibility("default"))) int snd_pcm_prepare(snd_pcm_t* pcm) {
    if (emulated(pcm)) {
        GONE_RECOVERS(pcm);
        std::lock_guard lock(mu);
        empty(pcm);
    }
    return real(&snd_pcm_prepare, "snd_pcm_prepare")(pcm);
}

}  // extern "C"
