// The audio output layer: hosts that enumerate devices, devices that report their default
// configuration and open streams, and streams that call a data callback with the device
// buffer on the output's own thread and an error callback when the stream fails.
//
// Three hosts stand behind it: ALSA (the machine's devices, alsa_host.hpp), a null host (one
// silent device paced by its own thread, for machines without a sound card) and a scripted test
// host whose callback a test runs by hand. The machine's host is reached through a guard
// (guarded_host.hpp) that runs its calls on threads of their own and waits for each within a
// bound, so that no audio library can hold its caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_audio::output {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", …, "F64".
std::string_view short_name(SampleFormat format);
// Bytes of one sample as a buffer holds it.
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;

    bool operator==(const StreamConfig&) const = default;
};

// Called on the output's thread with the device buffer: `samples` interleaved samples of the
// stream's format at `data`. Answers how many frames at the head of the buffer came from the
// source; the rest is silence, because the source had nothing more ready (none: it is idle). A
// stream may hand the device the whole buffer or only that head. Must not block, lock or
// allocate.
using DataCallback = std::function<std::size_t(void* data, std::size_t samples)>;
// Called when the stream fails (the device is lost, among others), with the host's text.
using ErrorCallback = std::function<void(const std::string& error)>;

// Wakes a stream's thread that waits for the source to have sound: the stream arms it before
// it asks the source a last time and waits on its descriptor, and the source rings it after
// queuing sound, which writes the descriptor only while the stream is armed. Ringing is
// neither a lock nor a wait, so the engine's threads may ring at any time.
//
// It also tells the stream whether the sound under way has more to come: a source that has
// none queued may be late (more is coming, and is worth waiting for) or done (the sound ended,
// or nothing plays). The source says so before it queues the first frames of a sound and
// after it queued the last, so a stream that reads it before asking, finds nothing more to
// come and then gets less than it asked for has been given the whole sound.
class Doorbell {
public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // The source's side: `ring` once sound was queued; `set_more_to_come` rings too when the
    // sound has no more, so that a stream waiting for the rest starts on what it has.
    void ring() noexcept;
    void set_more_to_come(bool more) noexcept;
    // The stream's side: `arm` before the source is asked, `disarm` once it answered or the
    // wait is over; `fd` turns readable when rung (or woken), and `clear` makes it quiet again.
    void arm() noexcept;
    void disarm() noexcept;
    int fd() const { return fd_; }
    void clear() noexcept;
    bool more_to_come() const noexcept { return more_.load(std::memory_order_acquire); }
    // Makes `fd` readable whether armed or not: the stream's owner wakes its thread to stop it.
    void wake() noexcept;

private:
    int fd_ = -1;
    std::atomic<bool> armed_{false};
    std::atomic<bool> more_{false};
};

class Stream {
public:
    // Stops the stream and closes its device. The hosts' own streams have done so, and run no
    // more callbacks, when the destructor returns. A guarded stream (guarded_host.hpp) does it
    // afterwards on a thread of its own, so its callbacks may run until that thread has paused
    // it (a callback must hold what it uses); a new stream on the same device waits for the
    // close, within the bound.
    virtual ~Stream() = default;
    virtual std::expected<void, std::string> play() = 0;
    virtual std::expected<void, std::string> pause() = 0;
    // How long the device has taken no frames while the stream plays (less what starting may
    // take): zero while it takes them, and for a stream that cannot tell. Answers at once,
    // from any thread.
    virtual std::chrono::nanoseconds stalled_for() const { return {}; }
    // What the source rings when it queues sound; none for a stream that asks on its own
    // clock (it asks again soon anyway).
    virtual std::shared_ptr<Doorbell> doorbell() const { return nullptr; }
};

class Device {
public:
    virtual ~Device() = default;
    // None when the name cannot be read.
    virtual std::optional<std::string> name() const = 0;
    virtual bool supports_output() const = 0;
    virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
    virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // Waits, within the host's own bound, until it can answer; the error says why it cannot.
    virtual std::expected<void, std::string> wait_ready() { return {}; }
    // Every device the host knows, in its own order.
    virtual std::expected<std::vector<std::shared_ptr<Device>>, std::string> devices() = 0;
    // None when there is no default output device; the error says why the host could not
    // answer.
    virtual std::expected<std::shared_ptr<Device>, std::string> default_output_device() = 0;
    // Names of the devices that play, as far as the host knows them without waiting for the
    // audio system: this one lists afresh; a host that keeps a list answers it and has it
    // refreshed (right after start it waits a little for the first listing; empty when none
    // came).
    virtual std::expected<std::vector<std::string>, std::string> output_device_names();
    // Runs the calling thread (a stream's callback thread) at real-time priority.
    virtual std::expected<void, std::string> promote_current_thread(std::uint32_t sample_rate);
    // Runs the calling thread (the engine's mixer, which feeds the callback) at real-time
    // priority below the callback's. The engine asks only once the callback's thread was
    // promoted, so that the mixer never outranks the thread it feeds.
    virtual std::expected<void, std::string> promote_mixer_thread();
};

// Names of those of `devices` that play and whose name can be read, in their order.
std::vector<std::string> output_device_names(const std::vector<std::shared_ptr<Device>>& devices);

// Real-time priorities: the output thread above every thread that is not real-time, the
// mixer that feeds it just below, both below the sound server's own threads (PulseAudio asks
// for 5 by default, PipeWire gets 20 from the desktop's real-time broker): a stretched step of
// several milliseconds must never hold the server off its processor.
inline constexpr int kOutputPriority = 4;
inline constexpr int kMixerPriority = 3;
static_assert(0 < kMixerPriority && kMixerPriority < kOutputPriority && kOutputPriority < 5);

// SCHED_FIFO at `priority` for the calling thread; the error is the system's reason.
std::expected<void, std::string> promote_to_realtime(int priority = kOutputPriority);

// Where the lines an audio library prints of its own go, one line a call.
using LibraryLog = std::function<void(std::string_view line)>;

// The host start-up takes: the null host when CORVANE_AUDIO_HOST is "null", else ALSA behind
// the guard, its libraries' own lines going to `log` (none: nowhere).
std::shared_ptr<Host> default_host(LibraryLog log = {});

}  // namespace quarn_audio::output
