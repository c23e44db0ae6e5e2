// Command functions of the REAPER bridge: install the receiver, report the installation,
// queue files for it and read the project folder it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/reaper_bridge.hpp"

namespace corvane_desktop::commands {

reaper_bridge::ReaperStatusDto reaper_status(const CommandContext& ctx);
std::expected<std::string, std::string> reaper_install(const CommandContext& ctx);
std::expected<std::size_t, std::string> reaper_drop(const CommandContext& ctx, std::vector<std::string> paths,
                                                    std::optional<std::uint8_t> mode);
std::expected<reaper_bridge::ReaperProjDirDto, std::string> reaper_project_dir(const CommandContext& ctx);

}  // namespace corvane_desktop::commands
