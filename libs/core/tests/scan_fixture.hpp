// Folder trees on disk for the scanner tests, a probe that recognises a tiny stand-in
// format, an observer that records every report, and a way to make permission bits bite
// when the tests run as root.
#pragma once

#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Takes the calling thread's power to ignore file permissions for its lifetime (root in
// a container has it), and gives it back. Threads started meanwhile inherit the loss.
class FilePermissionsApply {
public:
    FilePermissionsApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~FilePermissionsApply() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }
    FilePermissionsApply(const FilePermissionsApply&) = delete;
    FilePermissionsApply& operator=(const FilePermissionsApply&) = delete;

    // Whether a folder with mode 000 really cannot be listed now.
    // (access() would not tell: it looks with the real user's full powers.)
    static bool effective(const fs::path& locked_dir) {
        DIR* d = ::opendir(locked_dir.c_str());
        if (d) ::closedir(d);
        return d == nullptr;
    }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

}  // namespace quarn_core::testing
