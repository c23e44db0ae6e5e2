#include "quarn_audio/output/alsa_host.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include "alsa_stream.hpp"

namespace quarn_audio::output {

namespace {

constexpr std::string_view kDefaultPcm = "default";
constexpr std::uint16_t kMaxDeviceChannels = 8;
constexpr std::uint16_t kFallbackChannels = 2;
constexpr unsigned kPreferredRates[] = {48000, 44100};
// The device buffer: short enough for a prompt start and position, long enough that a
// desktop sound server is not starved.
constexpr unsigned kBufferMicros = 80'000;
constexpr unsigned kPeriodMicros = 20'000;
// How many PCMs one device may play through before the chain counts as not JACK's.
constexpr int kMaxChainDepth = 8;

// ---- ALSA's own lines ----

// The logs of the hosts alive, the newest in force, and the handler ALSA had before the
// first of them, given back when the last is gone.
struct LogRegistry {
    std::mutex mu;
    std::vector<std::pair<const void*, LibraryLog>> logs;
    snd_lib_error_handler_t previous = nullptr;
};

// Never destroyed: a thread still inside ALSA when the process ends may yet report.
LogRegistry& g_logs = *new LogRegistry;

// Formats a line as ALSA's default handler prints it, and hands it to the log.
void on_alsa_error(const char* file, int line, const char* function, int err, const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string text = fmt::format("ALSA lib {}:{}:({}) {}", file ? file : "?", line, function ? function : "?", message);
    if (err != 0) text += fmt::format(": {}", snd_strerror(err));
    std::lock_guard lock(g_logs.mu);
    if (!g_logs.logs.empty() && g_logs.logs.back().second) g_logs.logs.back().second(text);
}

void add_log(const void* owner, LibraryLog log) {
    std::lock_guard lock(g_logs.mu);
    if (g_logs.logs.empty()) {
        g_logs.previous = snd_lib_error;
        snd_lib_error_set_handler(on_alsa_error);
    }
    g_logs.logs.emplace_back(owner, std::move(log));
}

void remove_log(const void* owner) {
    std::lock_guard lock(g_logs.mu);
    std::erase_if(g_logs.logs, [&](const auto& entry) { return entry.first == owner; });
    if (g_logs.logs.empty()) snd_lib_error_set_handler(g_logs.previous);
}

// ---- the configuration ----

// ALSA's configuration read afresh, as a program started now would read it. Which device
// "default" is (the desktop's sound server or a card) is settled while the files are read,
// by hooks that look whether the server runs, so the global configuration, read once,
// would keep what held at start. Nothing opened from it keeps it.
class FreshConfig {
public:
    FreshConfig() { status_ = snd_config_update_r(&top_, &update_, nullptr); }
    ~FreshConfig() {
        if (top_) snd_config_delete(top_);
        if (update_) snd_config_update_free(update_);
    }
    FreshConfig(const FreshConfig&) = delete;
    FreshConfig& operator=(const FreshConfig&) = delete;

    // Null when the files could not be read; `status` is then ALSA's code.
    snd_config_t* top() const { return top_; }
    int status() const { return status_ < 0 ? status_ : -ENOENT; }

    bool defines_pcm(std::string_view name) const {
        snd_config_t* node = nullptr;
        return top_ && snd_config_search(top_, fmt::format("pcm.{}", name).c_str(), &node) >= 0;
    }

private:
    snd_config_t* top_ = nullptr;
    snd_config_update_t* update_ = nullptr;
    int status_ = 0;
};

// ---- JACK ----

// Whether a server listens on the Unix socket at `path` (a full backlog counts).
bool socket_accepts(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN ||
                    errno == EINPROGRESS;
    ::close(fd);
    return ok;
}

bool config_routes_to_jack(snd_config_t* top, snd_config_t* conf, int depth);

// Whether the PCM `name`, or a PCM it plays through, is of ALSA's "jack" type.
bool pcm_routes_to_jack(snd_config_t* top, const char* name, int depth) {
    if (depth > kMaxChainDepth || !top) return false;
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(top, "pcm", name, &definition) < 0) return false;
    const bool jack = config_routes_to_jack(top, definition, depth);
    snd_config_delete(definition);
    return jack;
}

bool config_routes_to_jack(snd_config_t* top, snd_config_t* conf, int depth) {
    snd_config_t* node = nullptr;
    const char* text = nullptr;
    if (snd_config_search(conf, "type", &node) >= 0 && snd_config_get_string(node, &text) >= 0 &&
        std::string_view(text) == "jack")
        return true;
    // The slave of the converting plugins, the playback side of "asym".
    for (const char* key : {"slave.pcm", "playback.pcm"}) {
        if (snd_config_search(conf, key, &node) < 0) continue;
        if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) return config_routes_to_jack(top, node, depth + 1);
        if (snd_config_get_string(node, &text) >= 0) return pcm_routes_to_jack(top, text, depth + 1);
    }
    return false;
}

// Which devices may reach the JACK client library: those that lead to JACK, and only while
// its server runs.
class JackGate {
public:
    enum class Way { NotJack, JackRunning, JackStopped };

    explicit JackGate(const FreshConfig& config) : top_(config.top()) {}

    Way way_of(const std::string& name) {
        if (!pcm_routes_to_jack(top_, name.c_str(), 0)) return Way::NotJack;
        // Asked once per gate. A plain tri-state rather than an optional<bool>, whose flag
        // GCC 12 calls "maybe uninitialized" once this is inlined into the listing.
        if (server_ == Server::Unknown) server_ = jack_server_running() ? Server::Running : Server::Stopped;
        return server_ == Server::Running ? Way::JackRunning : Way::JackStopped;
    }

private:
    enum class Server { Unknown, Running, Stopped };
    snd_config_t* top_;
    Server server_ = Server::Unknown;
};

// ---- PCMs ----

struct PcmHandle {
    snd_pcm_t* pcm = nullptr;
    PcmHandle() = default;
    PcmHandle(const PcmHandle&) = delete;
    PcmHandle& operator=(const PcmHandle&) = delete;
    ~PcmHandle() {
        if (pcm) snd_pcm_close(pcm);
    }
    snd_pcm_t* release() { return std::exchange(pcm, nullptr); }
};

// Opened without waiting for a device another program holds.
int open_pcm(PcmHandle& handle, const std::string& name, const FreshConfig& config) {
    if (!config.top()) return config.status();
    return snd_pcm_open_lconf(&handle.pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, config.top());
}

// The configuration the device is offered with; the error is ALSA's code.
std::expected<StreamConfig, int> probe(const std::string& name, const FreshConfig& fresh) {
    PcmHandle h;
    if (int rc = open_pcm(h, name, fresh); rc < 0) return std::unexpected(rc);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (int rc = snd_pcm_hw_params_any(h.pcm, hw); rc < 0) return std::unexpected(rc);
    unsigned max_channels = 0;
    snd_pcm_hw_params_get_channels_max(hw, &max_channels);
    const auto channels = max_channels >= 1 && max_channels <= kMaxDeviceChannels
                              ? static_cast<std::uint16_t>(max_channels)
                              : kFallbackChannels;
    unsigned rate = 0;
    for (unsigned r : kPreferredRates) {
        if (snd_pcm_hw_params_test_rate(h.pcm, hw, r, 0) == 0) {
            rate = r;
            break;
        }
    }
    if (rate == 0) {
        rate = kPreferredRates[0];
        if (int rc = snd_pcm_hw_params_set_rate_near(h.pcm, hw, &rate, nullptr); rc < 0) return std::unexpected(rc);
    }
    return StreamConfig{channels, rate, SampleFormat::F32};
}

std::optional<snd_pcm_format_t> alsa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
        case SampleFormat::I32: return SND_PCM_FORMAT_S32;
        case SampleFormat::I16: return SND_PCM_FORMAT_S16;
        case SampleFormat::U16: return SND_PCM_FORMAT_U16;
        case SampleFormat::U8: return SND_PCM_FORMAT_U8;
        default: return std::nullopt;
    }
}

// Opens `name` and sets it up for `config` exactly.
std::expected<OpenedPcm, std::string> open_configured(const std::string& name, const StreamConfig& config,
                                                      const FreshConfig& fresh) {
    auto format = alsa_format(config.format);
    if (!format) return std::unexpected(std::string("unsupported sample format"));
    PcmHandle h;
    if (int rc = open_pcm(h, name, fresh); rc < 0) return std::unexpected(alsa_text(rc));
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned buffer_us = kBufferMicros, period_us = kPeriodMicros;
    int rc = snd_pcm_hw_params_any(h.pcm, hw);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(h.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(h.pcm, hw, *format);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(h.pcm, hw, config.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(h.pcm, hw, config.sample_rate, 0);
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_time_near(h.pcm, hw, &buffer_us, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_time_near(h.pcm, hw, &period_us, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params(h.pcm, hw);
    if (rc < 0) return std::unexpected(alsa_text(rc));
    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (period == 0) return std::unexpected(std::string("the device reports no period size"));

    // Playing starts once the buffer is full; the thread writes whenever a period is free.
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    rc = snd_pcm_sw_params_current(h.pcm, sw);
    if (rc >= 0) rc = snd_pcm_sw_params_set_start_threshold(h.pcm, sw, buffer);
    if (rc >= 0) rc = snd_pcm_sw_params_set_avail_min(h.pcm, sw, period);
    if (rc >= 0) rc = snd_pcm_sw_params(h.pcm, sw);
    if (rc < 0) return std::unexpected(alsa_text(rc));
    return OpenedPcm{h.release(), period, buffer};
}

// Opens `name` for `config` as a stream plays it: directly, or through ALSA's converting plug
// when the device does not take the configuration as it is.
std::expected<OpenedPcm, std::string> open_for_stream(const std::string& name, const StreamConfig& config) {
    const FreshConfig fresh;
    // A device that leads to JACK is opened only while its server runs: its client library
    // may hang otherwise.
    if (JackGate(fresh).way_of(name) == JackGate::Way::JackStopped) return std::unexpected(alsa_text(-ENOENT));
    auto opened = open_configured(name, config, fresh);
    if (!opened && name.find('"') == std::string::npos) {
        if (auto plugged = open_configured(fmt::format("plug:SLAVE=\"{}\"", name), config, fresh)) opened = *plugged;
    }
    return opened;
}

class AlsaDevice final : public Device {
public:
    AlsaDevice(std::string name, std::chrono::milliseconds idle_before_suspend,
               std::optional<StreamConfig> config = std::nullopt)
        : name_(std::move(name)), idle_before_suspend_(idle_before_suspend), config_(config) {}

    std::optional<std::string> name() const override { return name_; }
    bool supports_output() const override { return true; }

    std::expected<StreamConfig, std::string> default_output_config() const override {
        if (config_) return *config_;
        auto probed = probe(name_, FreshConfig());
        if (!probed) return std::unexpected(alsa_text(probed.error()));
        return *probed;
    }

    std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const StreamConfig& config,
                                                                           DataCallback data,
                                                                           ErrorCallback error) override {
        auto opened = open_for_stream(name_, config);
        if (!opened) return std::unexpected(opened.error());
        return make_alsa_stream(*opened, config, std::move(data), std::move(error),
                                [name = name_, config] { return open_for_stream(name, config); },
                                idle_before_suspend_);
    }

private:
    std::string name_;
    std::chrono::milliseconds idle_before_suspend_;
    std::optional<StreamConfig> config_;
};

std::optional<std::string> hint_value(void* hint, const char* id) {
    char* value = snd_device_name_get_hint(hint, id);
    if (!value) return std::nullopt;
    std::string out(value);
    std::free(value);
    return out;
}

}  // namespace

bool jack_server_running(const std::string& socket_dir) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    const std::string name = server && *server ? server : "default";
    const auto uid = ::getuid();
    // JACK 2's request socket, then JACK 1's.
    return socket_accepts(fmt::format("{}/jack_{}_{}_0", socket_dir, name, uid)) ||
           socket_accepts(fmt::format("{}/jack-{}/{}/jack_0", socket_dir, uid, name));
}

std::shared_ptr<AlsaHost> AlsaHost::create(LibraryLog log, std::chrono::milliseconds idle_before_suspend) {
    std::shared_ptr<AlsaHost> host(new AlsaHost(idle_before_suspend));
    add_log(host.get(), std::move(log));
    return host;
}

AlsaHost::~AlsaHost() { remove_log(this); }

std::expected<std::vector<std::shared_ptr<Device>>, std::string> AlsaHost::devices() {
    const FreshConfig fresh;
    if (!fresh.top()) return std::unexpected(alsa_text(fresh.status()));
    void** hints = nullptr;
    if (int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) return std::unexpected(alsa_text(rc));
    std::vector<std::string> names;
    if (fresh.defines_pcm(kDefaultPcm)) names.emplace_back(kDefaultPcm);
    for (void** h = hints; *h; ++h) {
        auto name = hint_value(*h, "NAME");
        auto io = hint_value(*h, "IOID");  // none: both ways
        if (!name || *name == "null" || (io && *io != "Output")) continue;
        if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
    }
    snd_device_name_free_hint(hints);

    // Nothing is opened here: a device is opened when it is chosen or played. One that leads
    // to JACK is left out while no JACK server runs.
    JackGate jack(fresh);
    std::vector<std::shared_ptr<Device>> out;
    for (auto& name : names)
        if (jack.way_of(name) != JackGate::Way::JackStopped) out.push_back(std::make_shared<AlsaDevice>(std::move(name), idle_before_suspend_));
    return out;
}

std::expected<std::shared_ptr<Device>, std::string> AlsaHost::default_output_device() {
    const std::string name(kDefaultPcm);
    const FreshConfig fresh;
    if (JackGate(fresh).way_of(name) == JackGate::Way::JackStopped) return nullptr;
    auto config = probe(name, fresh);
    if (!config) return nullptr;
    return std::make_shared<AlsaDevice>(name, idle_before_suspend_, *config);
}

}  // namespace quarn_audio::output
