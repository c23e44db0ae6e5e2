// Command functions of the search index, and the single-text translations the search box
// and the detail pane use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop::commands {

quarn_core::Result<std::uint64_t> rebuild_search_index(const CommandContext& ctx, std::optional<std::string> volume,
                                                       std::optional<std::vector<std::string>> online_volumes);
std::optional<std::string> en_to_zh(const CommandContext& ctx, std::string text);
std::optional<std::string> translate_query(const CommandContext& ctx, std::string query);

}  // namespace corvane_desktop::commands
