// The local translation model: where its files and server programs are, the server child
// process (started on first use, stopped when idle or at orderly exit), the translator that
// sends it prompts, and the model file with its resumable download.
//
// The server programs (`llama-server`, or Python running "translate_server.py") are outside
// programs: this module only finds, starts, probes and stops them and speaks their HTTP. The
// HTTP client is libcurl; child processes are started with posix_spawn and an argument
// vector, never a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/json.hpp"
#include "quarn_core/translate.hpp"

namespace corvane_desktop::translate_engine {

namespace fs = std::filesystem;

inline constexpr std::string_view MODEL_FILE_NAME = "HY-MT1.5-1.8B-Q4_K_M.gguf";
inline constexpr std::string_view SERVER_SCRIPT_NAME = "translate_server.py";
inline constexpr std::string_view PID_FILE_NAME = "translate_engine.pid";
inline constexpr std::string_view PYTHON_ENV = "CORVANE_PYTHON";
// The size of the published model file; a partial download of exactly this size is complete.
inline constexpr std::uint64_t MODEL_SIZE = 1'133'080'512;
// A model file of more bytes than this counts as ready.
inline constexpr std::uint64_t READY_ABOVE = 999'999'999;

// Where the server listens and how long each wait lasts.
struct ServerSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 18081;
    unsigned context_size = 2048;
    int gpu_layers = -1;
    std::chrono::milliseconds start_request_timeout{2'000};
    std::chrono::milliseconds health_pause{500};
    std::chrono::milliseconds health_limit{60'000};
    unsigned port_attempts = 20;
    std::chrono::milliseconds port_connect_timeout{100};
    std::chrono::milliseconds port_pause{100};
    std::chrono::milliseconds stale_pause{400};
    std::chrono::milliseconds idle_check{30'000};
    std::chrono::seconds idle_limit{600};
    std::chrono::milliseconds request_timeout{120'000};

    std::string url(std::string_view path) const;
};

struct ModelConfig {
    fs::path models_dir;
    fs::path script;
    fs::path python;
    ServerSettings server{};

    fs::path model_path() const;
    // The folder holding `script` ("." when none) / "llama" / "x64" / "llama-server".
    fs::path native_server_path() const;
    // The folder holding the models folder ("." when none) / "translate_engine.pid".
    fs::path pid_file() const;
    bool native_available() const;
    bool python_available() const;
};

// The folder of the running program, where the server script and programs are looked for;
// empty when it cannot be told.
fs::path app_resource_dir();
// The models folder of the preferences, the script and the interpreter of the resource folder.
ModelConfig model_config();
ModelConfig model_config_for(const fs::path& resource_dir);
// `CORVANE_PYTHON` when set and not blank (trimmed), else the first interpreter found under
// the resource folder's "python", else resource folder / "python" / "bin" / "python3".
fs::path default_python_path(const fs::path& resource_dir);

// The operating-system gate of the model engine. The system's version tool is run once per
// process; when it cannot be run at all the engine is allowed (as on Linux, which has none).
// The runner answers the tool's standard output, or nothing when it cannot be run.
using VersionRunner = std::function<std::optional<std::string>()>;
bool os_version_supported(std::string_view version_output);
bool os_supports_with(const VersionRunner& run);
bool os_supports_native_engine();

// Hardware threads available to this process, at most 32; 4 when unknown.
unsigned server_thread_count();
// The two command lines, program first.
std::vector<std::string> native_command(const ModelConfig& config, unsigned threads);
std::vector<std::string> python_command(const ModelConfig& config, unsigned threads);
// Whether `pid` is a process of this user whose argument vector is exactly one of our two
// command lines: only such a process named by the pid file is stopped.
bool is_our_server_process(pid_t pid, const ModelConfig& config, unsigned threads);
// The process id a pid file's text names: unsigned decimal digits (white space around them
// allowed), neither 0 nor beyond the range of process ids.
std::optional<pid_t> parse_pid(std::string_view text);
// "exit status: N" or "signal: N", from a waitpid status.
std::string exit_status_text(int wait_status);
// Whether the server has been idle long enough: whole seconds since its last use above the limit.
bool idle_expired(std::chrono::steady_clock::duration since_last_use, std::chrono::seconds limit);

// What a target language code means to the model: the code it is sent as and the language
// named in the native prompt.
struct TargetInfo {
    std::string_view code;
    std::string_view language;
    bool operator==(const TargetInfo&) const = default;
};
TargetInfo target_info(std::string_view target);

// Token budgets, in single precision from the texts' character counts.
std::uint32_t single_budget(std::string_view text);
std::uint32_t batch_budget(std::span<const std::string> texts);

std::string native_prompt(std::string_view text, std::string_view language);
std::string python_prompt(std::string_view text, std::string_view code);
std::string batch_prompt(std::span<const std::string> texts);
// The request bodies, keys in alphabetical order.
std::string native_body(std::string_view prompt, std::uint32_t budget);
std::string python_body(std::string_view prompt, std::uint32_t budget, bool raw);
// The translations a batch reply gives, in order: list numbers stripped, empty lines skipped,
// reading stopped at an echo of the prompt or once `count` lines are taken.
std::vector<std::string> batch_reply_lines(std::string_view reply, std::size_t count);

// The local model translator and its server.
class TranslationEngine final : public quarn_core::translate::Translator {
public:
    // An engine when the system allows it, the model file exists and a server program is
    // present; no server is started yet. Nothing when the idle watcher cannot be started.
    static std::unique_ptr<TranslationEngine> try_start(const ModelConfig& config);
    ~TranslationEngine() override;
    TranslationEngine(const TranslationEngine&) = delete;
    TranslationEngine& operator=(const TranslationEngine&) = delete;

    // Reuses the running server or starts one (blocking, up to a minute). A failed start is
    // final for this engine.
    std::expected<void, std::string> ensure_server();
    // The reply's text, trimmed, or nothing.
    std::optional<std::string> post_native(std::string_view prompt, std::uint32_t budget);
    std::optional<std::string> post_python(std::string_view prompt, std::uint32_t budget, bool raw);

    std::optional<std::string> en_to_zh(std::string_view text) override;
    std::optional<std::string> zh_to_en(std::string_view text) override;
    std::vector<std::optional<std::string>> en_to_zh_batch(std::span<const std::string> texts) override;
    std::optional<std::string> en_to_target(std::string_view text, std::string_view target) override;

    bool uses_python() const { return use_python_; }
    const ModelConfig& config() const { return config_; }
    // The process id of the running server, if any.
    std::optional<pid_t> server_pid() const;
    // Stops and reaps the server this engine started, and removes the pid file.
    void stop_server();

    struct Inner;

private:
    TranslationEngine(ModelConfig config, std::shared_ptr<Inner> inner, bool use_python);
    void touch();

    ModelConfig config_;
    std::shared_ptr<Inner> inner_;
    bool use_python_;
};

// Stops the server of the installed model translator, if one runs; for the program's
// orderly exit.
void stop_installed_server();

// ---------------------------------------------------------------------------------------
// The model file

// "missing", "ready", or {"error": "模型文件不完整，请重新下载"}.
struct ModelStatus {
    enum class Kind { Missing, Ready, Error };
    Kind kind = Kind::Missing;
    std::string message;
    bool operator==(const ModelStatus&) const = default;
};
void to_json(Json& j, const ModelStatus& s);

struct ModelInfo {
    ModelStatus status;
    std::string model_path;
    std::string models_dir;
    bool engine_present = false;
    std::uint64_t size_bytes = 0;
    std::uint64_t partial_bytes = 0;
    bool os_supported = false;
};
void to_json(Json& j, const ModelInfo& info);

ModelInfo model_status(const ModelConfig& config);
// Removes the model file, its partial download and the ".part"/".tmp" leftovers, in that
// order; the first failed removal is the error.
std::expected<void, std::string> delete_model(const ModelConfig& config);

// The three download sources, in the order they are tried.
std::vector<std::string> default_endpoints();

struct DownloadOptions {
    std::vector<std::string> endpoints = default_endpoints();
    std::uint64_t expected_size = MODEL_SIZE;
    // Schemes a redirect may lead to (libcurl's list form).
    std::string redirect_protocols = "https";
    std::chrono::milliseconds connect_timeout{12'000};
    std::chrono::milliseconds total_timeout{3'600'000};
};

using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;
// Downloads the model into the models folder, resuming the partial file. Answers whether it
// stopped because it was cancelled (true) or completed (false), or the failure text.
std::expected<bool, std::string> download_model(const fs::path& models_dir, const std::function<bool()>& is_cancelled,
                                                 const ProgressCallback& on_progress,
                                                 const DownloadOptions& options = {});

}  // namespace corvane_desktop::translate_engine
