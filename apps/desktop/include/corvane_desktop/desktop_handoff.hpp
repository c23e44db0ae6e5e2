// Handing files to the rest of the desktop: the clipboard, a copy into a folder under a
// free name, and the file manager. The window's own parts (clipboard, file manager) sit
// behind host::MainWindow; without a window these fail.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_desktop/host/app_handle.hpp"

namespace corvane_desktop::desktop_handoff {

// "{stem} ({n}){.ext}": rain.wav -> "rain (2).wav", a.tar.gz -> "a.tar (2).gz",
// .wav -> ".wav (2)", rain -> "rain (2)".
std::string numbered_name(const std::filesystem::path& file_name, int n);

// Copies each file into `target_dir`, in order, under its own name or the first free
// numbered one; each copy is created exclusively, so nothing there is ever replaced, and
// a copy that fails half-way is removed. Stops at the first failure; the copies before it
// stay. Answers the copies' paths.
std::expected<std::vector<std::string>, std::string> copy_files_to_dir(const std::vector<std::string>& paths,
                                                                       const std::string& target_dir);

// The main thread's part of the clipboard copy: the existing regular files among `paths`
// (links followed, the rest skipped) replace the clipboard's content. Answers their count.
std::expected<std::size_t, std::string> write_files_to_pasteboard(host::MainWindow* window,
                                                                  const std::vector<std::string>& paths);

// The whole clipboard copy from a task of the runtime: the write is handed to the main
// thread, whose answer this waits for.
std::expected<std::size_t, std::string> copy_files_to_clipboard(const host::AppHandle& app,
                                                                std::vector<std::string> paths);

// Shows the file selected in the file manager, without waiting for it.
std::expected<void, std::string> reveal_in_file_manager(host::MainWindow* window, const std::string& path);

}  // namespace corvane_desktop::desktop_handoff
