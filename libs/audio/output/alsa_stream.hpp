// The stream of an ALSA device and its output thread, for the ALSA host (alsa_host.hpp says
// how it plays): the host opens and sets up the device, the stream plays through it and opens
// it afresh when its sound server went away.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <alsa/asoundlib.h>

#include "quarn_audio/output/host.hpp"

namespace quarn_audio::output {

inline std::string alsa_text(int err) { return snd_strerror(err); }

// A device opened and set up for a stream, and its geometry.
struct OpenedPcm {
    snd_pcm_t* pcm = nullptr;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
};

// Opens the stream's device afresh, as it was opened first.
using PcmOpener = std::function<std::expected<OpenedPcm, std::string>()>;

// A stream on `opened`, which it owns from then on.
std::unique_ptr<Stream> make_alsa_stream(OpenedPcm opened, const StreamConfig& config, DataCallback data,
                                         ErrorCallback error, PcmOpener reopen,
                                         std::chrono::milliseconds idle_before_suspend);

}  // namespace quarn_audio::output
