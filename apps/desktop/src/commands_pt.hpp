// Command functions of the Pro Tools hand-off: the open session's facts, a selection
// rendered into the session's audio folder, and a sound sent onto a track at the cursor.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/pt_dto.hpp"
#include "corvane_desktop/ptsl_cache.hpp"

namespace corvane_desktop::commands {

// The open session's facts. Polls that arrive while one is in flight share its answer,
// each waiting no longer than one call's time-out.
std::expected<PtSessionDto, std::string> get_pt_session(const CommandContext& ctx);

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
