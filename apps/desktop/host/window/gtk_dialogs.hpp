// The file-dialog plug-in: native pickers and message boxes that the front end opens itself.
// Each answers once, through `done`, on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "corvane_desktop/command_table.hpp"

namespace corvane_desktop::host::dialogs {

using Done = std::function<void(Answer)>;

// The file-name pattern of an extension in any letter case ("wav" -> "*.[wW][aA][vV]"):
// GTK 3 patterns compare case-sensitively.
std::string any_case_pattern(const std::string& ext);

// Options: title, defaultPath, directory, multiple, filters [{name, extensions}].
// Answers null when cancelled, else the chosen path (a list with `multiple`).
void open(GtkWindow* parent, const Json& options, Done done);
// Options: title, defaultPath, filters. Answers null when cancelled, else the path.
void save(GtkWindow* parent, const Json& options, Done done);
// Options: message, title, kind ("info", "warning", "error"), buttons ("ok", "okCancel",
// "yesNo"), okLabel, cancelLabel. Answers true for OK or Yes.
void message(GtkWindow* parent, const Json& options, Done done);

}  // namespace corvane_desktop::host::dialogs
