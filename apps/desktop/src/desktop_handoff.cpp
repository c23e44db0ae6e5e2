/*
 * Hands files over to the desktop: copies regular files into a folder under free names, puts files
 * on the clipboard through the main window, and reveals a path in the file manager. Each copy is
 * made by exclusive create, so an existing file is never overwritten. A name clash retries with
 * numbered names up to COPY_LAST_NUMBER. The clipboard write is posted to the main thread, and a
 * refused or unanswered task becomes an error text.
 */
#include "corvane_desktop/desktop_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "corvane_desktop/fill_text.hpp"
#include "corvane_desktop/handoff_texts.hpp"
#include "corvane_desktop/shell_texts.hpp"
#include "quarn_core/fd_io.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop::desktop_handoff {

namespace fs = std::filesystem;
namespace texts = handoff_texts;

namespace {

std::string os_text(int err) { return quarn_core::io_error_text(std::error_code(err, std::system_category())); }

// stat follows links, so a link to a regular file counts as one.
bool is_regular_file(const std::string& path, struct ::stat& st) {
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Contents from `in` to `out`, in the kernel where it can; 0 or the error number.
int copy_contents(int in, int out) {
    // Uses copy_file_range in pieces of up to 1 GiB. A return of 0 is end of file, and EINTR is
    // retried. Errors meaning the file system cannot do it switch to buffered copying, and any
    // other error number is returned.
    for (bool kernel = true;;) {
        if (kernel) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
            // The offsets are null, so both file positions advance. The buffered copy then reads
            // on from where the kernel copy stopped.
            kernel = false;  // a file system that cannot: plain reads and writes from here on
        }
        // A 64 KiB buffer on the stack.
        char buf[1 << 16];
        auto got = quarn_core::fd_io::read_up_to(in, buf, sizeof buf);
        if (!got) return got.error().value();
        if (*got == 0) return 0;
        if (auto put = quarn_core::fd_io::write_all(out, buf, *got); !put) return put.error().value();
    }
}

// Creates `dest` exclusively and fills it from the open source; EEXIST when the name is
// taken, 0 when done. Whatever was created is removed again on failure.
int copy_to_new(int in, const struct ::stat& st, const fs::path& dest) {
    // Only the permission bits are kept. Owner write is added at open so a read-only source can
    // still be filled, and fchmod then sets the source's own mode.
    const mode_t mode = st.st_mode & 07777;
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode | S_IWUSR);
    if (out < 0) return errno;
    // Each attempt starts at offset 0 of the source, whatever earlier reads moved the position to.
    int err = ::lseek(in, 0, SEEK_SET) < 0 ? errno : copy_contents(in, out);
    if (!err && ::fchmod(out, mode) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    // Only an attempt that opened the file can get here, so an existing file with the same name is
    // never removed.
    if (err) ::unlink(dest.c_str());
    return err;
}

}  // namespace

// "song.wav" with 2 gives "song (2).wav". "a.tar.gz" gives "a.tar (2).gz", and a name without an
// extension gives "README (2)".
std::string numbered_name(const fs::path& file_name, int n) {
    return fmt::format("{} ({}){}", file_name.stem().string(), n, file_name.extension().string());
}

std::expected<std::vector<std::string>, std::string> copy_files_to_dir(const std::vector<std::string>& paths,
                                                                       const std::string& target_dir) {
    struct ::stat dir_st{};
    if (::stat(target_dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode))
        return std::unexpected(fill_text(texts::COPY_NO_TARGET, target_dir));
    const fs::path target(target_dir);
    std::vector<std::string> copies;
    copies.reserve(paths.size());
    for (const auto& source : paths) {
        struct ::stat st{};
        // One bad source stops the whole list, and copies already made stay in the target folder.
        if (!is_regular_file(source, st)) return std::unexpected(fill_text(texts::COPY_NO_SOURCE, source));
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return std::unexpected(fill_text(texts::COPY_FAILED, os_text(errno)));
        const fs::path name = fs::path(source).filename();
        fs::path dest = target / name;
        int err = copy_to_new(in, st, dest);
        // The plain name is tried first, then numbers 2 up to COPY_LAST_NUMBER. Only EEXIST moves
        // on to the next number.
        for (int n = 2; err == EEXIST && n <= texts::COPY_LAST_NUMBER; ++n) {
            dest = target / numbered_name(name, n);
            err = copy_to_new(in, st, dest);
        }
        ::close(in);
        if (err == EEXIST) return std::unexpected(fill_text(texts::COPY_TOO_MANY, name.string()));
        if (err) return std::unexpected(fill_text(texts::COPY_FAILED, os_text(err)));
        // The returned paths are passed through UTF-8 sanitizing.
        copies.push_back(quarn_core::utf8::sanitize(dest.string()));
    }
    return copies;
}

std::expected<std::size_t, std::string> write_files_to_pasteboard(host::MainWindow* window,
                                                                  const std::vector<std::string>& paths) {
    // Entries that are not regular files are skipped silently. The returned count is that of the
    // files written.
    std::vector<fs::path> files;
    for (const auto& p : paths) {
        struct ::stat st{};
        if (is_regular_file(p, st)) files.emplace_back(p);
    }
    if (files.empty()) return std::unexpected(std::string(texts::CLIPBOARD_NOTHING));
    // A null window is reported as a clipboard failure.
    if (!window || !window->write_clipboard_files(files)) return std::unexpected(std::string(texts::CLIPBOARD_FAILED));
    return files.size();
}

std::expected<std::size_t, std::string> copy_files_to_clipboard(const host::AppHandle& app,
                                                                std::vector<std::string> paths) {
    auto answer = app.run_on_main(
        [app, paths = std::move(paths)] { return write_files_to_pasteboard(app.main_window(), paths); });
    if (!answer) {
        const auto& why = answer.error();
        // The main thread either refused the task or dropped it unrun.
        const auto pattern = why == MAIN_THREAD_GONE ? texts::CLIPBOARD_NO_MAIN : texts::CLIPBOARD_NO_ANSWER;
        return std::unexpected(fill_text(pattern, why));
    }
    return std::move(*answer);
}

std::expected<void, std::string> reveal_in_file_manager(host::MainWindow* window, const std::string& path) {
    // A null window gives the reveal error with the no-window text.
    if (!window) return std::unexpected(fill_text(texts::REVEAL_FAILED, texts::NO_WINDOW));
    if (auto shown = window->reveal_in_file_manager(path); !shown)
        return std::unexpected(fill_text(texts::REVEAL_FAILED, shown.error()));
    return {};
}

}  // namespace corvane_desktop::desktop_handoff
