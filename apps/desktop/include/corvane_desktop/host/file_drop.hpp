// Files dragged from other applications onto the page reach it as events: their names and
// payloads, and the reading of the dropped file list, apart from the window system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/json.hpp"

namespace corvane_desktop::host::file_drop {

// A drag of files comes over the page, moves over it, is dropped, or leaves without a drop.
inline constexpr std::string_view ENTER_EVENT = "file-drag-enter";
inline constexpr std::string_view OVER_EVENT = "file-drag-over";
inline constexpr std::string_view DROP_EVENT = "file-drop";
inline constexpr std::string_view LEAVE_EVENT = "file-drag-leave";

// The drag format that carries the files.
inline constexpr const char* URI_LIST = "text/uri-list";

// {"position":{"x":…,"y":…}}: physical pixels from the page's top-left corner.
Json position_payload(int x, int y);
// {"paths":[…],"position":{"x":…,"y":…}}
Json drop_payload(const std::vector<std::string>& paths, int x, int y);

// The absolute paths of the local files in a "text/uri-list" text: one URI a line, comment
// lines skipped, as are URIs that name no local file.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace corvane_desktop::host::file_drop
