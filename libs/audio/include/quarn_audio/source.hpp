// Files as the decoding library reads them: a byte source behind a custom AVIOContext, with
// the repair for WAVE files whose "RIFF" tag is damaged (the rest of such a file is sound,
// and the library refuses it only for the tag).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

struct AVIOContext;

namespace quarn_audio::source {

inline constexpr std::size_t kMediaBufferSize = 65536;

// Operating-system error texts as the user sees them: "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec);
// Diagnostic form: Os { code: 2, kind: NotFound, message: "No such file or directory" }.
std::string io_error_debug(const std::error_code& ec);
// A path in its quoted diagnostic form: "/a/\"b\"".
std::string quoted_path(const std::filesystem::path& path);

// An open file descriptor, closed on destruction.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    static std::expected<FileHandle, std::error_code> open_read(const std::filesystem::path& path);
    int fd() const { return fd_; }
    // Length from the file's metadata.
    std::expected<std::uint64_t, std::error_code> length() const;

private:
    int fd_ = -1;
};

// What the decoding library reads from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // 0 at the end of the file.
    virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) = 0;
    // whence is SEEK_SET, SEEK_CUR or SEEK_END; answers the new position.
    virtual std::expected<std::uint64_t, std::error_code> seek(std::int64_t offset, int whence) = 0;
    virtual std::expected<std::uint64_t, std::error_code> position() = 0;
    virtual std::optional<std::uint64_t> length() const = 0;
    virtual bool seekable() const = 0;
};

// The file served unchanged.
class FileSource : public ByteSource {
public:
    explicit FileSource(FileHandle file) : file_(std::move(file)) {}
    std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override;
    std::expected<std::uint64_t, std::error_code> seek(std::int64_t offset, int whence) override;
    std::expected<std::uint64_t, std::error_code> position() override;
    std::optional<std::uint64_t> length() const override;
    bool seekable() const override { return true; }

protected:
    FileHandle file_;
};

// The file with its first four bytes read as "RIFF". A read below position 4 answers only
// tag bytes, so no read ever mixes patched and file bytes.
class PatchedRiffSource : public FileSource {
public:
    using FileSource::FileSource;
    std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override;
};

// True when a file's first 12 bytes and length call for the RIFF repair.
bool needs_riff_patch(std::span<const std::uint8_t> header, std::uint64_t file_length);

// A byte source together with the AVIOContext that reads it through a 64 KiB buffer.
// Must outlive the format context opened on it.
class MediaSource {
public:
    MediaSource(MediaSource&&) noexcept;
    MediaSource& operator=(MediaSource&&) noexcept;
    MediaSource(const MediaSource&) = delete;
    MediaSource& operator=(const MediaSource&) = delete;
    ~MediaSource();

    AVIOContext* avio() const { return avio_; }
    bool patched() const { return patched_; }
    // The file is a RIFF (or RIFX) WAVE file, or is read as one after the tag repair.
    bool riff_wave() const { return riff_wave_; }

private:
    friend std::expected<MediaSource, std::error_code> open_media_source(const std::filesystem::path&);
    MediaSource(std::unique_ptr<ByteSource> src, bool patched, bool riff_wave);
    void release();

    std::unique_ptr<ByteSource> src_;
    AVIOContext* avio_ = nullptr;
    bool patched_ = false;
    bool riff_wave_ = false;
};

std::expected<MediaSource, std::error_code> open_media_source(const std::filesystem::path& path);

}  // namespace quarn_audio::source
