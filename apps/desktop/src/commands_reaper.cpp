/*
 * Thin command wrappers over the REAPER bridge. The drop queue and the project record sit under
 * the app data folder, each in its own fixed subpath.
 */
#include "commands_reaper.hpp"

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/reaper_texts.hpp"

namespace corvane_desktop::commands {

reaper_bridge::ReaperStatusDto reaper_status(const CommandContext&) { return reaper_bridge::status(); }

std::expected<std::string, std::string> reaper_install(const CommandContext&) { return reaper_bridge::install(); }

std::expected<std::size_t, std::string> reaper_drop(const CommandContext&, std::vector<std::string> paths,
                                                    std::optional<std::uint8_t> mode) {
    // A missing mode counts as 0.
    return reaper_bridge::drop(app_data_dir() / reaper_texts::QUEUE_DIR, paths, mode.value_or(0),
                               reaper_bridge::process_stamps());
}

std::expected<reaper_bridge::ReaperProjDirDto, std::string> reaper_project_dir(const CommandContext&) {
    return reaper_bridge::project_dir(app_data_dir() / reaper_texts::PROJECT_RECORD);
}

}  // namespace corvane_desktop::commands
