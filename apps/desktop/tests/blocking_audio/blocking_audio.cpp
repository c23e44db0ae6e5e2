// Audio library entry points that never return, put in front of the real ones with
// LD_PRELOAD. `jack_client_open` waiting for ever is what a stale JACK shared-memory lock
// does to every client on the machine; built with BLOCK_ALSA, ALSA's configuration update,
// device list and device open hang the same way, so that the program's own output layer
// never gets an answer either.
#include <unistd.h>

namespace {

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* jack_client_open(const char*, int, int*, ...) { wait_forever(); }

#ifdef BLOCK_ALSA
__attribute__((visibility("default"))) int snd_config_update() { wait_forever(); }
__attribute__((visibility("default"))) int snd_config_update_r(void*, void*, const char*) { wait_forever(); }
__attribute__((visibility("default"))) int snd_device_name_hint(int, const char*, void***) { wait_forever(); }
__attribute__((visibility("default"))) int snd_pcm_open(void*, const char*, int, int) { wait_forever(); }
__attribute__((visibility("default"))) int snd_pcm_open_lconf(void*, const char*, int, int, void*) { wait_forever(); }
#endif

}  // extern "C"
