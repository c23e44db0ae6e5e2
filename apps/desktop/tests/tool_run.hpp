// Outside tools (sox, ffprobe) run by the process tests, by argument vector.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace corvane_test {

// Runs a tool found on PATH; answers its standard output, or nothing when it cannot start
// or ends with a failure.
inline std::optional<std::string> tool(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC)) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// ffprobe's view of the first audio stream: [codec, rate as text, channels, frames].
inline Json probe_stream(const fs::path& file) {
    auto text = tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels,duration_ts",
                      "-of", "json", file.string()});
    if (!text) return Json(nullptr);
    const Json s = Json::parse(*text)["streams"][0];
    return Json{s["codec_name"], s["sample_rate"], s["channels"], s["duration_ts"]};
}

}  // namespace corvane_test
