// Fixtures of the translation tests: a folder laid out like the program's resources and
// models, with our fake model server in place of the real ones, and a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane_desktop/json.hpp"
#include "corvane_desktop/translate_engine.hpp"
#include "test_support.hpp"

namespace corvane_test {

namespace te = corvane_desktop::translate_engine;

// A loopback port nothing listens on at the moment of the call.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Starts a program with the given argument vector and stdio on the null device.
inline pid_t spawn_program(const std::string& path, const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    std::vector<std::string> store = argv;
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

inline void kill_and_reap(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

// root/res: "translate_server.py" and (optionally) "llama/x64/llama-server" as our fake;
// root/models: the model file. The fake reads its script from the models folder and logs
// every request there.
class ModelFolders {
public:
    ModelFolders() {
        char tmpl[] = "/tmp/corvane-model-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        fs::create_directories(res());
        fs::create_directories(models());
        write_file(res() / "translate_server.py", "# stand-in\n");
        write_file(models() / te::MODEL_FILE_NAME, "model");
    }
    ~ModelFolders() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root() const { return root_; }
    fs::path res() const { return root_ / "res"; }
    fs::path models() const { return root_ / "models"; }

    void install_native() {
        fs::create_directories(res() / "llama" / "x64");
        fs::create_symlink(FAKE_MODEL_SERVER_EXE, res() / "llama" / "x64" / "llama-server");
    }

    // A configuration with short pauses on a free port; the interpreter is the fake.
    te::ModelConfig config() const {
        te::ModelConfig c;
        c.models_dir = models();
        c.script = res() / "translate_server.py";
        c.python = FAKE_MODEL_SERVER_EXE;
        c.server.port = free_port();
        c.server.health_pause = std::chrono::milliseconds(20);
        c.server.port_attempts = 20;
        c.server.port_connect_timeout = std::chrono::milliseconds(50);
        c.server.port_pause = std::chrono::milliseconds(10);
        c.server.stale_pause = std::chrono::milliseconds(50);
        c.server.idle_check = std::chrono::milliseconds(50);
        // Generous where a wait only ends a failure, since sanitizer builds on busy cores are
        // slow: a health probe that ran out would be sent again, and a request that ran out
        // would fall back to the dictionary.
        c.server.start_request_timeout = std::chrono::milliseconds(30'000);
        c.server.health_limit = std::chrono::milliseconds(30'000);
        c.server.request_timeout = std::chrono::milliseconds(30'000);
        return c;
    }

    void script(const Json& s) const { write_file(models() / "fake_server.json", s.dump()); }

    // Every logged request, in order. A last line without its line feed is still being
    // written by a server that runs on.
    std::vector<Json> log() const {
        std::vector<Json> out;
        const std::string text = read_file(models() / "fake_server.log");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            if (end > start) out.push_back(Json::parse(text.substr(start, end - start)));
        return out;
    }
    // The logged requests to one path.
    std::vector<Json> requests(std::string_view path) const {
        std::vector<Json> out;
        for (auto& e : log())
            if (e.contains("path") && e["path"] == path) out.push_back(e);
        return out;
    }
    std::size_t starts() const {
        std::size_t n = 0;
        for (auto& e : log()) n += e.contains("argv");
        return n;
    }

private:
    fs::path root_;
};

}  // namespace corvane_test
