// The data and log folders both hang off HOME the same way.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane_desktop::detail {

// HOME (taken unchanged; the temporary folder when unset) joined with `relative`, created
// with its parents on every call; creation errors are ignored.
std::filesystem::path home_folder(std::string_view relative);

}  // namespace corvane_desktop::detail
