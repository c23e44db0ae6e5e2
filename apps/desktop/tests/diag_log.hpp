// The lines of the log folder's day files, for tests of the commands that write them.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace corvane_test {

// Every line of the tag's day files without its time stamp, oldest day first.
inline std::vector<std::string> tagged_lines(const std::string& tag) {
    std::vector<fs::path> days;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(corvane_desktop::log_file::app_log_dir(), ec))
        if (e.path().filename().string().starts_with(tag + "-")) days.push_back(e.path());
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

// Every "diag" line without its time stamp, oldest day first.
inline std::vector<std::string> diag_lines() { return tagged_lines("diag"); }

}  // namespace corvane_test
