// The import target picker: the window's open panel, asked for audio files and folders at
// once, answering each chosen path marked as a folder or not.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_desktop/json.hpp"

namespace corvane_desktop::pick_panel {

// JSON keys in this order: path, isDir.
struct PickTarget {
    std::string path;
    bool is_dir = false;  // an existing folder when the panel closed (links followed)

    bool operator==(const PickTarget&) const = default;
};
void to_json(Json& j, const PickTarget& t);

// The extensions the panel offers; the scanner takes a few more, which are not offered.
inline constexpr std::array<std::string_view, 11> FILE_TYPES = {"wav", "aif", "aiff", "flac", "mp3", "m4a",
                                                                "aac", "ogg", "caf",  "mp4", "wma"};

// Shows the panel and collects the answer ([] when cancelled). Main thread only; without a
// window there is no panel, which answers as a panel that closed without an answer.
std::expected<std::vector<PickTarget>, std::string> run_panel(const host::AppHandle& app,
                                                              const std::optional<std::string>& start_dir);

// Brings run_panel to the main thread and waits for it.
std::expected<std::vector<PickTarget>, std::string> pick_import_targets(const host::AppHandle& app,
                                                                        std::optional<std::string> start_dir);

}  // namespace corvane_desktop::pick_panel
