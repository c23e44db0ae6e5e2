// Package archives on libzip.
#include "quarn_core/package_zip.hpp"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "quarn_core/fd_io.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/package.hpp"
#include "quarn_core/package_texts.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core::package {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return io_error_text(std::error_code(err, std::generic_category())); }

// zip_open reports failure only as an integer code. This turns the code into libzip's message and
// frees the error struct after copying the text.
std::string open_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

struct ArchiveCloser {
    // zip_discard closes without writing, so an error path in zip_dir leaves dest untouched. The
    // success path calls zip_close itself and releases the pointer.
    void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Closes the descriptor unless extract already closed it and set fd to -1.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A name that can only mean a file directly in the destination folder.
bool is_flat_name(std::string_view name) {
    // Rejects empty and dot names and any name with a slash, backslash or NUL, so no entry can
    // reach outside dest_dir.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_known_name(std::string_view name) {
    return name == DB_ENTRY || name == PEAKS_ENTRY || name == MANIFEST_ENTRY;
}

struct Planned {
    zip_uint64_t index = 0;
    std::string_view name;  // one of the known names
    std::uint64_t size = 0;
};

// Every check that needs no byte written: the central directory alone.
std::expected<std::vector<Planned>, std::string> plan_extraction(zip_t* za, const fs::path& dest_dir) {
    // Skipped entries still count toward MAX_ENTRIES.
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) return std::unexpected(std::string(zip_strerror(za)));
    if (static_cast<std::uint64_t>(count) > MAX_ENTRIES)
        return std::unexpected(fmt::format(fmt::runtime(TOO_MANY_ENTRIES), count, MAX_ENTRIES));
    std::vector<Planned> plan;
    std::uint64_t data_bytes = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, 0, &st) != 0) return std::unexpected(std::string(zip_strerror(za)));
        // An encrypted entry fails the whole archive, even one whose name would be skipped.
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return std::unexpected(fmt::format(fmt::runtime(UNSUPPORTED_ZIP), PASSWORD_REQUIRED));
        const std::string_view name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        if (!is_flat_name(name) || !is_known_name(name)) continue;
        for (const auto& p : plan)
            if (p.name == name) return std::unexpected(fmt::format(fmt::runtime(REPEATED_ENTRY), name));
        // A size libzip does not report counts as 0, so extract writes nothing and refuses the
        // entry if any data follows.
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        const std::uint64_t limit = name == MANIFEST_ENTRY ? MAX_MANIFEST_BYTES : MAX_DATA_ENTRY_BYTES;
        if (size > limit) return std::unexpected(fmt::format(fmt::runtime(ENTRY_TOO_LARGE), name, size, limit));
        // Only the database and peak entries count toward the free-space check. The manifest is
        // bounded by its own limit.
        if (name != MANIFEST_ENTRY) data_bytes += size;
        // Points the view at the matching constant, so it never refers to the name string that
        // zip_stat_index handed out.
        const std::string_view known = name == DB_ENTRY ? DB_ENTRY : name == PEAKS_ENTRY ? PEAKS_ENTRY : MANIFEST_ENTRY;
        plan.push_back({i, known, size});
    }
    std::error_code ec;
    const auto space = fs::space(dest_dir, ec);
    if (ec) return std::unexpected(io_error_text(ec));
    if (data_bytes > space.available)
        return std::unexpected(fmt::format(fmt::runtime(NOT_ENOUGH_SPACE), data_bytes, space.available));
    return plan;
}

// Writes exactly the declared size; an entry whose data runs short or long is refused (the
// reader checks the CRC when it reaches the end).
std::expected<void, std::string> extract(zip_t* za, const Planned& p, const fs::path& dest_dir) {
    Entry in(zip_fopen_index(za, p.index, 0));
    if (!in) return std::unexpected(std::string(zip_strerror(za)));
    // O_NOFOLLOW refuses a symlink at the target name, and O_TRUNC replaces a file already there.
    Fd out{::open((dest_dir / p.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)};
    if (out.fd < 0) return std::unexpected(errno_text(errno));
    std::array<char, 64 * 1024> buf;
    auto mismatch = [&] { return std::unexpected(fmt::format(fmt::runtime(ENTRY_SIZE_MISMATCH), p.name, p.size)); };
    // For example, a declared size of 150000 reads 65536, 65536, then 18928 bytes. A read of 0
    // before that means the data is shorter than declared.
    for (std::uint64_t left = p.size; left > 0;) {
        const zip_int64_t n = zip_fread(in.get(), buf.data(), std::min<std::uint64_t>(buf.size(), left));
        if (n < 0) return std::unexpected(std::string(zip_file_strerror(in.get())));
        if (n == 0) return mismatch();
        if (auto w = fd_io::write_all(out.fd, buf.data(), static_cast<std::size_t>(n)); !w)
            return std::unexpected(io_error_text(w.error()));
        left -= static_cast<std::uint64_t>(n);
    }
    // A one-byte read past the declared size must return 0; a positive count means the data is
    // longer.
    const zip_int64_t extra = zip_fread(in.get(), buf.data(), 1);
    if (extra < 0) return std::unexpected(std::string(zip_file_strerror(in.get())));
    if (extra > 0) return mismatch();
    // The descriptor is taken out of Fd first, so it is not closed twice.
    if (::close(std::exchange(out.fd, -1)) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

// Lists the regular files directly in src_dir and refuses any larger than MAX_DATA_ENTRY_BYTES.
// Each is added under its UTF-8 filename, deflated, as a plain file with mode 0644 and one shared
// timestamp. Subfolders and other non-regular entries are skipped.
std::expected<void, std::string> zip_dir(const fs::path& src_dir, const fs::path& dest) {
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code ec;
    // Iteration stops at the first error, which is reported after the loop.
    for (fs::directory_iterator it(src_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            if (ec) break;
            continue;
        }
        // Without the large-file option an entry stops at 4 GiB; libzip would switch to
        // Zip64 by itself, so the size is checked here.
        const auto size = it->file_size(ec);
        if (ec) break;
        if (size > MAX_DATA_ENTRY_BYTES) return std::unexpected(std::string(LARGE_FILE));
        files.emplace_back(it->path(), utf8::sanitize(it->path().filename().native()));
    }
    if (ec) return std::unexpected(io_error_text(ec));

    // libzip writes the archive to a temporary file beside `dest` and renames it over
    // `dest` only in zip_close, once every entry is written.
    int code = 0;
    // ZIP_TRUNCATE replaces an existing archive at dest instead of adding entries to it.
    Archive za(zip_open(dest.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!za) return std::unexpected(open_error_text(code));
    const std::time_t stamp = std::time(nullptr);
    for (const auto& [path, name] : files) {
        // A length of -1 takes the whole file, which libzip reads later, during zip_close.
        zip_source_t* source = zip_source_file(za.get(), path.c_str(), 0, -1);
        if (!source) return std::unexpected(std::string(zip_strerror(za.get())));
        const zip_int64_t idx = zip_file_add(za.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            // A source that zip_file_add did not take is still owned here and must be freed.
            zip_source_free(source);
            return std::unexpected(std::string(zip_strerror(za.get())));
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
            zip_file_set_mtime(za.get(), i, stamp, 0) != 0)
            return std::unexpected(std::string(zip_strerror(za.get())));
    }
    // If zip_close fails, the handle stays open and the Archive deleter discards it.
    if (zip_close(za.get()) != 0) return std::unexpected(std::string(zip_strerror(za.get())));
    (void)za.release();  // closed
    return {};
}

// Every entry is planned before any is written, so an archive that fails a check is refused with
// nothing extracted. A failure during extraction leaves the earlier files in dest_dir.
std::expected<void, std::string> unzip_dir(const fs::path& src, const fs::path& dest_dir) {
    int code = 0;
    Archive za(zip_open(src.c_str(), ZIP_RDONLY, &code));
    if (!za) return std::unexpected(open_error_text(code));
    auto plan = plan_extraction(za.get(), dest_dir);
    if (!plan) return std::unexpected(std::move(plan.error()));
    for (const auto& p : *plan)
        if (auto r = extract(za.get(), p, dest_dir); !r) return r;
    return {};
}

}  // namespace quarn_core::package
