// A catalogue in a fresh SQLite file under a temporary folder, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"

namespace quarn_core::testing {

class TempCatalog {
public:
    TempCatalog() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        auto repo = SqliteRepository::open(dir_ / "quarn.db");
        if (!repo) throw std::runtime_error(repo.error().display());
        repo_ = std::move(*repo);
    }
    ~TempCatalog() {
        repo_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempCatalog(const TempCatalog&) = delete;
    TempCatalog& operator=(const TempCatalog&) = delete;

    SqliteRepository& repo() { return *repo_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs SQL on the repository's connection; fails the test on error.
    void exec(const std::string& sql) {
        auto r = repo_->with_connection([&](sqlite::Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
    }
    std::int64_t scalar(const std::string& sql) {
        auto r = repo_->with_connection([&](sqlite::Connection& c) { return c.query_i64(sql); });
        EXPECT_TRUE(r) << (r ? "" : r.error().display()) << "\n" << sql;
        return r ? *r : -1;
    }

private:
    std::filesystem::path dir_;
    std::shared_ptr<SqliteRepository> repo_;
};

}  // namespace quarn_core::testing
