// Shared fixtures of the application tests: a temporary HOME and a command harness over
// the real dispatcher with a real catalogue in that HOME.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/dispatch.hpp"
#include "corvane_desktop/host/main_thread.hpp"
#include "corvane_desktop/log_file.hpp"
#include "corvane_desktop/panic.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace corvane_test {

using corvane_desktop::Json;
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh HOME for the test; the old value comes back afterwards.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", home_.c_str(), 1);
        corvane_desktop::log_file::LAST_CLEANUP.store(0);
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    fs::path log_dir() const { return home_ / "Library/Logs/Corvane"; }
    fs::path data_dir() const { return home_ / "Library/Application Support/Corvane"; }

    // Every line of every "crash" day file.
    std::string crash_log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(log_dir(), ec))
            if (e.path().filename().string().starts_with("crash-")) all += read_file(e.path());
        return all;
    }

    fs::path home_;
    std::optional<std::string> old_home_;
};

// The crash-log hook, installed once per test process as start-up would.
inline void ensure_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] { corvane_desktop::install_panic_hook(); });
}

// Calls commands through the dispatcher as a front door would, with the test's thread as
// the main thread.
class Harness {
public:
    explicit Harness(const fs::path& data_dir,
                     std::span<const corvane_desktop::CommandEntry> list = corvane_desktop::command_list(),
                     std::shared_ptr<corvane_desktop::host::MainWindow> window = nullptr)
        : window_(std::move(window)),
          main_(std::make_shared<corvane_desktop::host::QueueMainThread>()),
          runtime_(std::make_shared<corvane_desktop::Runtime>(corvane_desktop::Runtime::Options{2, 2})) {
        fs::create_directories(data_dir);
        repo_ = quarn_core::SqliteRepository::open(data_dir / "quarn.db").value();
        state_ = std::make_unique<corvane_desktop::AppState>(repo_, nullptr,
                                                             corvane_desktop::AudioBridge::spawn(std::nullopt));
        app_.emplace(main_, runtime_, [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(events_mu_);
            events_.emplace_back(std::string(name), payload);
        }, window_);
        dispatcher_.emplace(list, *state_, *app_);
    }
    ~Harness() { runtime_->shutdown(); }

    corvane_desktop::Answer call(std::string name, corvane_desktop::Payload payload = Json::object()) {
        auto answer = std::make_shared<std::optional<corvane_desktop::Answer>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        dispatcher_->handle(corvane_desktop::Request{std::move(name), std::move(payload),
                                                     [answer, done, main = main_](corvane_desktop::Answer a) {
                                                         // Handed to the main thread, like every
                                                         // answer a front door writes.
                                                         main->post([answer, done, a = std::move(a)]() mutable {
                                                             *answer = std::move(a);
                                                             done->store(true);
                                                         });
                                                     }});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done->load() && std::chrono::steady_clock::now() < deadline)
            main_->run_one(std::chrono::milliseconds(10));
        if (!done->load()) return std::unexpected(std::string("no answer"));
        return std::move(**answer);
    }

    corvane_desktop::Answer call_json(std::string name, std::string_view payload) {
        return call(std::move(name), Json::parse(payload));
    }

    std::vector<std::pair<std::string, Json>> events() {
        std::lock_guard lock(events_mu_);
        return events_;
    }

    corvane_desktop::AppState& state() { return *state_; }
    std::shared_ptr<quarn_core::SqliteRepository> repo() { return repo_; }
    corvane_desktop::host::AppHandle& app() { return *app_; }
    corvane_desktop::host::QueueMainThread& main() { return *main_; }
private:
    std::shared_ptr<corvane_desktop::host::MainWindow> window_;
    std::shared_ptr<corvane_desktop::host::QueueMainThread> main_;
    std::shared_ptr<corvane_desktop::Runtime> runtime_;
    std::shared_ptr<quarn_core::SqliteRepository> repo_;
    std::unique_ptr<corvane_desktop::AppState> state_;
    std::optional<corvane_desktop::host::AppHandle> app_;
    std::optional<corvane_desktop::Dispatcher> dispatcher_;
    std::mutex events_mu_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace corvane_test
