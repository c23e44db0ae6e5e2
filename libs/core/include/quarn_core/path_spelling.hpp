// One spelling for the paths that come from outside (the front end's folders and files, the
// import roots a library package brings), so that every spelling of one place gives the same
// catalogue key: "/a//x/./sfx/" is "/a/x/sfx".
//
// ".." is read as the file system reads it. It takes back the component before it where that
// component is a real folder: there the lexical and the file system's reading agree. After a
// symbolic link the file system goes up from the link's target, so the path up to the ".." is
// resolved and the ".." taken from there. Where the path up to a ".." is no folder (missing,
// a file, a dangling link) the ".." and what follows stay as given, and the path fails later
// just as the file system would fail it, rather than naming a place that exists by accident.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_core::path_spelling {

// `path` without repeated slashes, "." components and a trailing slash, its ".." components
// read as above. "/" stays "/"; a relative path stays relative ("." when nothing is left).
// Reads the file system only for a path that holds "..".
std::filesystem::path normal_path(const std::filesystem::path& path);

// A folder relative to a disk root as the catalogue spells it: "Lib//Rain/./" is "Lib/Rain".
// No empty or "." components, no leading or trailing "/". ".." components stay: no catalogue
// key holds one, and without the disk nothing says what it would mean.
std::string catalog_folder(std::string_view dir);

}  // namespace quarn_core::path_spelling
