// A generated catalogue in its own temporary folder, shared by the catalogue benchmarks, and
// the timing of an operation beside its bare baseline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "quarn_core/sqlite_repository.hpp"

namespace corvane_bench {

struct Catalogue {
    std::filesystem::path dir;
    std::shared_ptr<quarn_core::SqliteRepository> repo;

    // Opens an empty catalogue under a new folder named after `tag`; aborts on failure,
    // since a benchmark without its data measures nothing.
    explicit Catalogue(const char* tag) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string("corvane-") + tag + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        auto opened = quarn_core::SqliteRepository::open(dir / "quarn.db");
        if (!opened) {
            std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
            std::abort();
        }
        repo = *opened;
    }
    Catalogue(Catalogue&& o) noexcept : dir(std::move(o.dir)), repo(std::move(o.repo)) { o.dir.clear(); }
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;
    ~Catalogue() { remove(); }
    void remove() {
        repo.reset();
        if (dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        dir.clear();
    }
};

// Times `op` as the benchmark's time and `base` beside it, each once per iteration, the
// baseline first; `prepare` runs untimed before both. Reports the baseline's time and
// op / baseline as the counter `ratio_name`.
template <typename Op, typename Base, typename Prepare>
void compare(benchmark::State& state, Op op, Base base, Prepare prepare, const char* ratio_name = "ratio") {
    using Clock = std::chrono::steady_clock;
    auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    double op_total = 0, base_total = 0;
    for (auto _ : state) {
        prepare();
        auto t0 = Clock::now();
        base();
        const double b = seconds_since(t0);
        auto t1 = Clock::now();
        op();
        const double o = seconds_since(t1);
        state.SetIterationTime(o);
        op_total += o;
        base_total += b;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["baseline_ms"] = base_total / n * 1000;
    state.counters[ratio_name] = op_total / base_total;
}

// The console table, keeping each run's adjusted real time by benchmark name; with
// --benchmark_repetitions, the fastest repetition (a busy machine only adds time).
struct TimesReporter : benchmark::ConsoleReporter {
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto [it, added] = times.emplace(r.benchmark_name(), r.GetAdjustedRealTime());
            if (!added) it->second = std::min(it->second, r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The time of the first benchmark whose name starts with `prefix`; 0 when none ran.
    double time_of(std::string_view prefix) const {
        for (const auto& [name, t] : times)
            if (name.starts_with(prefix)) return t;
        return 0;
    }
    // Prints "label = N.NNx" when both ran.
    void print_ratio(std::string_view label, std::string_view numerator, std::string_view denominator) const {
        const double num = time_of(numerator), den = time_of(denominator);
        if (num > 0 && den > 0) std::printf("%.*s = %.2fx\n", static_cast<int>(label.size()), label.data(), num / den);
    }
};

}  // namespace corvane_bench
