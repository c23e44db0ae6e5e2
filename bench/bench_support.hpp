// A generated catalogue in its own temporary folder, shared by the catalogue benchmarks, and
// a console reporter that keeps each benchmark's time for the ratios printed after the table.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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

// Console output plus the real time per iteration of each benchmark, in milliseconds.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration)
                ms[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace corvane_bench
