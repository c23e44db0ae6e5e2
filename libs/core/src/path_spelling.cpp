/*
 * Spells paths in a normal form. normal_path drops empty and "." components and settles each ".."
 * by asking the file system about the path built so far. A real folder loses its last component,
 * and a symbolic link to a folder is replaced by the parent of its resolved location. Anything
 * else stops the work, and the remaining components are kept as given. catalog_folder only strips
 * empty and "." components and leading slashes, so "/a//b/./" gives "a/b".
 */
#include "quarn_core/path_spelling.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace quarn_core::path_spelling {

namespace fs = std::filesystem;

namespace {

// The components of `text` that name something: no empty ones, no ".".
std::vector<std::string_view> named_components(std::string_view text) {
    std::vector<std::string_view> out;
    // Runs up to and including size, so the piece after the last slash is taken too; "/a/./b"
    // gives "a" and "b".
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('/', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(at, end - at);
        if (!part.empty() && part != ".") out.push_back(part);
        at = end + 1;
    }
    return out;
}

std::string join(bool absolute, const std::vector<std::string>& parts) {
    // With no components left, the path spells the root or the current folder.
    if (parts.empty()) return absolute ? "/" : ".";
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('/');
        out += parts[i];
    }
    return out;
}

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

// The resolved path of the folder `path` leads to, or nothing.
std::optional<std::string> resolved_folder(const std::string& path) {
    // realpath allocates its answer with malloc, so the deleter frees it on every return.
    std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
    if (!real) return std::nullopt;
    struct stat st {};
    if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(real.get());
}

}  // namespace

fs::path normal_path(const fs::path& path) {
    const std::string_view text = path.native();
    if (text.empty()) return path;
    bool absolute = text.front() == '/';
    const std::vector<std::string_view> comps = named_components(text);
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (comps[i] != "..") {
            parts.emplace_back(comps[i]);
            continue;
        }
        if (parts.empty() || parts.back() == "..") {
            // Above the root is the root; above a relative start is left to the caller's folder.
            if (!absolute) parts.emplace_back("..");
            continue;
        }
        // The path so far, e.g. "/x/y" when "/x/y/.." is read; lstat does not follow a link, so a
        // link falls to the next case.
        const std::string before = join(absolute, parts);
        struct stat st {};
        if (::lstat(before.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            parts.pop_back();
            continue;
        }
        // When lstat failed, st stays zeroed and this test is false, so the rest is kept as given.
        if (S_ISLNK(st.st_mode))
            if (auto real = resolved_folder(before)) {
                absolute = true;
                parts.clear();
                for (std::string_view c : named_components(*real)) parts.emplace_back(c);
                // The link's target minus its last component is the folder above it; "/x/ln/.."
                // with ln pointing at "/r/d" gives "/r".
                if (!parts.empty()) parts.pop_back();
                continue;
            }
        // No folder to go up from: the rest stays as given.
        for (; i < comps.size(); ++i) parts.emplace_back(comps[i]);
    }
    return fs::path(join(absolute, parts));
}

std::string catalog_folder(std::string_view dir) {
    std::string out;
    for (std::string_view part : named_components(dir)) {
        if (!out.empty()) out.push_back('/');
        out += part;
    }
    return out;
}

}  // namespace quarn_core::path_spelling
