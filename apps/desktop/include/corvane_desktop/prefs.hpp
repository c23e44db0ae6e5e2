// The machine preferences in "prefs.json" in the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/json.hpp"

namespace corvane_desktop::prefs {

struct Prefs {
    std::optional<std::string> models_dir;
    std::optional<std::string> output_device;
    // The marks backup key, kept as stored whatever its JSON type and checked where it is
    // used (wsfile), so that every writer of the file keeps it. Absent when null.
    std::optional<Json> marks_backup_key = std::nullopt;

    bool operator==(const Prefs&) const = default;
};

std::filesystem::path prefs_path();
// The stored record, the default one when there is no file; the error says why a file that
// is there cannot be read (the system's text, or that it is not in the file's form).
std::expected<Prefs, std::string> read_prefs();
// The stored record, or the default one when the file is missing or not exactly readable.
Prefs load_prefs();
// Replaces the file with the whole record; the error is the writer's or the system's text.
// While the record holds a backup key the file is readable by its owner only. A file that
// cannot be read is first kept aside as "prefs.json.bad-<ms>", readable by its owner only:
// it may hold the backup key.
std::expected<void, std::string> save_prefs(const Prefs& prefs);
// The backup key setting in force. It cannot be told, and the error names the file, while
// prefs.json is there but cannot be read, or while it holds no key and a file kept aside
// from it may hold one.
std::expected<std::optional<Json>, std::string> marks_backup_key();
// The models folder in force: the stored one unchecked, else "models" in the data folder.
std::filesystem::path effective_models_dir();

// The file's text forms.
std::optional<Prefs> parse_prefs(std::string_view text);
std::expected<std::string, std::string> serialise_prefs(const Prefs& prefs);

}  // namespace corvane_desktop::prefs
