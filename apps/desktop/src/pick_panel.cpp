/*
 * Shows the system open panel on the main thread and returns what was picked, with each path
 * flagged as a folder or a file.
 */
#include "corvane_desktop/pick_panel.hpp"

#include <filesystem>

#include "quarn_core/scan_texts.hpp"

namespace corvane_desktop::pick_panel {

namespace fs = std::filesystem;
namespace texts = quarn_core::scan_texts;

void to_json(Json& j, const PickTarget& t) {
    j = Json::object();
    j["path"] = t.path;
    j["isDir"] = t.is_dir;
}

std::expected<std::vector<PickTarget>, std::string> run_panel(const host::AppHandle& app,
                                                              const std::optional<std::string>& start_dir) {
    // The panel may only run on the main thread; pick_import_targets gets it there through
    // run_on_main.
    if (!app.main_thread().is_current()) return std::unexpected(std::string(texts::PANEL_OFF_MAIN));
    host::MainWindow* window = app.main_window();
    if (!window) return std::unexpected(std::string(texts::PANEL_CLOSED));
    host::OpenPanelSpec spec;
    spec.message = std::string(texts::PANEL_MESSAGE);
    spec.file_types.assign(FILE_TYPES.begin(), FILE_TYPES.end());
    std::error_code ec;
    // A start folder is set only when it names an existing directory; otherwise none is set.
    if (start_dir && !start_dir->empty() && fs::is_directory(*start_dir, ec)) spec.start_dir = fs::path(*start_dir);
    std::vector<PickTarget> out;
    auto chosen = window->run_open_panel(spec);
    // No answer from the panel gives an empty list, not an error.
    if (!chosen) return out;
    for (auto& path : *chosen) {
        if (path.empty()) continue;
        // A path whose type cannot be read counts as a file.
        const bool is_dir = fs::is_directory(path, ec);
        out.push_back(PickTarget{std::move(path), is_dir});
    }
    return out;
}

std::expected<std::vector<PickTarget>, std::string> pick_import_targets(const host::AppHandle& app,
                                                                        std::optional<std::string> start_dir) {
    auto answer = app.run_on_main([app, start_dir = std::move(start_dir)] { return run_panel(app, start_dir); });
    if (answer) return std::move(*answer);
    // Posting refused: the framework's text; a task that ended without answering: closed.
    if (answer.error() == MAIN_THREAD_GONE) return std::unexpected(answer.error());
    return std::unexpected(std::string(texts::PANEL_CLOSED));
}

}  // namespace corvane_desktop::pick_panel
