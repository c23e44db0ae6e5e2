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
// The stored record, or the default one when the file is missing or not exactly readable.
Prefs load_prefs();
// Replaces the file with the whole record; the error is the writer's or the system's text.
// While the record holds a backup key the file is readable by its owner only.
std::expected<void, std::string> save_prefs(const Prefs& prefs);
// The models folder in force: the stored one unchecked, else "models" in the data folder.
std::filesystem::path effective_models_dir();

// The file's text forms.
std::optional<Prefs> parse_prefs(std::string_view text);
std::expected<std::string, std::string> serialise_prefs(const Prefs& prefs);

}  // namespace corvane_desktop::prefs
