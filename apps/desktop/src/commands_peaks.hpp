// Command functions for waveform peaks and the peak backfill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/peak_dto.hpp"

namespace corvane_desktop::commands {

// The cached peaks, or null; never computes.
std::optional<PeakDto> get_peaks(const CommandContext& ctx, std::string volume_uuid, std::string rel_path);
// The cached peaks, or computes, stores and answers them on the calling thread.
quarn_core::Result<PeakDto> ensure_peaks(const CommandContext& ctx, std::string volume_uuid, std::string rel_path);
// Cancels any running backfill and starts a new run over the scope.
void start_backfill(const CommandContext& ctx, std::optional<std::string> volume,
                    std::optional<std::vector<std::string>> online_volumes);
void pause_backfill(const CommandContext& ctx);
void stop_backfill(const CommandContext& ctx);
BackfillProgressDto backfill_progress(const CommandContext& ctx);
void backfill_request_now(const CommandContext& ctx, std::string volume_uuid, std::string rel_path);
// Cancels any running backfill, then removes the cached peaks of the scope.
quarn_core::Result<std::uint64_t> clear_peaks(const CommandContext& ctx, std::optional<std::string> volume,
                                              std::optional<std::vector<std::string>> online_volumes);

}  // namespace corvane_desktop::commands
