// Command functions of volumes and scanning.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/direct_import.hpp"
#include "corvane_desktop/scan_session.hpp"
#include "corvane_desktop/volume_rows.hpp"

namespace corvane_desktop::commands {

// Runs to the end on the calling thread, with no progress observer and a cancel flag that is never
// set.
std::expected<ScanStatsDto, quarn_core::Error> scan_volume(const CommandContext& ctx, std::string path);
// Uses the same AppState that scan_progress and cancel_scan read.
std::expected<std::uint64_t, std::string> start_scan(const CommandContext& ctx, std::vector<std::string> paths);
ScanProgressDto scan_progress(const CommandContext& ctx);
void cancel_scan(const CommandContext& ctx);
std::expected<ScanStatsDto, quarn_core::Error> import_files(const CommandContext& ctx, std::vector<std::string> paths);
std::expected<void, std::string> create_placeholder_volume(const CommandContext& ctx, std::string name);
// An empty optional is the no-match result.
std::optional<VolumeRef> resolve_volume_by_path(const CommandContext& ctx, std::string path);
// Gives one row per entry of dirs, in the same order. A folder that is not a directory gets zero
// counts and ok false.
std::vector<ImportAuditRow> import_audit(const CommandContext& ctx, std::vector<std::string> dirs);

}  // namespace corvane_desktop::commands
