// Command functions of description extraction, batch description edits and batch renames.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "quarn_core/desc_records.hpp"

namespace corvane_desktop::commands {

quarn_core::Result<std::uint64_t> batch_set_description(const CommandContext& ctx, std::vector<KeyTriple> items,
                                                        bool overwrite);

}  // namespace corvane_desktop::commands
