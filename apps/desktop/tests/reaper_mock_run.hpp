// Runs REAPER's start-up script under lua5.4 with the stand-in `reaper` table of
// reaper_mock.lua, as REAPER would at start-up, and reads back the calls it recorded.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace corvane_test {

// The Lua interpreter, when this machine has it.
inline std::optional<fs::path> lua_program() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const fs::path candidate = fs::path(dirs.substr(0, colon)) / "lua5.4";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

struct MockRun {
    std::optional<fs::path> home;  // none: HOME unset
    std::string project = "-";     // GetProjectPath's answer; "-": no such function
    int runs = 40;                 // deferred runs, 0.0625 s apart
    int loads = 1;                 // runs of the start-up script
    std::string flags;
    std::vector<std::string> queue_names;
    std::vector<std::string> extra_env;  // "NAME=value"
};

struct MockResult {
    int status = -1;
    std::string err;
    std::vector<std::vector<std::string>> calls;  // each recorded line's fields

    // The fields after the first of every call of that kind.
    std::vector<std::vector<std::string>> of(std::string_view kind) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls)
            if (!c.empty() && c[0] == kind) out.emplace_back(c.begin() + 1, c.end());
        return out;
    }
};

// Runs the stand-in in `cwd` with the folder variables of this process taken away.
inline MockResult run_reaper_mock(const fs::path& lua, const fs::path& startup, const fs::path& resource,
                                  const MockRun& run, const fs::path& cwd) {
    const fs::path calls = cwd / "reaper-calls.tsv";
    std::vector<std::string> args{lua.string(),
                                  CORVANE_SOURCE_DIR "/apps/desktop/tests/reaper_mock.lua",
                                  calls.string(),
                                  startup.string(),
                                  resource.string(),
                                  run.project,
                                  std::to_string(run.runs),
                                  std::to_string(run.loads),
                                  run.flags};
    args.insert(args.end(), run.queue_names.begin(), run.queue_names.end());
    std::vector<std::string> env = env_without_folder_vars();
    if (run.home) env.push_back("HOME=" + run.home->string());
    env.insert(env.end(), run.extra_env.begin(), run.extra_env.end());

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC)) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, lua.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    MockResult r;
    if (rc == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(err[0]);
    std::istringstream lines(read_file(calls));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        r.calls.push_back(std::move(fields));
    }
    return r;
}

}  // namespace corvane_test
