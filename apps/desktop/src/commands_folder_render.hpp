// Command function of rendering into a folder: a selection, or an edited clip, written as a
// new WAV file into a folder the front end names or into the data folder's scratch folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/edit_spec_arg.hpp"

namespace corvane_desktop::commands {

// Answers the written file's path. Without `edit` the selection gets a new name that never
// replaces a file; with it, "{stem}_edited.wav" is replaced.
std::expected<std::string, std::string> render_clip_to_dir(const CommandContext& ctx, std::string volume_uuid,
                                                           std::string rel_path, double in_sec, double out_sec,
                                                           bool export_mono, std::optional<float> speed,
                                                           std::optional<float> pitch, std::optional<bool> linked,
                                                           std::optional<bool> reverse, std::string target_dir,
                                                           std::optional<EditSpecDto> edit);

}  // namespace corvane_desktop::commands

namespace corvane_desktop {

// The data folder's "render-tmp", made when missing; the error is the system's text.
std::expected<std::filesystem::path, std::string> scratch_render_dir();

}  // namespace corvane_desktop
