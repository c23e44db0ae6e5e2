// The "diag" lines of the log folder, for tests of the commands that write them.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace corvane_test {

// Every "diag" line without its time stamp, oldest day first.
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
