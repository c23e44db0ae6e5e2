// Whole-process starts of the program, the cost every scripted use and every process test
// pays: `call get_version_info` (the cheapest command) and a headless start whose input is
// empty. Each iteration starts the program and, beside it, a baseline: another build of the
// program named by CORVANE_BASELINE_EXE (for example one built from an earlier commit), or
// else `true`, the bare cost of starting a process. "ratio" is program / baseline in wall
// time; "cpu_ratio" the same in the processor time the started programs used, which a busy
// machine disturbs less.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program's data and log folders go to a temporary HOME; it plays on the null device.
std::vector<std::string> g_env;
fs::path g_home;

void make_env() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-start-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    g_home = tmpl;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        const auto name = v.substr(0, v.find('='));
        if (name == "HOME" || name.starts_with("XDG_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
            name == "CORVANE_AUDIO_HOST")
            continue;
        g_env.emplace_back(v);
    }
    g_env.push_back("HOME=" + g_home.string());
    g_env.push_back("CORVANE_AUDIO_HOST=null");
}

// Runs the program to its end with every standard stream on the null device (so stdin is
// empty), adding the processor time it used to `cpu_seconds`; false unless it exits with 0.
bool run(const std::string& exe, const std::vector<std::string>& args, double* cpu_seconds = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    std::vector<std::string> argv_store{exe};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : g_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return false;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    if (cpu_seconds) *cpu_seconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Start(benchmark::State& state, std::vector<std::string> args, std::string baseline) {
    const bool bare = baseline == "true";
    // The first start makes the catalogue; it is not what is measured.
    if (!run(CORVANE_DESKTOP_EXE, args) || (!bare && !run(baseline, args))) {
        state.SkipWithError("the program did not run");
        return;
    }
    bool ok = true;
    double cpu = 0, baseline_cpu = 0;
    corvane_bench::compare(
        state, [&] { ok = run(CORVANE_DESKTOP_EXE, args, &cpu) && ok; },
        [&] { ok = (bare ? run(baseline, {}, &baseline_cpu) : run(baseline, args, &baseline_cpu)) && ok; }, [] {});
    if (!ok) state.SkipWithError("a start failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = cpu / n * 1000;
    state.counters["baseline_cpu_ms"] = baseline_cpu / n * 1000;
    state.counters["cpu_ratio"] = baseline_cpu > 0 ? cpu / baseline_cpu : 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_env();
    const char* env = std::getenv("CORVANE_BASELINE_EXE");
    const std::string baseline = env && *env ? env : "true";
    std::printf("program: %s\nbaseline: %s\n", CORVANE_DESKTOP_EXE, baseline.c_str());
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"BM_CallGetVersionInfo", {"call", "get_version_info"}}, {"BM_HeadlessEmptyInput", {"--headless"}}})
        benchmark::RegisterBenchmark(name.c_str(), BM_Start, args, baseline)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(3.0);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    fs::remove_all(g_home, ec);
    benchmark::Shutdown();
    return 0;
}
