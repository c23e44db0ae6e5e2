// A stream on the machine's "default" device fed by a scripted source, for the tests of what the
// output makes of its source's timing: the program's own source, the mixer, cannot be made
// late on purpose. The stream's thread is never promoted, as a desktop user's is refused.
//
// output_probe FIRST LATE_MS TOTAL: after 300 ms of silence, a sound of TOTAL frames (a tone at
// 0.5 from its first frame) whose first FIRST frames are ready at once and the rest LATE_MS
// later. The source says more is to come from before its first frames until its last are
// ready, as the mixer does. Exits 0 once the device has taken the sound and played it out.
// Prints "late MS": how late the rest came in fact, which a busy machine may make far more
// than asked.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quarn_audio/output/alsa_host.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    using namespace quarn_audio::output;
    if (argc != 4) {
        std::fprintf(stderr, "usage: output_probe FIRST LATE_MS TOTAL\n");
        return 2;
    }
    const std::size_t first = std::stoul(argv[1]);
    const auto late = std::chrono::milliseconds(std::stol(argv[2]));
    const std::size_t total = std::stoul(argv[3]);

    auto host = AlsaHost::create();
    auto device = host->default_output_device();
    if (!device || !*device) {
        std::fprintf(stderr, "no default device\n");
        return 1;
    }
    auto config = (*device)->default_output_config();
    if (!config || config->format != SampleFormat::F32) {
        std::fprintf(stderr, "no float configuration\n");
        return 1;
    }
    const std::size_t channels = config->channels;
    std::vector<float> sound(total * channels);
    for (std::size_t i = 0; i < total; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            sound[i * channels + c] = 0.5f * static_cast<float>(std::cos(2 * 3.14159265358979 * 440.0 * i / config->sample_rate));

    std::atomic<std::size_t> ready{0}, taken{0};
    auto stream = (*device)->build_output_stream(
        *config,
        [&](void* data, std::size_t samples) {
            auto* out = static_cast<float*>(data);
            const std::size_t n = std::min(samples / channels, ready.load() - taken.load());
            std::copy_n(sound.begin() + static_cast<std::ptrdiff_t>(taken.load() * channels), n * channels, out);
            std::fill(out + n * channels, out + samples, 0.0f);
            taken += n;
            return n;
        },
        [](const std::string& error) { std::fprintf(stderr, "stream error: %s\n", error.c_str()); });
    if (!stream || !(*stream)->play()) {
        std::fprintf(stderr, "the stream did not start\n");
        return 1;
    }
    const auto doorbell = (*stream)->doorbell();
    std::this_thread::sleep_for(300ms);  // the device idles on silence
    doorbell->set_more_to_come(true);
    const auto first_ready = std::chrono::steady_clock::now();
    ready = first;
    doorbell->ring();
    std::this_thread::sleep_for(late);
    ready = total;
    const auto late_in_fact = std::chrono::steady_clock::now() - first_ready;
    doorbell->ring();
    doorbell->set_more_to_come(false);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (taken.load() < total && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1s);  // played out, by a device that plays slowly too
    stream->reset();
    std::printf("late %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(late_in_fact).count()));
    return taken.load() == total ? 0 : 1;
}
