// Shared test helpers for the core library: a temporary folder per test and a catalogue
// opened in it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "quarn_core/sqlite_repository.hpp"

namespace quarn_core::testing {

// Owns a uniquely named folder under the system temp directory for as long as the object lives.
// Each name combines the process id with a per-process counter, so no two TempDir objects in one
// process get the same folder.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Clears anything left under the same name by an earlier process that had this id.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// file_name is the text after the last '/' and ext is the text after the last dot, without the
// dot. For "a/b.c.wav" that gives "b.c.wav" and "wav"; a name with no dot gets an empty ext.
inline AssetFile make_asset(std::string volume, std::string rel_path) {
    AssetFile a;
    a.id = StableId{std::move(volume), std::move(rel_path)};
    auto slash = a.id.rel_path.rfind('/');
    a.file_name = slash == std::string::npos ? a.id.rel_path : a.id.rel_path.substr(slash + 1);
    auto dot = a.file_name.rfind('.');
    a.ext = dot == std::string::npos ? "" : a.file_name.substr(dot + 1);
    a.size_bytes = 1000;
    a.mtime_ms = 1700000000000;
    a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
    return a;
}

// A fresh catalogue in its own temporary folder.
class RepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = SqliteRepository::open(dir_ / "quarn.db");
        ASSERT_TRUE(r.has_value()) << r.error().display();
        repo_ = *r;
    }
    std::filesystem::path db_path() const { return dir_ / "quarn.db"; }

    // Declared before repo_, so repo_ is released before the folder is removed.
    TempDir dir_;
    std::shared_ptr<SqliteRepository> repo_;
};

}  // namespace quarn_core::testing
