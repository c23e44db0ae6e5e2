/*
 * Makes folders under HOME, falling back to the temporary folder and then to /tmp when HOME is
 * unset.
 */
#include "home_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace corvane_desktop::detail {

std::filesystem::path home_folder(std::string_view relative) {
    std::filesystem::path base;
    if (const char* home = std::getenv("HOME")) {
        base = home;
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    auto dir = base / relative;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace corvane_desktop::detail
