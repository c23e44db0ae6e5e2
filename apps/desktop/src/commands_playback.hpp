// Command functions of playback: starting, pausing and stopping sounds, the playback
// settings, the polled position, levels and statuses, and the output device.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop::commands {

// The result of get_level: {"levels": [one number per metered channel]}.
struct LevelDto {
    std::vector<float> levels;
};
void to_json(Json& j, const LevelDto& dto);

// An engine status as the front end receives it: "Paused", "Stopped", or an object keyed by
// the variant's name.
Json engine_status_json(const EngineStatus& status);

// The file of a catalogued sound from the key the front end sends; the catalogue's errors
// (volume unknown, offline or unmounted) as they are.
quarn_core::Result<std::filesystem::path> resolve_asset_path(const CommandContext& ctx, std::string volume_uuid,
                                                             std::string rel_path);

std::expected<void, std::string> play(const CommandContext& ctx, std::string volume_uuid, std::string rel_path,
                                      double seek_secs, double window_secs);
std::expected<void, std::string> play_reversed(const CommandContext& ctx, std::string volume_uuid,
                                               std::string rel_path, double start_secs, double duration_secs);
bool is_reversed(const CommandContext& ctx);
double get_position(const CommandContext& ctx);
LevelDto get_level(const CommandContext& ctx);
Json poll_audio_status(const CommandContext& ctx);
void stop(const CommandContext& ctx);
void pause(const CommandContext& ctx);
void resume(const CommandContext& ctx);
void set_loop(const CommandContext& ctx, bool enabled);
// A speed or pitch that means nothing counts as 1.0, tested on the number as the front end
// gave it.
void set_speed(const CommandContext& ctx, F32AsGiven speed);
void set_pitch(const CommandContext& ctx, F32AsGiven pitch);
void set_linked(const CommandContext& ctx, bool linked);
void set_gain_db(const CommandContext& ctx, float db);
void set_edit_gain_db(const CommandContext& ctx, float db);
void set_mute(const CommandContext& ctx, bool muted);
void set_force_downmix(const CommandContext& ctx, bool enabled);
// Run on the runtime, not the main thread: right after start it waits a while for the device
// thread's first listing. Empty when the listing fails.
std::vector<std::string> list_output_devices(const CommandContext& ctx);
std::optional<std::string> get_output_device(const CommandContext& ctx);
std::expected<void, std::string> set_output_device(const CommandContext& ctx, std::optional<std::string> name);

}  // namespace corvane_desktop::commands
