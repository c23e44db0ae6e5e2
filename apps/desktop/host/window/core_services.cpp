/*
 * Answers the host's core operations without a window: the application's name, version and
 * identifier, and the path operations the app configuration grants. call returns nothing for an op
 * it does not handle; handled ops give a JSON value or an error text built by the shared text
 * helpers. Path results are normalized lexically. The exceptions are resolve, which makes the path
 * absolute against the current folder, and resolve_directory, which asks glib, the filesystem
 * library or /proc.
 */
#include "corvane_desktop/host/core_services.hpp"

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvane_desktop/app_config.hpp"
#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/log_file.hpp"

namespace corvane_desktop::host::core {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> text_arg(std::string_view op, const Json& args, std::string_view key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        return std::unexpected(invalid_args_text(op, fmt::format("`{}` must be a text", key)));
    return args[key].get<std::string>();
}

// The list is joined in order with /=, so a later absolute part replaces what came before: ["a",
// "/b"] gives /b.
std::expected<fs::path, std::string> joined_arg(std::string_view op, const Json& args) {
    if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
        return std::unexpected(invalid_args_text(op, "`paths` must be a list of texts"));
    fs::path out;
    for (const auto& part : args["paths"]) {
        if (!part.is_string()) return std::unexpected(invalid_args_text(op, "`paths` must be a list of texts"));
        out /= part.get<std::string>();
    }
    return out;
}

// Lexically normal, without the trailing separator that a folder path keeps there.
std::string normal(const fs::path& p) {
    // For example, a/b/../c/ normalizes to a/c/ and then loses its last slash. A lone / stays as
    // it is, and an empty path becomes ".".
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

std::optional<fs::path> special_dir(GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    // glib gives no path for a special folder that is not set up, and then the kind has no answer.
    if (!dir) return std::nullopt;
    return fs::path(dir);
}

std::optional<fs::path> directory(std::string_view kind) {
    if (kind == "home") return fs::path(g_get_home_dir());
    if (kind == "temp") return fs::temp_directory_path();
    if (kind == "appData") return app_data_dir();
    if (kind == "appLog") return log_file::app_log_dir();
    if (kind == "config") return fs::path(g_get_user_config_dir());
    if (kind == "data") return fs::path(g_get_user_data_dir());
    if (kind == "cache") return fs::path(g_get_user_cache_dir());
    if (kind == "desktop") return special_dir(G_USER_DIRECTORY_DESKTOP);
    if (kind == "document") return special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (kind == "download") return special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (kind == "audio") return special_dir(G_USER_DIRECTORY_MUSIC);
    if (kind == "picture") return special_dir(G_USER_DIRECTORY_PICTURES);
    if (kind == "video") return special_dir(G_USER_DIRECTORY_VIDEOS);
    // The folder holding the running executable, read from /proc/self/exe.
    if (kind == "resource") {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return exe.parent_path();
    }
    return std::nullopt;
}

Answer path_op(std::string_view op, const Json& args) {
    auto fail = [](std::string e) -> Answer { return std::unexpected(std::move(e)); };
    if (op == "path.join" || op == "path.resolve") {
        auto p = joined_arg(op, args);
        if (!p) return fail(p.error());
        if (op == "path.join") return Json(normal(*p));
        std::error_code ec;
        auto abs = fs::absolute(*p, ec);
        if (ec) return fail(ec.message());
        return Json(normal(abs));
    }
    if (op == "path.resolve_directory") {
        auto kind = text_arg(op, args, "directory");
        if (!kind) return fail(kind.error());
        auto dir = directory(*kind);
        if (!dir) return fail(fmt::format("unknown directory: {}", *kind));
        return Json(dir->string());
    }
    auto text = text_arg(op, args, "path");
    if (!text) return fail(text.error());
    fs::path p(*text);
    if (op == "path.normalize") return Json(normal(p));
    if (op == "path.is_absolute") return Json(p.is_absolute());
    // Normalizing first keeps a trailing slash from counting as an empty last part. So /a/b/ gives
    // /a, and a bare file name gives ".".
    if (op == "path.dirname") return Json(normal(fs::path(normal(p)).parent_path()));
    std::string name = fs::path(normal(p)).filename().string();
    if (op == "path.extname") {
        // x.tar.gz gives gz, without the dot. A name with no extension, or a dot-file such as
        // .bashrc, gives an empty text.
        auto ext = fs::path(name).extension().string();
        return Json(ext.empty() ? ext : ext.substr(1));
    }
    // path.basename, with an optional extension to strip ("txt" or ".txt").
    if (args.contains("ext") && args["ext"].is_string()) {
        // Any granted path op not matched above is answered as basename. The extension is stripped
        // only when the name is longer than it, so a name of .txt with ext txt stays .txt.
        std::string ext = args["ext"].get<std::string>();
        if (!ext.empty() && ext.front() != '.') ext.insert(ext.begin(), '.');
        if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    }
    return Json(name);
}

}  // namespace

std::string not_allowed_text(std::string_view op) { return fmt::format("{} is not allowed", op); }

std::string unavailable_text(std::string_view op) { return fmt::format("{} is not available on Linux", op); }

std::string invalid_args_text(std::string_view op, std::string_view why) {
    return fmt::format("invalid args for {}: {}", op, why);
}

// Valid names are non-empty and made only of ASCII letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

std::optional<Answer> call(std::string_view op, const Json& args) {
    if (op == "app.name") return Json(app_config::PRODUCT_NAME);
    if (op == "app.version") return Json(app_config::VERSION);
    if (op == "app.identifier") return Json(app_config::IDENTIFIER);
    // Ops outside path., and path ops that are not granted, give nothing rather than an error.
    if (op.starts_with("path.") && app_config::is_granted(op)) return path_op(op, args);
    return std::nullopt;
}

}  // namespace corvane_desktop::host::core
