// The data and log folders follow the XDG base-directory convention the same way.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane_desktop::detail {

// `$<xdg_var>/<name>` when that variable holds an absolute path; otherwise (unset, empty or
// relative) the convention's default `$HOME/<home_default>/<name>`, with HOME taken
// unchanged (the temporary folder when unset). Created with its parents on every call;
// creation errors are ignored.
std::filesystem::path xdg_folder(const char* xdg_var, std::string_view home_default, std::string_view name);

}  // namespace corvane_desktop::detail
