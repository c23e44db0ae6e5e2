/*
 * Waveform-editor commands resolve an asset to a file with resolve_asset_path, turn an EditSpecDto
 * into a render spec, and write the result with render_edited in kEditedClipFormat.
 * render_edited_clip writes into a folder the caller names. play_edited strips the curves, renders
 * into a fixed preview file under the app data folder, and sends the audio engine a gain reset
 * followed by a play command. preview_window decides where that playback starts and how long it
 * runs.
 */
#include "commands_edit.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands_playback.hpp"
#include "corvane_desktop/app_state.hpp"
#include "quarn_audio/edit.hpp"
#include "quarn_audio/render_texts.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop::commands {

namespace {

namespace fs = std::filesystem;
namespace texts = quarn_audio::texts;
using quarn_audio::edit::kEditedClipFormat;

// Seconds added past the preview's end; this is also the shortest window length, so Play never
// receives a zero or negative length.
constexpr double kPreviewTail = 0.05;

}  // namespace

PreviewWindow preview_window(double preview_secs, double seek_sec, std::optional<double> window_sec) {
    // Clamps seek into 0..preview_secs. With a preview of 10, a seek of 12 gives start 10, and a
    // seek of -1 gives start 0.
    const double start = std::min(std::max(seek_sec, 0.0), std::max(preview_secs, 0.0));
    const double remaining = preview_secs - start + kPreviewTail;
    double length = remaining;
    // With a preview of 10 and a seek of 4, remaining is 6.05. A window of 2 gives length 2, while
    // a window of 0 or none gives 6.05. At start 10 the length is the 0.05 floor.
    if (window_sec && *window_sec > 0.0) length = std::min(*window_sec, remaining);
    return {start, std::max(length, kPreviewTail)};
}

fs::path edited_clip_path(const fs::path& source, const fs::path& folder) {
    // A path with no file name, such as one ending in a separator, falls back to "edited".
    // Otherwise the stem passes through utf8::sanitize.
    const std::string stem = source.has_filename() ? quarn_core::utf8::sanitize(source.stem().string()) : "edited";
    return folder / fmt::format("{}_edited.wav", stem);
}

std::expected<void, std::string> render_edited_to(const fs::path& source, const fs::path& destination,
                                                  EditSpecDto edit, std::optional<bool> linked) {
    auto spec = std::move(edit).into_spec();
    // When the caller leaves linked out, it defaults to true.
    spec.linked = linked.value_or(true);
    auto rendered =
        quarn_audio::edit::render_edited(source, destination, spec, kEditedClipFormat, std::nullopt, nullptr);
    if (!rendered) return std::unexpected(rendered.error().display());
    return {};
}

std::expected<std::string, std::string> render_edited_clip(const CommandContext& ctx, std::string volume_uuid,
                                                           std::string rel_path, EditSpecDto edit,
                                                           std::optional<bool> linked, std::string target_dir) {
    auto source = resolve_asset_path(ctx, std::move(volume_uuid), std::move(rel_path));
    if (!source) return std::unexpected(source.error().display());
    std::error_code ec;
    // This runs before rendering. A missing target, a target that is not a folder, or a filesystem
    // error during the check all fail with TARGET_DIR_MISSING rather than a render error.
    if (!fs::is_directory(target_dir, ec)) return std::unexpected(fmt::format(texts::TARGET_DIR_MISSING, target_dir));
    const fs::path destination = edited_clip_path(*source, target_dir);
    if (auto done = render_edited_to(*source, destination, std::move(edit), linked); !done)
        return std::unexpected(std::move(done.error()));
    return quarn_core::utf8::sanitize(destination.string());
}

std::expected<double, std::string> play_edited(const CommandContext& ctx, std::string volume_uuid,
                                               std::string rel_path, EditSpecDto edit, double seek_sec,
                                               std::optional<double> window_sec) {
    auto source = resolve_asset_path(ctx, std::move(volume_uuid), std::move(rel_path));
    if (!source) return std::unexpected(source.error().display());
    auto spec = std::move(edit).into_spec();
    // The three curves are cleared and linked is forced on, whatever the incoming edit says.
    spec.speed_curve.clear();
    spec.pitch_curve.clear();
    spec.volume_curve.clear();
    spec.linked = true;
    const fs::path folder = app_data_dir() / "preview-tmp";
    std::error_code ec;
    // Errors from create_directories are reported through ec; an existing folder is not an error.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format(texts::PREVIEW_DIR_FAILED, quarn_core::io_error_text(ec)));
    const fs::path destination = folder / "waveedit-preview.wav";
    // Each preview is renamed into place whole, so a worker still reading the previous one
    // keeps reading that file, and of two previews at once the later rename wins.
    auto rendered =
        quarn_audio::edit::render_edited(*source, destination, spec, kEditedClipFormat, std::nullopt, nullptr);
    if (!rendered) return std::unexpected(rendered.error().display());
    const double preview_secs = rendered->duration_sec;
    const PreviewWindow window = preview_window(preview_secs, seek_sec, window_sec);
    // The edit gain is reset to 0 dB before Play is sent. The value returned is the whole preview
    // length, not the window length.
    ctx.state.audio.send(audio_cmd::SetEditGainDb{0.0f});
    ctx.state.audio.send(audio_cmd::Play{window.start, window.length, destination.string()});
    return preview_secs;
}

}  // namespace corvane_desktop::commands
