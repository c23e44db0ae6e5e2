/*
 * Renders an asset clip into a folder: either the caller's target_dir or, when that is blank, a
 * scratch folder under the app data dir that is created on demand. With an edit spec, the clip
 * goes through render_edited_to as "{stem}_edited.wav". Without one, it goes through quarn_drop's
 * session render, using the in/out range and the mono, speed, pitch, linked and reverse options.
 * Each branch answers the written file's path as sanitized UTF-8.
 */
#include "commands_folder_render.hpp"

#include <system_error>

#include <fmt/format.h>

#include "commands_edit.hpp"
#include "commands_playback.hpp"
#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/pt_texts.hpp"
#include "quarn_audio/render_texts.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/white_space.hpp"
#include "quarn_drop/folder_render.hpp"
#include "quarn_drop/folder_render_texts.hpp"

namespace corvane_desktop {

namespace fs = std::filesystem;

// create_directories accepts an existing folder, so repeated calls answer the same path. A failure
// answers the I/O error text.
std::expected<fs::path, std::string> scratch_render_dir() {
    const fs::path folder = app_data_dir() / pt_texts::SCRATCH_DIR;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(quarn_core::io_error_text(ec));
    return folder;
}

namespace commands {

std::expected<std::string, std::string> render_clip_to_dir(const CommandContext& ctx, std::string volume_uuid,
                                                           std::string rel_path, double in_sec, double out_sec,
                                                           bool export_mono, std::optional<float> speed,
                                                           std::optional<float> pitch, std::optional<bool> linked,
                                                           std::optional<bool> reverse, std::string target_dir,
                                                           std::optional<EditSpecDto> edit) {
    auto source = resolve_asset_path(ctx, std::move(volume_uuid), std::move(rel_path));
    if (!source) return std::unexpected(source.error().display());

    fs::path folder;
    // A target made only of white space counts as none and selects the scratch folder.
    if (quarn_core::white_space::trim(target_dir).empty()) {
        auto scratch = scratch_render_dir();
        if (!scratch) return std::unexpected(fmt::format(quarn_drop::texts::SCRATCH_DIR_FAILED, scratch.error()));
        folder = std::move(*scratch);
    } else {
        std::error_code ec;
        if (!fs::is_directory(target_dir, ec))
            return std::unexpected(fmt::format(quarn_audio::texts::TARGET_DIR_MISSING, target_dir));
        folder = target_dir;
    }

    // With an edit, in_sec, out_sec, export_mono, speed, pitch and reverse are all ignored; only
    // linked reaches the render.
    if (edit) {
        const fs::path destination = edited_clip_path(*source, folder);
        if (auto done = render_edited_to(*source, destination, std::move(*edit), linked); !done)
            return std::unexpected(std::move(done.error()));
        return quarn_core::utf8::sanitize(destination.native());
    }

    // Only audio_dir and audio_dir_source are set on this SessionInfo; the folder chosen above is
    // passed to the session render through it.
    quarn_ptsl::SessionInfo destination;
    destination.audio_dir = folder;
    destination.audio_dir_source = quarn_ptsl::AudioDirSource::FromFile;
    const auto options = quarn_drop::DropRenderOptions::from_args(export_mono, speed, pitch, linked, reverse);
    auto rendered = quarn_drop::render_into_session(*source, destination, options, in_sec, out_sec);
    if (!rendered) return std::unexpected(rendered.error().display());
    return quarn_core::utf8::sanitize(rendered->path.native());
}

}  // namespace commands

}  // namespace corvane_desktop
