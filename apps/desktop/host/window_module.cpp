// Finds and loads the window module. Only absolute places derived from the program's own
// file are tried, never the library search path.
#include "corvane_desktop/host/window_module.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane_desktop/host/front_doors.hpp"
#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "corvane_desktop/translate_engine.hpp"

namespace corvane_desktop::host {

namespace fs = std::filesystem;

std::vector<fs::path> window_module_places(const fs::path& program_dir) {
    // A relative folder would be the working folder's (an empty one, when the program's own
    // path is unknown, even sends dlopen to the library search path): nothing there is trusted.
    if (!program_dir.is_absolute()) return {};
    return {program_dir / WINDOW_MODULE_FILE,
            (program_dir / CORVANE_WINDOW_MODULE_DIR / WINDOW_MODULE_FILE).lexically_normal()};
}

namespace {

[[noreturn]] void unusable(const fs::path& module, const char* why) {
    panic(fmt::format("{}: {}", START_FAILED,
                      fmt::format(fmt::runtime(WINDOW_MODULE_UNUSABLE), module.string(), why ? why : "")));
}

}  // namespace

int run_window(const std::string& page_url, std::span<const CommandEntry> list, AppState& state) {
    const auto places = window_module_places(translate_engine::app_resource_dir());
    for (const auto& place : places) {
        std::error_code ec;
        if (!fs::exists(place, ec)) continue;
        // Every symbol is bound now, so a module that does not fit this program fails here,
        // clearly, and not in the middle of a run. It stays loaded until the process ends.
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) unusable(place, ::dlerror());
        auto* entry = reinterpret_cast<WindowEntry*>(::dlsym(module, WINDOW_MODULE_ENTRY));
        if (!entry) unusable(place, ::dlerror());
        return entry(page_url, list, state);
    }
    std::vector<std::string> looked;
    for (const auto& place : places) looked.push_back(place.string());
    panic(fmt::format("{}: {}", START_FAILED,
                      fmt::format(fmt::runtime(WINDOW_MODULE_MISSING), WINDOW_MODULE_FILE, fmt::join(looked, "、"))));
}

}  // namespace corvane_desktop::host
