// A generated catalogue in its own temporary folder, shared by the catalogue benchmarks.
#pragma once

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

// The console table, keeping each run's adjusted real time by benchmark name.
struct TimesReporter : benchmark::ConsoleReporter {
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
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
