/*
 * Holds the shared helpers of the audio output layer: names and byte widths of sample formats, an
 * eventfd-based doorbell that wakes a waiting stream thread, real-time promotion of threads and
 * the choice of host. The doorbell's ring and arm each fence after their own flag, so a source
 * publishing data and a stream going to sleep cannot both miss each other. An environment variable
 * set to "null" picks the null host; otherwise the ALSA host is built inside a guarded host.
 */
#include "quarn_audio/output/host.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quarn_audio/output/alsa_host.hpp"
#include "quarn_audio/output/guarded_host.hpp"
#include "quarn_audio/output/null_host.hpp"

namespace quarn_audio::output {

std::string_view short_name(SampleFormat format) {
    // Returns "?" for a value outside the listed enumerators, such as one cast from an integer.
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "?";
}

std::size_t sample_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        // I24 counts as three packed bytes, not a 32-bit container.
        case SampleFormat::I24: return 3;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    // Zero for an unlisted value, so a caller comparing widths never matches it.
    return 0;
}

// Non-blocking, so a full counter makes wake fail instead of blocking and clear on an empty
// counter fails instead of waiting.
Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Doorbell::~Doorbell() {
    if (fd_ >= 0) ::close(fd_);
}

// Both sides fence between their own flag and the ring the sound travels in, so that either
// the stream's last look finds the sound or the source finds the stream armed.
void Doorbell::ring() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The relaxed load skips the read-modify-write when nobody waits; the exchange lets only one
    // ringer per arm write to the eventfd.
    if (!armed_.load(std::memory_order_relaxed) || !armed_.exchange(false)) return;
    wake();  // a full counter is rung already
}

void Doorbell::set_more_to_come(bool more) noexcept {
    more_.store(more, std::memory_order_release);
    // The end of data must wake a sleeping stream so it sees more_ false instead of waiting
    // forever.
    if (!more) ring();
}

void Doorbell::wake() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

// The fence after the store pairs with the fence in ring: either ring sees armed_ true, or the
// stream's next check sees the data.
void Doorbell::arm() noexcept {
    armed_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Doorbell::disarm() noexcept { armed_.store(false, std::memory_order_relaxed); }

// A single read resets the counter to zero; on an empty counter the read fails and is ignored.
void Doorbell::clear() noexcept {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
}

// The argument is ignored; the thread gets the default priority of promote_to_realtime.
std::expected<void, std::string> Host::promote_current_thread(std::uint32_t) { return promote_to_realtime(); }

std::expected<void, std::string> Host::promote_mixer_thread() { return promote_to_realtime(kMixerPriority); }

std::expected<std::vector<std::string>, std::string> Host::output_device_names() {
    auto all = devices();
    if (!all) return std::unexpected(all.error());
    return output::output_device_names(*all);
}

// Keeps the input order and drops devices without output or without a name.
std::vector<std::string> output_device_names(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> names;
    for (const auto& d : devices) {
        if (!d->supports_output()) continue;
        if (auto name = d->name()) names.push_back(std::move(*name));
    }
    return names;
}

std::expected<void, std::string> promote_to_realtime(int priority) {
    sched_param param{};
    // Clamped into the SCHED_FIFO range, so where that range is 1 to 99 a request of 150 becomes
    // 99.
    param.sched_priority =
        std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    // pthread_setschedparam returns the error number instead of setting errno, hence strerror on
    // rc; without scheduling privileges it usually fails.
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
    return {};
}

std::shared_ptr<Host> default_host(LibraryLog log) {
    const char* choice = std::getenv("CORVANE_AUDIO_HOST");
    if (choice && std::string_view(choice) == "null") return std::make_shared<NullHost>();
    // The log moves into the factory, so each ALSA host it builds gets it.
    return GuardedHost::create([log = std::move(log)] { return AlsaHost::create(log); });
}

}  // namespace quarn_audio::output
