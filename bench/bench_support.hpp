// A generated catalogue in its own temporary folder, shared by the catalogue benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace corvane_bench
