#include "corvane_desktop/prefs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/atomic_file.hpp"
#include "corvane_desktop/json.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop::prefs {

namespace {

constexpr std::string_view MODELS_DIR = "models_dir";
constexpr std::string_view OUTPUT_DEVICE = "output_device";

bool known_key(std::string_view k) { return k == MODELS_DIR || k == OUTPUT_DEVICE; }

// A string is present, null is absent; anything else rejects the whole file.
bool read_field(const Json& obj, std::string_view key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Nothing when the file cannot be opened or read to its end (a folder included).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[8192];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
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
    return p;
}

std::expected<std::string, std::string> serialise_prefs(const Prefs& prefs) {
    Json doc = Json::object();
    doc[std::string(MODELS_DIR)] = prefs.models_dir;
    doc[std::string(OUTPUT_DEVICE)] = prefs.output_device;
    try {
        return doc.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Prefs load_prefs() {
    auto text = read_whole(prefs_path());
    if (!text) return {};
    return parse_prefs(*text).value_or(Prefs{});
}

std::expected<void, std::string> save_prefs(const Prefs& prefs) {
    auto text = serialise_prefs(prefs);
    if (!text) return std::unexpected(text.error());
    return atomic_file::write(prefs_path(), *text);
}

std::filesystem::path effective_models_dir() {
    Prefs p = load_prefs();
    if (p.models_dir) return std::filesystem::path(*p.models_dir);
    return app_data_dir() / "models";
}

}  // namespace corvane_desktop::prefs
