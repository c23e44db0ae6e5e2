/*
 * Opens a file for FFmpeg demuxing through a custom AVIOContext fed by a ByteSource.
 * open_media_source reads the first 12 bytes, decides whether the RIFF tag must be patched and
 * whether the file is a RIFF or RIFX WAVE, rewinds, and wraps the handle in a PatchedRiffSource or
 * a plain FileSource. MediaSource owns both the source and the context, whose read and seek
 * callbacks turn ByteSource results into FFmpeg codes, so the source must outlive the context.
 * Errno codes are also rendered as text and kind names, and paths are quoted.
 */
#include "quarn_audio/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quarn_core/io_error.hpp"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace quarn_audio::source {

namespace {

// Reads errno at once; it must be called before anything else can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Errno values without a case answer "Uncategorized".
const char* error_kind(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EEXIST: return "AlreadyExists";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENOMEM: return "OutOfMemory";
        case ESPIPE: return "NotSeekable";
        case EBUSY: return "ResourceBusy";
        case ETIMEDOUT: return "TimedOut";
        case EWOULDBLOCK: return "WouldBlock";
        default: return "Uncategorized";
    }
}

// A negative size is read as 0; a read of zero bytes becomes AVERROR_EOF, since FFmpeg treats end
// of stream as an error code, and other failures become negative AVERROR values.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
    auto* src = static_cast<ByteSource*>(opaque);
    auto got = src->read({buf, static_cast<std::size_t>(std::max(size, 0))});
    if (!got) return AVERROR(got.error().value());
    if (*got == 0) return AVERROR_EOF;
    return static_cast<int>(*got);
}

std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
    auto* src = static_cast<ByteSource*>(opaque);
    // The force bit is stripped, so whence is compared against AVSEEK_SIZE and otherwise handed on
    // as SEEK_SET, SEEK_CUR or SEEK_END.
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        auto len = src->length();
        // An unknown length is reported as ENOSYS.
        return len ? static_cast<std::int64_t>(*len) : AVERROR(ENOSYS);
    }
    auto pos = src->seek(offset, whence);
    if (!pos) return AVERROR(pos.error().value());
    return static_cast<std::int64_t>(*pos);
}

}  // namespace

std::string io_error_text(const std::error_code& ec) { return quarn_core::io_error_text(ec); }

std::string io_error_debug(const std::error_code& ec) {
    // Doubled braces print literal ones, giving Os { code: N, kind: NotFound, message: "..." } for
    // ENOENT.
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", ec.value(), error_kind(ec.value()),
                       ec.message());
}

// Backslash-escapes quotes and backslashes and writes a newline as \n; other bytes are copied as
// they are, so a"b becomes "a\"b".
std::string quoted_path(const std::filesystem::path& path) {
    std::string out = "\"";
    for (char c : path.native()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        // The old descriptor is closed first; the source is left at -1 so its destructor closes
        // nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<FileHandle, std::error_code> FileHandle::open_read(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs started through exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    // open() succeeds on a directory; reading it would fail later with a less useful error.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::error_code(EISDIR, std::generic_category()));
    }
    return FileHandle(fd);
}

std::expected<std::uint64_t, std::error_code> FileHandle::length() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, std::error_code> FileSource::read(std::span<std::uint8_t> buf) {
    // Reads interrupted by a signal are retried; zero means end of file.
    for (;;) {
        ssize_t got = ::read(file_.fd(), buf.data(), buf.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<std::uint64_t, std::error_code> FileSource::seek(std::int64_t offset, int whence) {
    off_t pos = ::lseek(file_.fd(), offset, whence);
    if (pos < 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(pos);
}

std::expected<std::uint64_t, std::error_code> FileSource::position() { return seek(0, SEEK_CUR); }

std::optional<std::uint64_t> FileSource::length() const {
    auto len = file_.length();
    if (!len) return std::nullopt;
    return *len;
}

// The first four bytes always read as "RIFF", whatever the file holds; the rest passes through. A
// read starting at position 1 returns just 3 bytes, "IFF", then seeks the file past them so the
// next read resumes at byte 4.
std::expected<std::size_t, std::error_code> PatchedRiffSource::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    auto pos = position();
    if (!pos) return std::unexpected(pos.error());
    if (*pos >= 4) return FileSource::read(buf);
    static constexpr char kTag[4] = {'R', 'I', 'F', 'F'};
    const std::size_t n = std::min<std::size_t>(buf.size(), 4 - *pos);
    std::memcpy(buf.data(), kTag + *pos, n);
    auto moved = seek(static_cast<std::int64_t>(n), SEEK_CUR);
    if (!moved) return std::unexpected(moved.error());
    return n;
}

// Needs 12 header bytes and a file of at least 44; the little-endian size at bytes 4 to 7 must be
// at least 16 and fit after the 8-byte header: for a 1000-byte file, 992 passes and 993 fails.
bool needs_riff_patch(std::span<const std::uint8_t> header, std::uint64_t file_length) {
    if (header.size() < 12 || file_length < 44) return false;
    if (std::memcmp(header.data(), "RIFF", 4) == 0) return false;
    if (std::memcmp(header.data() + 8, "WAVE", 4) != 0) return false;
    const std::uint64_t size = std::uint64_t(header[4]) | std::uint64_t(header[5]) << 8 |
                               std::uint64_t(header[6]) << 16 | std::uint64_t(header[7]) << 24;
    return size >= 16 && size <= file_length - 8;
}

MediaSource::MediaSource(std::unique_ptr<ByteSource> src, bool patched, bool riff_wave)
    : src_(std::move(src)), patched_(patched), riff_wave_(riff_wave) {
    // The buffer comes from av_malloc because FFmpeg may free or replace it; the write flag 0 and
    // null write callback make the context read-only.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kMediaBufferSize));
    if (!buffer) throw std::bad_alloc();
    avio_ = avio_alloc_context(buffer, static_cast<int>(kMediaBufferSize), 0, src_.get(), &read_packet,
                               nullptr, &seek_packet);
    if (!avio_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    // FFmpeg seeks only when the source says it can.
    avio_->seekable = src_->seekable() ? AVIO_SEEKABLE_NORMAL : 0;
}

MediaSource::MediaSource(MediaSource&& o) noexcept
    : src_(std::move(o.src_)),
      avio_(std::exchange(o.avio_, nullptr)),
      patched_(o.patched_),
      riff_wave_(o.riff_wave_) {}

MediaSource& MediaSource::operator=(MediaSource&& o) noexcept {
    if (this != &o) {
        release();
        src_ = std::move(o.src_);
        avio_ = std::exchange(o.avio_, nullptr);
        patched_ = o.patched_;
        riff_wave_ = o.riff_wave_;
    }
    return *this;
}

MediaSource::~MediaSource() { release(); }

void MediaSource::release() {
    if (avio_) {
        // avio_context_free releases the context but not its buffer, so the buffer goes first.
        av_freep(&avio_->buffer);  // the library may have replaced the buffer we gave it
        avio_context_free(&avio_);
    }
    // The source goes after the context, whose callbacks hold a raw pointer to it.
    src_.reset();
}

std::expected<MediaSource, std::error_code> open_media_source(const std::filesystem::path& path) {
    auto file = FileHandle::open_read(path);
    if (!file) return std::unexpected(file.error());
    // An unknown length becomes 0, which makes needs_riff_patch answer false.
    const std::uint64_t length = file->length().value_or(0);

    std::uint8_t header[12] = {};
    std::size_t have = 0;
    // Stops at 12 bytes or end of file; a shorter file leaves `have` below 12.
    while (have < sizeof header) {
        ssize_t got = ::read(file->fd(), header + have, sizeof header - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // Rewound so FFmpeg starts reading from the first byte.
    if (::lseek(file->fd(), 0, SEEK_SET) < 0) return std::unexpected(last_error());

    const bool patch = needs_riff_patch({header, have}, length);
    // A patched file counts as WAVE too, as does any 12-byte header with RIFF or RIFX before WAVE.
    const bool riff_wave = patch || (have == sizeof header && std::memcmp(header + 8, "WAVE", 4) == 0 &&
                                     (std::memcmp(header, "RIFF", 4) == 0 || std::memcmp(header, "RIFX", 4) == 0));
    std::unique_ptr<ByteSource> src;
    if (patch)
        src = std::make_unique<PatchedRiffSource>(std::move(*file));
    else
        src = std::make_unique<FileSource>(std::move(*file));
    return MediaSource(std::move(src), patch, riff_wave);
}

}  // namespace quarn_audio::source
