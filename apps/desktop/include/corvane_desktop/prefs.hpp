// The machine preferences in "prefs.json" in the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_desktop::prefs {

struct Prefs {
    std::optional<std::string> models_dir;
    std::optional<std::string> output_device;

    bool operator==(const Prefs&) const = default;
};

std::filesystem::path prefs_path();
// The stored record, or the default one when the file is missing or not exactly readable.
Prefs load_prefs();
// Replaces the file with the whole record; the error is the writer's or the system's text.
std::expected<void, std::string> save_prefs(const Prefs& prefs);
// The models folder in force: the stored one unchecked, else "models" in the data folder.
std::filesystem::path effective_models_dir();

// The file's text forms.
std::optional<Prefs> parse_prefs(std::string_view text);
std::expected<std::string, std::string> serialise_prefs(const Prefs& prefs);

}  // namespace corvane_desktop::prefs
