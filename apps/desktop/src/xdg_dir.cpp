/*
 * Chooses a per-user folder by the XDG rule and creates it.
 */
#include "xdg_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace corvane_desktop::detail {

std::filesystem::path xdg_folder(const char* xdg_var, std::string_view home_default, std::string_view name) {
    std::filesystem::path base;
    // Only an absolute value counts; "" or "relative/dir" fall through to HOME.
    if (const char* xdg = std::getenv(xdg_var); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        base = std::filesystem::path(home) / home_default;
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        // "/tmp" is used when the temporary folder cannot be found.
        if (ec) base = "/tmp";
        base /= home_default;
    }
    auto dir = base / name;
    std::error_code ec;
    // Errors are ignored, so the returned path may not exist.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace corvane_desktop::detail
