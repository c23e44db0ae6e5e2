// Asset key → the file to open, through the volume table.
#pragma once

#include <filesystem>

#include "quarn_core/model.hpp"
#include "quarn_core/repository.hpp"

namespace quarn_core::playback {

// Fails with NotFound for an unregistered volume, with Volume for an offline volume or one
// without a mount point, and with Volume for a relative path that is absolute or climbs
// out of the volume with "..".
Result<std::filesystem::path> resolve_playback_path(Repository& repo, const StableId& id);

}  // namespace quarn_core::playback
