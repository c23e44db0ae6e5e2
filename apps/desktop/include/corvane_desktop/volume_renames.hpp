// Renaming a folder inside a volume: on disk first (never over an existing entry), then in
// the catalogue, whose failure gives the folder its old name back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quarn_core/repository.hpp"

namespace corvane_desktop {

// `dir` relative to the volume's mount point; answers the asset rows moved, or the text to
// show.
std::expected<std::uint64_t, std::string> rename_library_dir(quarn_core::Repository& repo, std::string_view volume_uuid,
                                                             std::string_view dir, std::string_view new_name);

}  // namespace corvane_desktop
