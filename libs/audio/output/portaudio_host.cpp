/*
 * Exposes PortAudio devices and streams through the output interfaces. The host initialises
 * PortAudio lazily under its mutex and hands itself to each device and stream, keeping the library
 * alive until the last stream closes. Each stream owns a context that PortAudio's callbacks reach
 * through a raw pointer: the data callback forwards interleaved samples, and the finished callback
 * reports an end the stream did not ask for as a lost device. Every PortAudio call is made under
 * the host mutex.
 */
#include "quarn_audio/output/portaudio_host.hpp"

#include <atomic>
#include <cmath>

#include <alsa/error.h>
#include <portaudio.h>

namespace quarn_audio::output {

namespace {

// Devices reporting more channels than this get kFallbackChannels by default.
constexpr std::uint16_t kMaxDeviceChannels = 8;
constexpr std::uint16_t kFallbackChannels = 2;
constexpr const char* kStoppedUnasked = "the output stream stopped: the device is no longer available";

std::string pa_text(PaError err) { return Pa_GetErrorText(err); }

// ALSA writes every probe PortAudio makes of an absent card to standard error; the outcome
// reaches the user through our own errors instead.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// I64, U16, U32, U64 and F64 have no PortAudio counterpart and yield nullopt.
std::optional<PaSampleFormat> pa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return paFloat32;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::I24: return paInt24;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I8: return paInt8;
        case SampleFormat::U8: return paUInt8;
        default: return std::nullopt;
    }
}

// What the callbacks of one stream share with it; outlives the PortAudio stream.
struct StreamContext {
    DataCallback data;
    ErrorCallback error;
    std::uint16_t channels = 0;
    // Set before every stop or close so that the finished callback it triggers is not taken for a
    // failure.
    std::atomic<bool> stopping{false};
};

int on_data(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
            void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    // Output is interleaved, so the sample count is frames times channels: 256 frames of stereo
    // give 512. The callback's result is ignored and the stream always continues.
    ctx->data(output, static_cast<std::size_t>(frames) * ctx->channels);
    return paContinue;
}

// PortAudio reports no device loss as such: the stream just ends. One that ends while we did
// not stop it has failed.
void on_finished(void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    if (!ctx->stopping.load()) ctx->error(kStoppedUnasked);
}

class PortAudioStream final : public Stream {
public:
    PortAudioStream(std::shared_ptr<PortAudioHost> host, PaStream* stream, std::unique_ptr<StreamContext> ctx)
        : host_(std::move(host)), stream_(stream), ctx_(std::move(ctx)) {}

    // stopping is set first so closing a running stream raises no error; ctx_ is destroyed only
    // after this body, once Pa_CloseStream has returned and callbacks are over.
    ~PortAudioStream() override {
        ctx_->stopping.store(true);
        std::lock_guard lock(host_->mutex());
        Pa_CloseStream(stream_);
    }

    std::expected<void, std::string> play() override {
        std::lock_guard lock(host_->mutex());
        // Cleared before starting, so a later unasked end is reported again.
        ctx_->stopping.store(false);
        if (PaError err = Pa_StartStream(stream_); err != paNoError) return std::unexpected(pa_text(err));
        return {};
    }

    std::expected<void, std::string> pause() override {
        ctx_->stopping.store(true);
        std::lock_guard lock(host_->mutex());
        // Pa_IsStreamActive returns 1 while active, 0 when not and a negative code on error;
        // anything but 1 is treated as nothing to stop.
        if (Pa_IsStreamActive(stream_) != 1) return {};
        if (PaError err = Pa_StopStream(stream_); err != paNoError) return std::unexpected(pa_text(err));
        return {};
    }

private:
    // Holding the host keeps Pa_Terminate from running while this stream is open.
    std::shared_ptr<PortAudioHost> host_;
    PaStream* stream_;
    std::unique_ptr<StreamContext> ctx_;
};

class PortAudioDevice final : public Device {
public:
    // The device info is copied at construction, so later changes in PortAudio are not seen.
    PortAudioDevice(std::shared_ptr<PortAudioHost> host, PaDeviceIndex index, const PaDeviceInfo& info)
        : host_(std::move(host)),
          index_(index),
          name_(info.name ? std::optional<std::string>(info.name) : std::nullopt),
          max_output_(info.maxOutputChannels),
          default_rate_(info.defaultSampleRate),
          latency_(info.defaultLowOutputLatency) {}

    std::optional<std::string> name() const override { return name_; }
    bool supports_output() const override { return max_output_ > 0; }

    std::expected<StreamConfig, std::string> default_output_config() const override {
        if (max_output_ <= 0) return std::unexpected(std::string("the device has no output channels"));
        // The negated comparison also rejects NaN; isfinite rejects infinity.
        if (!(default_rate_ > 0.0) || !std::isfinite(default_rate_))
            return std::unexpected(std::string("the device reports no sample rate"));
        // Six channels stay six, while a 32-channel device falls back to two instead of being
        // capped at eight.
        const auto channels =
            max_output_ <= kMaxDeviceChannels ? static_cast<std::uint16_t>(max_output_) : kFallbackChannels;
        // The rate is rounded, so 44100.0 gives 44100.
        return StreamConfig{channels, static_cast<std::uint32_t>(std::lround(default_rate_)), SampleFormat::F32};
    }

    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback error) override {
        auto format = pa_format(config.format);
        if (!format) return std::unexpected(std::string("unsupported sample format"));
        // The context is filled before opening because PortAudio may call on_data as soon as the
        // stream starts.
        auto ctx = std::make_unique<StreamContext>();
        ctx->data = std::move(data);
        ctx->error = std::move(error);
        ctx->channels = config.channels;
        PaStreamParameters out{};
        out.device = index_;
        out.channelCount = config.channels;
        out.sampleFormat = *format;
        out.suggestedLatency = latency_;
        std::lock_guard lock(host_->mutex());
        PaStream* stream = nullptr;
        // ctx.get() stays valid after the move into PortAudioStream, because moving a unique_ptr
        // keeps the object's address.
        if (PaError err = Pa_OpenStream(&stream, nullptr, &out, config.sample_rate, paFramesPerBufferUnspecified,
                                        paNoFlag, on_data, ctx.get());
            err != paNoError)
            return std::unexpected(pa_text(err));
        if (PaError err = Pa_SetStreamFinishedCallback(stream, on_finished); err != paNoError) {
            // Closed here because no PortAudioStream exists yet to close it.
            Pa_CloseStream(stream);
            return std::unexpected(pa_text(err));
        }
        return std::make_unique<PortAudioStream>(host_, stream, std::move(ctx));
    }

private:
    std::shared_ptr<PortAudioHost> host_;
    PaDeviceIndex index_;
    std::optional<std::string> name_;
    int max_output_;
    double default_rate_;
    double latency_;
};

}  // namespace

// Always built in a shared_ptr, because devices() and default_output_device() call
// shared_from_this.
std::shared_ptr<PortAudioHost> PortAudioHost::create() { return std::shared_ptr<PortAudioHost>(new PortAudioHost()); }

PortAudioHost::~PortAudioHost() {
    std::lock_guard lock(mu_);
    if (initialised_) Pa_Terminate();
}

// The caller must hold mu_. A failed initialisation leaves initialised_ false, so the next call
// retries.
std::expected<void, std::string> PortAudioHost::ensure_initialised() {
    if (initialised_) return {};
    // Installed before Pa_Initialize, which probes the ALSA cards.
    snd_lib_error_set_handler(quiet_alsa);
    if (PaError err = Pa_Initialize(); err != paNoError) return std::unexpected(pa_text(err));
    initialised_ = true;
    return {};
}

std::expected<std::vector<std::shared_ptr<Device>>, std::string> PortAudioHost::devices() {
    std::lock_guard lock(mu_);
    if (auto ok = ensure_initialised(); !ok) return std::unexpected(ok.error());
    const PaDeviceIndex count = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code.
    if (count < 0) return std::unexpected(pa_text(count));
    std::vector<std::shared_ptr<Device>> out;
    // Indices without device info are skipped, so a device's index need not match its position in
    // the list.
    for (PaDeviceIndex i = 0; i < count; ++i)
        if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i))
            out.push_back(std::make_shared<PortAudioDevice>(shared_from_this(), i, *info));
    return out;
}

std::shared_ptr<Device> PortAudioHost::default_output_device() {
    std::lock_guard lock(mu_);
    // Every failure, including one of initialisation, becomes nullptr and its text is lost.
    if (!ensure_initialised()) return nullptr;
    const PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    if (i == paNoDevice) return nullptr;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info) return nullptr;
    return std::make_shared<PortAudioDevice>(shared_from_this(), i, *info);
}

}  // namespace quarn_audio::output
