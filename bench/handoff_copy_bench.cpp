// Copying chosen files into a folder (numbered names, exclusive creation, removal of a
// failed copy) beside a bare std::filesystem::copy_file loop over the same files.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "corvane_desktop/desktop_handoff.hpp"

namespace {

namespace fs = std::filesystem;

// Each source file is 1 << 20 = 1,048,576 bytes, so 200 files make about 200 MiB copied per side
// in every round.
constexpr int kFiles = 200;
constexpr std::size_t kFileBytes = 1 << 20;

double g_ratio = 0;

void BM_CopyFilesToDir(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "corvane-copy-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer; with no
    // folder to work in, the benchmark aborts.
    if (!mkdtemp(tmpl.data())) std::abort();
    const fs::path root = tmpl;
    fs::create_directories(root / "src");
    std::vector<std::string> paths;
    std::string bytes(kFileBytes, '\0');
    // The byte i is i * 131 + 7 truncated to char, so the content changes from byte to byte and is
    // not all zeros: byte 0 is 7, byte 1 is 138.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < kFiles; ++i) {
        const fs::path p = root / "src" / fmt::format("take {:03}.wav", i);
        std::ofstream(p, std::ios::binary) << bytes;
        paths.push_back(p.string());
    }
    const fs::path ours = root / "ours", bare = root / "bare";
    corvane_bench::compare(
        state,
        [&] {
            auto r = corvane_desktop::desktop_handoff::copy_files_to_dir(paths, ours.string());
            // The result must hold one entry per source path, and anything else aborts, because
            // timing a copy that only partly happened would be meaningless.
            if (!r || r->size() != paths.size()) std::abort();
        },
        [&] {
            // copy_file with default options fails by throwing when the target already exists, so
            // the bare folder must be empty before each round.
            for (const auto& p : paths) fs::copy_file(p, bare / fs::path(p).filename());
        },
        [&] {
            // Both destinations are removed and made again, so neither side meets the files of a
            // previous round.
            for (const auto& d : {ours, bare}) {
                fs::remove_all(d);
                fs::create_directories(d);
            }
        });
    g_ratio = state.counters["ratio"];
    state.counters["files"] = kFiles;
    fs::remove_all(root);
}

}  // namespace

BENCHMARK(BM_CopyFilesToDir)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ratio > 0) std::printf("copy_files_to_dir / copy_file loop (200 x 1 MB) = %.2fx\n", g_ratio);
    return 0;
}
