// Folder trees on disk for the scanner tests, a probe that recognises a tiny stand-in
// format and an observer that records every report.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_permissions.hpp"
#include "quarn_core/scanner.hpp"

namespace quarn_core::testing {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// "RIFF" followed by an optional description: the only files FakeProbe accepts.
inline std::string sound(std::string_view description = "") { return "RIFF" + std::string(description); }

class FakeProbe : public scanner::MetadataProbe {
public:
    Result<scanner::AudioProps> probe(const fs::path& path) const override {
        {
            std::lock_guard lock(mu_);
            probed_.push_back(path);
        }
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!bytes.starts_with("RIFF")) return std::unexpected(Error::other("not audio"));
        scanner::AudioProps p;
        p.duration_sec = 1.5;
        p.sample_rate = 48000;
        p.channels = 2;
        p.bit_depth = 16;
        p.codec = "pcm_s16le";
        if (bytes.size() > 4) p.description = bytes.substr(4);
        return p;
    }
    std::vector<fs::path> probed() const {
        std::lock_guard lock(mu_);
        return probed_;
    }

private:
    mutable std::mutex mu_;
    mutable std::vector<fs::path> probed_;
};

class RecordingObserver : public scanner::ScanObserver {
public:
    bool on_progress(const scanner::ScanProgress& p) override {
        reports.push_back(p);
        return reports.size() < stop_after;
    }
    std::vector<scanner::ScanProgress> reports;
    std::size_t stop_after = SIZE_MAX;  // answer false from this report on
};


}  // namespace quarn_core::testing
