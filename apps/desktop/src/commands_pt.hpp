// Command functions of the Pro Tools hand-off: the open session's facts, a selection
// rendered into the session's audio folder, and a sound sent onto a track at the cursor.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/edit_spec_arg.hpp"
#include "corvane_desktop/pt_dto.hpp"
#include "corvane_desktop/ptsl_cache.hpp"

namespace corvane_desktop::commands {

// The open session's facts. Polls that arrive while one is in flight share its answer,
// each waiting no longer than one call's time-out.
std::expected<PtSessionDto, std::string> get_pt_session(const CommandContext& ctx);

// The selection rendered into the open session's audio folder at the session's format; the
// client is let go before the render.
std::expected<DropResultDto, std::string> drop_selection(const CommandContext& ctx, std::string volume_uuid,
                                                         std::string rel_path, double in_sec, double out_sec,
                                                         bool export_mono, std::optional<float> speed,
                                                         std::optional<float> pitch, std::optional<bool> linked,
                                                         std::optional<bool> reverse);

// A rendered selection, an edited clip or the catalogued file itself put on a track at the
// cursor; answers the sentence for the user. Edited sends share one scratch name per run,
// so they go one at a time.
std::expected<std::string, std::string> pt_send(const CommandContext& ctx, std::string volume_uuid,
                                                std::string rel_path, double in_sec, double out_sec, bool export_mono,
                                                std::optional<float> speed, std::optional<float> pitch,
                                                std::optional<bool> linked, std::optional<bool> reverse,
                                                std::optional<bool> use_original, std::optional<std::string> copy_mode,
                                                std::optional<EditSpecDto> edit);

}  // namespace corvane_desktop::commands

namespace corvane_desktop::pt_send_detail {

// The file a send puts on a track: rendered by the send (scratch) or the catalogued file.
struct FileToSend {
    std::filesystem::path path;
    bool scratch = false;
};

// Everything of a send after the file is made: the client, the import path chosen by the
// scripting version, and the clean-up of a copied scratch file. The answer is the sentence
// for the user.
std::expected<std::string, std::string> send_file(PtslCache& cache, const FileToSend& file, bool copy);

}  // namespace corvane_desktop::pt_send_detail
