// The open panel of the GTK window: GtkFileChooserNative, run modally.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_desktop/host/open_panel.hpp"

namespace corvane_desktop::host {

// The chosen absolute paths in order; nothing when cancelled. Main thread only.
std::optional<std::vector<std::string>> run_gtk_open_panel(GtkWindow* parent, const OpenPanelSpec& spec);

}  // namespace corvane_desktop::host
