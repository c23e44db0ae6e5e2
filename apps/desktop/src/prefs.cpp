#include "corvane_desktop/prefs.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/atomic_file.hpp"
#include "corvane_desktop/json.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "quarn_core/bounded_json.hpp"
#include "quarn_core/fd_io.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/volume.hpp"

namespace corvane_desktop::prefs {

namespace fs = std::filesystem;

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

std::string shown(const fs::path& p) { return quarn_core::utf8::sanitize(p.native()); }

// Moves a prefs.json that is there but cannot be read to "prefs.json.bad-<ms>" beside it,
// readable by its owner only, before a save replaces it. A folder in its place is left for
// the write to refuse.
std::expected<void, std::string> keep_unreadable_aside(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || read_prefs()) return {};
    auto failed = [&](const std::error_code& err) {
        return std::unexpected(fmt::format(fmt::runtime(PREFS_KEEP_ASIDE_FAILED), shown(path), err.message()));
    };
    if (S_ISREG(st.st_mode) && ::chmod(path.c_str(), 0600) != 0) return failed(quarn_core::fd_io::last_error());
    // Never over an older file kept aside: each may hold another key.
    std::error_code ec;
    fs::path aside;
    for (std::int64_t ms = quarn_core::volume::now_ms();; ++ms) {
        aside = path;
        aside += fmt::format("{}{}", PREFS_KEPT_ASIDE_INFIX, ms);
        if (!fs::exists(fs::symlink_status(aside, ec))) break;
    }
    if (std::rename(path.c_str(), aside.c_str()) != 0) return failed(quarn_core::fd_io::last_error());
    return {};
}

// The newest file kept aside from prefs.json that may hold a backup key: one that names the
// setting, or one that cannot be read.
std::optional<fs::path> kept_aside_with_key(const fs::path& path) {
    const std::string prefix = path.filename().string() + std::string(PREFS_KEPT_ASIDE_INFIX);
    std::optional<fs::path> newest;
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!p.filename().string().starts_with(prefix)) continue;
        auto text = atomic_file::read(p);
        if (text && text->find(MARKS_BACKUP_KEY) == std::string::npos) continue;
        if (!newest || p > *newest) newest = p;
    }
    return newest;
}

}  // namespace

std::filesystem::path prefs_path() { return app_data_dir() / "prefs.json"; }

std::optional<Prefs> parse_prefs(std::string_view text) {
    // The parser would skip a byte-order mark; the file's form does not allow one.
    if (text.starts_with("\xEF\xBB\xBF") || !quarn_core::utf8::is_valid(text)) return std::nullopt;
    // Nested past the bound, the file is as unreadable as any other damage, and nothing of it
    // is written back by the next save.
    auto parsed = quarn_core::bounded_json::parse<Json>(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;
    // The parse keeps a member given twice; one of the settings given twice rejects the file.
    std::set<std::string_view> seen;
    for (const auto& member : doc.items())
        if (known_key(member.key()) && !seen.insert(member.key()).second) return std::nullopt;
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

std::expected<Prefs, std::string> read_prefs() {
    const fs::path path = prefs_path();
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return Prefs{};
    // A file that cannot be opened or read to its end (a folder included) cannot be read.
    auto text = atomic_file::read(path);
    if (!text) return std::unexpected(text.error());
    auto prefs = parse_prefs(*text);
    if (!prefs) return std::unexpected(std::string(PREFS_NOT_IN_FORM));
    return std::move(*prefs);
}

Prefs load_prefs() { return read_prefs().value_or(Prefs{}); }

std::expected<void, std::string> save_prefs(const Prefs& prefs) {
    auto text = serialise_prefs(prefs);
    if (!text) return std::unexpected(text.error());
    const fs::path path = prefs_path();
    if (auto aside = keep_unreadable_aside(path); !aside) return aside;
    return atomic_file::write(path, atomic_file::Folder::own, *text, {}, prefs.marks_backup_key ? 0600 : 0666);
}

std::expected<std::optional<Json>, std::string> marks_backup_key() {
    const fs::path path = prefs_path();
    auto prefs = read_prefs();
    if (!prefs) return std::unexpected(fmt::format(fmt::runtime(PREFS_UNREADABLE_FOR_KEY), shown(path), prefs.error()));
    if (prefs->marks_backup_key) return prefs->marks_backup_key;
    if (auto aside = kept_aside_with_key(path))
        return std::unexpected(fmt::format(fmt::runtime(PREFS_KEPT_ASIDE_FOR_KEY), shown(*aside)));
    return std::nullopt;
}

std::filesystem::path effective_models_dir() {
    Prefs p = load_prefs();
    if (p.models_dir) return std::filesystem::path(*p.models_dir);
    return app_data_dir() / "models";
}

}  // namespace corvane_desktop::prefs
