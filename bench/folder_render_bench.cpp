// Rendering a 60 s selection into a folder (free name claimed, origin record, render) beside
// the bare selection render of the same range, format and record into a fixed path. After
// the table: the ratio of the two (goal: at most 1.05).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>

#include "bench_audio.hpp"
#include "bench_support.hpp"
#include "quarn_drop/folder_render.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSourceRate = 44100;
constexpr double kIn = 5.0, kOut = 65.0;  // 60 s of a 70 s file

double g_ratio = 0;

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("corvane-folder-render-bench-" + std::to_string(::getpid()));
        fs::create_directories(d / "into");
        corvane_bench::write_wav16(d / "Door Slam.wav", kSourceRate, 2, kSourceRate * 70);
        return d;
    }();
    return dir;
}

void BM_RenderIntoFolder(benchmark::State& state) {
    const fs::path source = folder() / "Door Slam.wav";
    const fs::path into = folder() / "into";
    quarn_ptsl::SessionInfo destination;
    destination.audio_dir = into;
    destination.audio_dir_source = quarn_ptsl::AudioDirSource::FromFile;
    const auto options = quarn_drop::DropRenderOptions::from_args(false, {}, {}, {}, {});
    const auto format = quarn_drop::output_format(destination, options);
    const auto bext = quarn_drop::origin_record(source, kSourceRate, kIn, kOut);
    corvane_bench::compare(
        state,
        [&] {
            auto r = quarn_drop::render_into_session(source, destination, options, kIn, kOut);
            if (!r) state.SkipWithError(r.error().display().c_str());
        },
        [&] {
            auto r = quarn_audio::render::render_selection(source, folder() / "bare.wav", format, kIn, kOut,
                                                           options.fade, bext, nullptr, {}, false);
            if (!r) state.SkipWithError(r.error().display().c_str());
        },
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(into, ec)) fs::remove(e.path(), ec);
        });
    g_ratio = state.counters["ratio"];
}

BENCHMARK(BM_RenderIntoFolder)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    folder();
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);  // the writer's header line per render
    benchmark::RunSpecifiedBenchmarks();
    if (g_ratio > 0) std::printf("render_into_session / bare render_selection, 60 s selection: %.3f\n", g_ratio);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    benchmark::Shutdown();
    (void)quiet;
    return 0;
}
