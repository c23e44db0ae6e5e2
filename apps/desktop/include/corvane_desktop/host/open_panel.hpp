// What a window's modal open panel is asked for: a chooser of files and folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane_desktop::host {

struct OpenPanelSpec {
    bool choose_files = true;
    bool choose_dirs = true;
    bool multiple = true;
    bool create_dirs = false;
    bool resolve_aliases = true;
    std::string message;
    std::vector<std::string> file_types;  // extensions without the dot
    std::optional<std::filesystem::path> start_dir;  // an existing folder, or the default
};

}  // namespace corvane_desktop::host
