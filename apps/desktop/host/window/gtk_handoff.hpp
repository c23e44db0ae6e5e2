// The window's side of handing files to the desktop: a GTK file drag from the webview, the
// clipboard, and the file manager over D-Bus (org.freedesktop.FileManager1).
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn_drop/drag.hpp"

namespace corvane_desktop::host {

// Drags from `widget`: "text/uri-list" with one URI a file, copy only, the image loaded by
// GdkPixbufLoader (a failure is the start's error); a drag that fails or is cancelled is
// animated back and ends as cancelled. The widget must outlive its drags.
class GtkDragSource final : public quarn_drop::drag::DragSource {
public:
    explicit GtkDragSource(GtkWidget* widget) : widget_(widget) {}
    std::expected<void, std::string> start(const std::vector<std::filesystem::path>& files,
                                           std::span<const std::uint8_t> image,
                                           quarn_drop::drag::EndCallback on_end) override;
    // The window is going away: no further drag starts.
    void detach() { widget_ = nullptr; }

private:
    GtkWidget* widget_;
};

// The file URI of a path, relative paths taken from the working folder.
std::string file_uri(const std::filesystem::path& path);

// Replaces the clipboard of `display` by the files, offered as "text/uri-list",
// "x-special/gnome-copied-files" and "text/plain"; false when GTK refuses.
bool write_clipboard_files(GdkDisplay* display, const std::vector<std::filesystem::path>& files);

// Sends ShowItems for the path to the file manager on the session bus without waiting for
// a reply; the error is the bus's message.
std::expected<void, std::string> show_in_file_manager(const std::string& path);

}  // namespace corvane_desktop::host
