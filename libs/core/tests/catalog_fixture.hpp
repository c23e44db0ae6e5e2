// A catalogue in a fresh SQLite file under a temporary folder, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core::testing {

class TempCatalog {
public:
    TempCatalog() {
        auto repo = SqliteRepository::open(dir_ / "quarn.db");
        if (!repo) throw std::runtime_error(repo.error().display());
        repo_ = std::move(*repo);
    }
    TempCatalog(const TempCatalog&) = delete;
    TempCatalog& operator=(const TempCatalog&) = delete;

    SqliteRepository& repo() { return *repo_; }
    std::shared_ptr<SqliteRepository> shared() { return repo_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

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
    TempDir dir_;  // declared first: removed after the repository closes
    std::shared_ptr<SqliteRepository> repo_;
};

}  // namespace quarn_core::testing
