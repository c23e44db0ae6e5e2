// Command functions of the waveform editor: an edit rendered into a chosen folder, and an
// edit rendered into the preview file and played at once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/edit_spec_arg.hpp"

namespace corvane_desktop::commands {

// "{stem}_edited.wav" in `folder` ("edited" for a source without a file name).
std::filesystem::path edited_clip_path(const std::filesystem::path& source, const std::filesystem::path& folder);

// The edit rendered in the edited clips' one format into `destination`, replacing it whole
// only when the render succeeds; the error is the render's text.
std::expected<void, std::string> render_edited_to(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination, EditSpecDto edit,
                                                  std::optional<bool> linked);

// "{stem}_edited.wav" in target_dir; answers its path.
std::expected<std::string, std::string> render_edited_clip(const CommandContext& ctx, std::string volume_uuid,
                                                           std::string rel_path, EditSpecDto edit,
                                                           std::optional<bool> linked, std::string target_dir);

// Cuts, crossfades and export range only (no curves) into "waveedit-preview.wav" of the
// data folder's "preview-tmp", played from seek_sec; answers the preview's length.
std::expected<double, std::string> play_edited(const CommandContext& ctx, std::string volume_uuid,
                                               std::string rel_path, EditSpecDto edit, double seek_sec,
                                               std::optional<double> window_sec);

// Where play_edited starts the preview and for how long, from the preview's length.
struct PreviewWindow {
    double start = 0.0;
    double length = 0.0;
};
PreviewWindow preview_window(double preview_secs, double seek_sec, std::optional<double> window_sec);

}  // namespace corvane_desktop::commands
