/*
 * Runs GTK's native file chooser modally over the parent window, set up from the open-panel spec,
 * and returns the chosen file names, or nothing when the user does not accept.
 */
#include "gtk_open_panel.hpp"

#include "gtk_dialogs.hpp"

namespace corvane_desktop::host {

std::optional<std::vector<std::string>> run_gtk_open_panel(GtkWindow* parent, const OpenPanelSpec& spec) {
    // GTK's chooser cannot offer files and folders in one mode; it opens for files, and
    // folders chosen together with them come back as folders.
    const GtkFileChooserAction action =
        spec.choose_files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(spec.message.c_str(), parent, action, "导入", "取消");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
    gtk_file_chooser_set_create_folders(chooser, spec.create_dirs);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // A filter is added only when the spec names extensions; each one becomes a pattern through
    // dialogs::any_case_pattern.
    if (!spec.file_types.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "音频文件");
        for (const auto& ext : spec.file_types)
            gtk_file_filter_add_pattern(filter, dialogs::any_case_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (spec.start_dir) gtk_file_chooser_set_current_folder(chooser, spec.start_dir->c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::vector<std::string>> chosen;
    // Any response other than accept, closing the dialog included, leaves the result empty; accept
    // gives a vector, in the chooser's order.
    if (response == GTK_RESPONSE_ACCEPT) {
        chosen.emplace();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* l = names; l; l = l->next) chosen->emplace_back(static_cast<const char*>(l->data));
        g_slist_free_full(names, g_free);
    }
    // The native dialog is a plain GObject reference, released whether or not files were chosen.
    g_object_unref(dialog);
    return chosen;
}

}  // namespace corvane_desktop::host
