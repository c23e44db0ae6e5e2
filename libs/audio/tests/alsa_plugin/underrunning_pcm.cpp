// An ALSA device for the output layer's tests and benchmarks, made as ALSA's own external
// plugins are (an I/O plugin loaded through the configuration), so that every call of the
// stream goes through ALSA as it does for a sound server's device:
//
//   pcm_type.corvane_underrunning { lib "<this module>" }
//   pcm.<name> { type corvane_underrunning fails "<file>" }
//
// It plays what it is given in real time (and discards it), going on in silence when it runs
// dry. While the file named by `fails` exists, it has underrun at every look, however often it
// is recovered, and the recovery (a prepare) succeeds: what a stream of a sound server that
// went away, or is going away, answers. Its poll descriptor ticks every millisecond and reports
// room once a period fits (and always while it fails, so that the caller looks). Playback only;
// float or 16-bit samples, one or two channels, up to 48 kHz.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Underrunning {
    snd_pcm_ioplug_t io{};
    snd_pcm_ioplug_callback_t callbacks{};
    std::string fails;
    int timer = -1;
    bool running = false;
    Clock::time_point last;  // when what it played was last counted
    double credit = 0;       // frames' worth of time not yet spent
    // Frames given and frames played since it was last prepared.
    snd_pcm_uframes_t written = 0;
    snd_pcm_uframes_t played = 0;

    bool failing() const { return !fails.empty() && ::access(fails.c_str(), F_OK) == 0; }

    // Counts what played since the last look: as much as the time allows of what it holds.
    void advance() {
        const auto now = Clock::now();
        if (running) {
            credit += std::chrono::duration<double>(now - last).count() * io.rate;
            // ALSA reads the position within the buffer: a whole buffer at once would read as none.
            const snd_pcm_uframes_t step =
                std::min({static_cast<snd_pcm_uframes_t>(credit), written - played, io.buffer_size - 1});
            played += step;
            credit -= static_cast<double>(step);
            // Dry, it plays silence: the time is spent.
            if (played == written) credit = 0;
        }
        last = now;
    }
};

Underrunning* of(snd_pcm_ioplug_t* io) { return static_cast<Underrunning*>(io->private_data); }

int start(snd_pcm_ioplug_t* io) {
    Underrunning* d = of(io);
    d->running = true;
    d->last = Clock::now();
    d->credit = 0;
    return 0;
}

int stop(snd_pcm_ioplug_t* io) {
    of(io)->running = false;
    return 0;
}

int prepare(snd_pcm_ioplug_t* io) {
    Underrunning* d = of(io);
    d->running = false;
    d->written = d->played = 0;
    return 0;
}

snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    Underrunning* d = of(io);
    if (d->failing()) return -EPIPE;
    d->advance();
    return static_cast<snd_pcm_sframes_t>(d->played % io->buffer_size);
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t*, snd_pcm_uframes_t,
                           snd_pcm_uframes_t size) {
    of(io)->written += size;
    return static_cast<snd_pcm_sframes_t>(size);
}

int poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfds, unsigned int nfds, unsigned short* revents) {
    Underrunning* d = of(io);
    std::uint64_t ticks = 0;
    if (nfds >= 1 && (pfds[0].revents & POLLIN)) (void)!::read(d->timer, &ticks, sizeof ticks);
    if (d->failing()) {
        *revents = POLLOUT;
        return 0;
    }
    d->advance();
    const snd_pcm_uframes_t held = d->written - d->played;
    *revents = io->buffer_size - held >= io->period_size ? POLLOUT : 0;
    return 0;
}

int close(snd_pcm_ioplug_t* io) {
    Underrunning* d = of(io);
    if (d->timer >= 0) ::close(d->timer);
    delete d;
    return 0;
}

int constrain(snd_pcm_ioplug_t* io) {
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE};
    int rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses);
    if (rc >= 0) rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats);
    if (rc >= 0) rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
    if (rc >= 0) rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000);
    if (rc >= 0) rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    if (rc >= 0) rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    return rc;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(corvane_underrunning) {
    (void)root;
    if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
    const char* fails = nullptr;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0) continue;
        if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint")) continue;
        if (!std::strcmp(id, "fails") && snd_config_get_string(node, &fails) >= 0) continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }

    auto* d = new Underrunning;
    d->fails = fails ? fails : "";
    d->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const itimerspec every_ms{{0, 1'000'000}, {0, 1'000'000}};
    if (d->timer < 0 || ::timerfd_settime(d->timer, 0, &every_ms, nullptr) < 0) {
        const int err = -errno;
        if (d->timer >= 0) ::close(d->timer);
        delete d;
        return err;
    }
    d->callbacks.start = start;
    d->callbacks.stop = stop;
    d->callbacks.prepare = prepare;
    d->callbacks.pointer = pointer;
    d->callbacks.transfer = transfer;
    d->callbacks.poll_revents = poll_revents;
    d->callbacks.close = close;
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "Corvane underrunning device";
    d->io.callback = &d->callbacks;
    d->io.private_data = d;
    d->io.poll_fd = d->timer;
    d->io.poll_events = POLLIN;
    d->io.mmap_rw = 0;
    if (int rc = snd_pcm_ioplug_create(&d->io, name, stream, mode); rc < 0) {
        ::close(d->timer);
        delete d;
        return rc;
    }
    if (int rc = constrain(&d->io); rc < 0) {
        snd_pcm_ioplug_delete(&d->io);  // closes, which frees it
        return rc;
    }
    *pcmp = d->io.pcm;
    return 0;
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(corvane_underrunning)

}  // extern "C"
