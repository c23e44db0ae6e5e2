#include "corvane_desktop/prefs.hpp"

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/atomic_file.hpp"
#include "corvane_desktop/json.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop::prefs {

namespace {

constexpr std::string_view MODELS_DIR = "models_dir";
constexpr std::string_view OUTPUT_DEVICE = "output_device";
constexpr std::string_view MARKS_BACKUP_KEY = "marks_backup_key";

bool known_key(std::string_view k) { return k == MODELS_DIR || k == OUTPUT_DEVICE || k == MARKS_BACKUP_KEY; }

// A string is present, null is absent; anything else rejects the whole file.
bool read_field(const Json& obj, std::string_view key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::filesystem::path prefs_path() { return app_data_dir() / "prefs.json"; }

std::optional<Prefs> parse_prefs(std::string_view text) {
    // The parser would skip a byte-order mark; the file's form does not allow one.
    if (text.starts_with("\xEF\xBB\xBF") || !quarn_core::utf8::is_valid(text)) return std::nullopt;
    bool duplicate = false;
    std::string seen;
    auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (known_key(key)) {
                std::string mark = "\n" + key + "\n";
                if (seen.find(mark) != std::string::npos) duplicate = true;
                seen += mark;
            }
        }
        return true;
    };
    Json doc = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
    Prefs p;
    if (!read_field(doc, MODELS_DIR, p.models_dir) || !read_field(doc, OUTPUT_DEVICE, p.output_device))
        return std::nullopt;
    if (auto key = doc.find(MARKS_BACKUP_KEY); key != doc.end() && !key->is_null()) p.marks_backup_key = *key;
    return p;
}

std::expected<std::string, std::string> serialise_prefs(const Prefs& prefs) {
    Json doc = Json::object();
    doc[std::string(MODELS_DIR)] = prefs.models_dir;
    doc[std::string(OUTPUT_DEVICE)] = prefs.output_device;
    if (prefs.marks_backup_key) doc[std::string(MARKS_BACKUP_KEY)] = *prefs.marks_backup_key;
    try {
        return doc.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Prefs load_prefs() {
    // A file that cannot be opened or read to its end (a folder included) counts as missing.
    auto text = atomic_file::read(prefs_path());
    if (!text) return {};
    return parse_prefs(*text).value_or(Prefs{});
}

std::expected<void, std::string> save_prefs(const Prefs& prefs) {
    auto text = serialise_prefs(prefs);
    if (!text) return std::unexpected(text.error());
    return atomic_file::write(prefs_path(), *text, {}, prefs.marks_backup_key ? 0600 : 0666);
}

std::filesystem::path effective_models_dir() {
    Prefs p = load_prefs();
    if (p.models_dir) return std::filesystem::path(*p.models_dir);
    return app_data_dir() / "models";
}

}  // namespace corvane_desktop::prefs
