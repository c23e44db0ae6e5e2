// The window front door is a module of the program of its own (a shared object), loaded
// only when a window is opened: GTK and WebKitGTK, with a few hundred libraries behind them,
// stay out of headless and one-shot starts. The module resolves everything else against
// the program, which exports its symbols for it.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop::host {

inline constexpr std::string_view WINDOW_MODULE_FILE = "corvane_window.so";

// The module's entry, with C linkage: `run_window` (front_doors.hpp) once it is loaded.
inline constexpr const char* WINDOW_MODULE_ENTRY = "corvane_run_window";
using WindowEntry = int(const std::string& page_url, std::span<const CommandEntry> list, AppState& state);

// Where the module is looked for, in order, for the program in `program_dir`: beside it (the
// build tree), then in the installed layout's library folder. None for a relative folder.
std::vector<std::filesystem::path> window_module_places(const std::filesystem::path& program_dir);

}  // namespace corvane_desktop::host
