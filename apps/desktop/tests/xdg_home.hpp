// A temporary HOME whose XDG data and state folders lie inside it too, so that the program
// and the test find the same data and log folders however those are derived.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace corvane_test {

class XdgHome : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_ / ".local/state").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        TempHome::TearDown();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The "diag" log lines without their time stamps, oldest day first.
inline std::vector<std::string> diag_lines() {
    std::vector<fs::path> days;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(corvane_desktop::log_file::app_log_dir(), ec))
        if (e.path().filename().string().starts_with("diag-")) days.push_back(e.path());
    std::ranges::sort(days);
    std::vector<std::string> out;
    for (const auto& day : days) {
        std::istringstream in(read_file(day));
        for (std::string line; std::getline(in, line);) {
            auto stamp_end = line.find("] ");
            out.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
        }
    }
    return out;
}

}  // namespace corvane_test
