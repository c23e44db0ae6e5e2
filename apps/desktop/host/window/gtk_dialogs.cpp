/*
 * Implements the open, save and message dialogs behind the bridge's dialog ops. run_chooser checks
 * the options and builds a native file chooser. It then hands a heap-allocated Pending, holding
 * the callback and the multiple flag, to the response handler, which takes ownership, collects the
 * chosen names and answers. message does the same with a GtkMessageDialog. Bad options answer at
 * once through `done`, and no dialog is shown.
 */
#include "gtk_dialogs.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_desktop/host/core_services.hpp"

namespace corvane_desktop::host::dialogs {

namespace {

// Lives from show until the response, when the handler deletes it after answering.
struct Pending {
    Done done;
    bool multiple = false;
};

// A member of the wrong type gives nullopt, the same as a missing one; a non-object gives nullopt
// for every key.
std::optional<std::string> opt_text(const Json& o, const char* key) {
    if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
    return std::nullopt;
}

// Only a JSON true counts; 1 or "true" give false.
bool opt_bool(const Json& o, const char* key) { return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>(); }

// Missing or null `filters` add nothing. A non-array fails. A filter without an `extensions` array
// fails the whole call, leaving any earlier filters added. A missing name gives an empty one, and
// non-string extensions are skipped.
std::expected<void, std::string> add_filters(GtkFileChooser* chooser, const Json& options, std::string_view op) {
    if (!options.is_object() || !options.contains("filters") || options["filters"].is_null()) return {};
    const Json& filters = options["filters"];
    if (!filters.is_array()) return std::unexpected(core::invalid_args_text(op, "`filters` must be a list"));
    for (const auto& f : filters) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array())
            return std::unexpected(core::invalid_args_text(op, "a filter needs `name` and `extensions`"));
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, opt_text(f, "name").value_or("").c_str());
        for (const auto& ext : f["extensions"])
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(ext.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    return {};
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back ownership, so Pending is freed whatever the response.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Json answer = nullptr;
    // Cancel, close or any other response answers null.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        Json list = Json::array();
        for (GSList* l = names; l; l = l->next) list.push_back(static_cast<const char*>(l->data));
        g_slist_free_full(names, g_free);
        // With `multiple` the answer is the whole list; otherwise it is the first name, or null
        // when nothing came back.
        if (pending->multiple) answer = std::move(list);
        else if (!list.empty()) answer = list[0];
    }
    // Releases the dialog built in run_chooser before answering.
    g_object_unref(dialog);
    pending->done(std::move(answer));
}

void run_chooser(GtkWindow* parent, const Json& options, bool saving, Done done) {
    const std::string_view op = saving ? "dialog.save" : "dialog.open";
    // Null options are accepted, and every option then takes its default.
    if (!options.is_object() && !options.is_null()) {
        done(std::unexpected(core::invalid_args_text(op, "options must be an object")));
        return;
    }
    // `directory` and `multiple` apply to opening only.
    const bool directory = !saving && opt_bool(options, "directory");
    const bool multiple = !saving && opt_bool(options, "multiple");
    GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = opt_text(options, "title").value_or(saving ? "保存" : "打开");
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, action, saving ? "保存" : (directory ? "选择" : "打开"), "取消");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // On bad filters the dialog is released unshown and the error answered.
    if (auto r = add_filters(chooser, options, op); !r) {
        g_object_unref(dialog);
        done(std::unexpected(r.error()));
        return;
    }
    // An existing directory opens there. For saving, a file path sets the folder and the name; for
    // example, "/tmp/out/a.wav" gives folder /tmp/out and name a.wav. For opening, that file is
    // preselected. The error_code keeps a missing path from throwing.
    if (auto start = opt_text(options, "defaultPath"); start && !start->empty()) {
        std::error_code ec;
        std::filesystem::path p(*start);
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (saving) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    // Pending is created only once the dialog is sure to be shown, so each call answers through
    // `done` exactly once.
    auto* pending = new Pending{std::move(done), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Answers true only for OK or Yes; Cancel, No and closing the box give false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->done(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
}

}  // namespace

// "*" alone matches every name. Glob characters are bracketed so they match literally, and letters
// match either case; for example, "mp3" gives "*.[mM][pP]3".
std::string any_case_pattern(const std::string& ext) {
    if (ext == "*") return "*";
    std::string out = "*.";
    for (char c : ext) {
        if (g_ascii_isalpha(c)) {
            out += '[';
            out += g_ascii_tolower(c);
            out += g_ascii_toupper(c);
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void open(GtkWindow* parent, const Json& options, Done done) { run_chooser(parent, options, false, std::move(done)); }

void save(GtkWindow* parent, const Json& options, Done done) { run_chooser(parent, options, true, std::move(done)); }

void message(GtkWindow* parent, const Json& options, Done done) {
    auto text = opt_text(options, "message");
    if (!text) {
        done(std::unexpected(core::invalid_args_text("dialog.message", "`message` must be a text")));
        return;
    }
    std::string kind = opt_text(options, "kind").value_or("info");
    // An unknown kind falls back to info.
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    std::string buttons = opt_text(options, "buttons").value_or("ok");
    auto ok_label = opt_text(options, "okLabel");
    auto cancel_label = opt_text(options, "cancelLabel");
    // Any other `buttons` value gives a single OK button.
    const bool two = buttons == "okCancel" || buttons == "yesNo";

    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", text->c_str());
    if (auto title = opt_text(options, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    const bool yes_no = buttons == "yesNo";
    // The cancel or No button is added before OK or Yes.
    if (two)
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.value_or(yes_no ? "否" : "取消").c_str(),
                              yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.value_or(yes_no ? "是" : "确定").c_str(),
                          yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    // `multiple` is unused for message boxes.
    auto* pending = new Pending{std::move(done), false};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show(dialog);
}

}  // namespace corvane_desktop::host::dialogs
