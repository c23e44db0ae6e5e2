/*
 * Turns front-end playback commands into messages for the audio engine, sent through the shared
 * audio bridge, and reads back what the engine publishes. A sound is found by resolving its
 * catalogue key to a file. play and play_reversed reset the edit gain to 0 dB before the play
 * message, so a gain set for an earlier edit does not carry into a new audition. Most commands
 * send a message and ignore whether it was delivered; is_reversed alone waits briefly for a reply.
 * Position, levels and statuses are read from state the bridge shares, and the output device is
 * saved to prefs before the engine hears of it.
 */
#include "commands_playback.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "corvane_desktop/prefs.hpp"
#include "quarn_audio/engine.hpp"
#include "quarn_audio/playback_texts.hpp"
#include "quarn_audio/processor.hpp"
#include "quarn_core/playback.hpp"

namespace corvane_desktop::commands {

namespace {

namespace texts = quarn_audio::texts;
namespace status = quarn_audio::messages::status;

// The longest selection play_reversed accepts, in seconds.
constexpr double kReverseLimitSecs = 300.0;
// How long is_reversed waits for the engine's reply before it answers false.
constexpr auto kIsReversedWait = std::chrono::milliseconds(60);

const AudioBridge& bridge(const CommandContext& ctx) { return ctx.state.audio; }

// Whole milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

}  // namespace

quarn_core::Result<std::filesystem::path> resolve_asset_path(const CommandContext& ctx, std::string volume_uuid,
                                                             std::string rel_path) {
    return quarn_core::playback::resolve_playback_path(*ctx.state.repo,
                                                       quarn_core::StableId{std::move(volume_uuid), std::move(rel_path)});
}

void to_json(Json& j, const LevelDto& dto) {
    Json levels = Json::array();
    for (float v : dto.levels) levels.push_back(static_cast<double>(v));
    j = Json{{"levels", std::move(levels)}};
}

Json engine_status_json(const EngineStatus& s) {
    return std::visit(
        [](const auto& v) -> Json {
            using V = std::decay_t<decltype(v)>;
            // For example, Playing with start_secs 1.5 becomes {"Playing":{"start_secs":1.5}}.
            // Warning copies its text into a std::string, and the final else answers Error for any
            // alternative not matched above.
            if constexpr (std::is_same_v<V, status::Playing>) return Json{{"Playing", Json{{"start_secs", v.start_secs}}}};
            else if constexpr (std::is_same_v<V, status::Paused>) return "Paused";
            else if constexpr (std::is_same_v<V, status::Stopped>) return "Stopped";
            else if constexpr (std::is_same_v<V, status::SampleRateConverted>)
                return Json{{"SampleRateConverted", Json{{"device", v.device}, {"source", v.source}}}};
            else if constexpr (std::is_same_v<V, status::Warning>) return Json{{"Warning", std::string(v.text)}};
            else return Json{{"Error", v.text}};
        },
        s);
}

std::expected<void, std::string> play(const CommandContext& ctx, std::string volume_uuid, std::string rel_path,
                                      double seek_secs, double window_secs) {
    // The key is passed as copies, not moved, because record_audition below needs it again.
    auto path = resolve_asset_path(ctx, volume_uuid, rel_path);
    if (!path) return std::unexpected(path.error().display());
    // The edit gain goes back to 0 dB before the play message is queued, so the new audition
    // starts at unity.
    bridge(ctx).send(audio_cmd::SetEditGainDb{0.0f});
    bridge(ctx).send(audio_cmd::Play{seek_secs, window_secs, path->string()});
    // A failed audition record is only written to stderr; the play message is already sent and the
    // command still succeeds.
    if (auto recorded = ctx.state.repo->record_audition(volume_uuid, rel_path, now_ms()); !recorded)
        std::fprintf(stderr, "%s\n", fmt::format(texts::RECORD_AUDITION_FAILED, recorded.error().display()).c_str());
    return {};
}

std::expected<void, std::string> play_reversed(const CommandContext& ctx, std::string volume_uuid,
                                               std::string rel_path, double start_secs, double duration_secs) {
    // The negated test also refuses NaN, because NaN > 0.0 is false. Zero and negative lengths get
    // SELECTION_EMPTY as well.
    if (!(duration_secs > 0.0)) return std::unexpected(std::string(texts::SELECTION_EMPTY));
    // Exactly 300.0 s passes; 301.0 s is refused, and both numbers are formatted into the message.
    if (duration_secs > kReverseLimitSecs)
        return std::unexpected(fmt::format(texts::SELECTION_TOO_LONG, duration_secs, kReverseLimitSecs));
    auto path = resolve_asset_path(ctx, std::move(volume_uuid), std::move(rel_path));
    if (!path) return std::unexpected(path.error().display());
    bridge(ctx).send(audio_cmd::SetEditGainDb{0.0f});
    bridge(ctx).send(audio_cmd::PlayReversed{start_secs, duration_secs, path->string()});
    return {};
}

bool is_reversed(const CommandContext& ctx) {
    auto [tx, rx] = make_channel<bool>();
    // If the bridge does not take the message, the answer is false without any wait.
    if (!bridge(ctx).send(audio_cmd::IsReversed{std::move(tx)})) return false;
    // No reply within 60 ms counts as not reversed.
    return rx.recv_timeout(kIsReversedWait).value_or(false);
}

double get_position(const CommandContext& ctx) { return bridge(ctx).position_secs(); }

// The levels are copied out under the bridge's lock, because the lambda returns them by value.
LevelDto get_level(const CommandContext& ctx) { return LevelDto{bridge(ctx).levels->with([](auto& l) { return l; })}; }

Json poll_audio_status(const CommandContext& ctx) {
    // The shared list is swapped for an empty one under the lock, so each status reaches the front
    // end once and the JSON is built after the lock is released.
    auto taken = bridge(ctx).statuses->with([](std::vector<EngineStatus>& all) { return std::exchange(all, {}); });
    Json out = Json::array();
    for (const auto& s : taken) out.push_back(engine_status_json(s));
    return out;
}

void stop(const CommandContext& ctx) { bridge(ctx).send(audio_cmd::Stop{}); }
void pause(const CommandContext& ctx) { bridge(ctx).send(audio_cmd::Pause{}); }
void resume(const CommandContext& ctx) { bridge(ctx).send(audio_cmd::Resume{}); }
void set_loop(const CommandContext& ctx, bool enabled) { bridge(ctx).send(audio_cmd::SetLoop{enabled}); }
void set_speed(const CommandContext& ctx, F32AsGiven speed) {
    bridge(ctx).send(audio_cmd::SetSpeed{quarn_audio::sane_ratio_f32(speed.value)});
}
void set_pitch(const CommandContext& ctx, F32AsGiven pitch) {
    bridge(ctx).send(audio_cmd::SetPitch{quarn_audio::sane_ratio_f32(pitch.value)});
}
void set_linked(const CommandContext& ctx, bool linked) { bridge(ctx).send(audio_cmd::SetStretchMode{linked}); }
void set_gain_db(const CommandContext& ctx, float db) { bridge(ctx).send(audio_cmd::SetMonitorGainDb{db}); }
void set_edit_gain_db(const CommandContext& ctx, float db) { bridge(ctx).send(audio_cmd::SetEditGainDb{db}); }
void set_mute(const CommandContext& ctx, bool muted) { bridge(ctx).send(audio_cmd::SetMuted{muted}); }
void set_force_downmix(const CommandContext& ctx, bool enabled) { bridge(ctx).send(audio_cmd::SetForceDownmix{enabled}); }

std::vector<std::string> list_output_devices(const CommandContext& ctx) {
    auto names = quarn_audio::engine::list_output_devices(*bridge(ctx).host);
    return names ? std::move(*names) : std::vector<std::string>{};
}

// Read from the saved prefs, not from the engine.
std::optional<std::string> get_output_device(const CommandContext&) { return prefs::load_prefs().output_device; }

std::expected<void, std::string> set_output_device(const CommandContext& ctx, std::optional<std::string> name) {
    prefs::Prefs p = prefs::load_prefs();
    p.output_device = name;
    // Prefs are saved first. If saving fails, the error text goes back and the engine is never
    // told, so it keeps its current device.
    if (auto saved = prefs::save_prefs(p); !saved) return std::unexpected(saved.error());
    bridge(ctx).send(audio_cmd::SetOutputDevice{std::move(name)});
    return {};
}

}  // namespace corvane_desktop::commands
