// ALSA's playback calls as a device would answer them, put in front of the real ones with
// LD_PRELOAD for the program's tests on ALSA's silent test devices (which take any amount
// at once, so that an output thread would spin):
//   - by default, writes take their frames in real time (the devices are opened at 48 kHz);
//   - SLOW_START: the same, but a device, once its buffer is full, takes nothing for 1.8 s
//     the first time, as PulseAudio's null sink does while it finishes a long block;
//   - BLOCK_DROP: stopping a stream (snd_pcm_drop) never returns, as on a sound server that
//     hangs;
//   - WRITE_FAILS=<errno>: every write fails with that error after one period's time (EPIPE:
//     an underrun that recovering never ends; ENODEV: the device is gone);
//   - BLOCK_WRITE: a write never returns.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

namespace {

#if defined(BLOCK_WRITE) || defined(BLOCK_DROP)
[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}
#endif

}  // namespace

extern "C" {

__attribute__((visibility("default"))) snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer,
                                                                         snd_pcm_uframes_t size) {
#if defined(BLOCK_WRITE)
    (void)pcm, (void)buffer, (void)size;
    wait_forever();
#elif defined(WRITE_FAILS)
    (void)pcm, (void)buffer, (void)size;
    constexpr useconds_t kPeriodMicros = 10'000;
    ::usleep(kPeriodMicros);
    return -(WRITE_FAILS);
#else
    constexpr unsigned kRate = 48000;
    using Write = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
    static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "snd_pcm_writei"));
    const snd_pcm_sframes_t n = real(pcm, buffer, size);
#ifdef SLOW_START
    // The buffer of the devices (80 ms), then the pause, once for each device opened.
    constexpr snd_pcm_sframes_t kBuffer = 3840;
    static snd_pcm_t* device = nullptr;
    static snd_pcm_sframes_t written = 0;
    if (pcm != device) device = pcm, written = 0;
    if (n > 0 && written < kBuffer && (written += n) >= kBuffer) ::usleep(1'800'000);
#endif
    if (n > 0) ::usleep(static_cast<useconds_t>(n * 1'000'000 / kRate));
    return n;
#endif
}

#ifdef BLOCK_DROP
__attribute__((visibility("default"))) int snd_pcm_drop(snd_pcm_t*) { wait_forever(); }
#endif

}  // extern "C"
