#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quarn_core/atomic_file.hpp"
#include "quarn_core/fd_io.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/peaks.hpp"
#include "quarn_core/peaks_texts.hpp"
#include "quarn_core/try.hpp"

namespace quarn_core {

namespace {

using peaks::kSignature;
using fd_io::last_error;

constexpr std::size_t kIoBuffer = 8192;

Error db(std::string_view text, const std::string& cause) {
    return Error::database(fmt::format(fmt::runtime(text), cause));
}
Error db_io(std::string_view text, const std::error_code& ec) { return db(text, io_error_text(ec)); }
Error bare_io(const std::error_code& ec) { return Error::database(io_error_text(ec)); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

std::expected<std::uint64_t, std::error_code> length_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

// Sequential reads through one buffer.
class BufferedReader {
public:
    explicit BufferedReader(int fd) : fd_(fd), buf_(kIoBuffer) {}

    // Reads exactly `n` bytes; false when the file ends first.
    std::expected<bool, std::error_code> read_exact(void* dst, std::size_t n) {
        auto* out = static_cast<std::uint8_t*>(dst);
        while (n > 0) {
            if (pos_ == end_) {
                if (n >= buf_.size()) {
                    // Large bodies go straight to their destination.
                    auto got = fd_io::read_up_to(fd_, out, n);
                    if (!got) return std::unexpected(got.error());
                    return *got == n;
                }
                auto got = fd_io::read_up_to(fd_, buf_.data(), buf_.size());
                if (!got) return std::unexpected(got.error());
                if (*got == 0) return false;
                pos_ = 0;
                end_ = *got;
            }
            const std::size_t take = std::min(n, end_ - pos_);
            std::memcpy(out, buf_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return true;
    }

private:
    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Sequential writes through one buffer.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kIoBuffer); }

    std::expected<void, std::error_code> write(const void* data, std::size_t n) {
        if (buf_.size() + n > kIoBuffer) {
            if (auto r = flush(); !r) return r;
            if (n >= kIoBuffer) return fd_io::write_all(fd_, data, n);
        }
        const auto* p = static_cast<const std::uint8_t*>(data);
        buf_.insert(buf_.end(), p, p + n);
        return {};
    }
    std::expected<void, std::error_code> flush() {
        auto r = fd_io::write_all(fd_, buf_.data(), buf_.size());
        buf_.clear();
        return r;
    }

private:
    int fd_;
    std::vector<std::uint8_t> buf_;
};

// A record with its length in front, as it stands in the file.
std::expected<std::vector<std::uint8_t>, std::string> framed_record(const StableId& id, const PeakData& data) {
    auto body = peaks::encode_record(id, data);
    if (!body) return std::unexpected(std::move(body.error()));
    const auto n = static_cast<std::uint32_t>(body->size());
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    body->insert(body->begin(), len, len + 4);
    return body;
}

// Why writing a cache file failed: a record the format cannot hold, or the system's error.
struct WriteFailure {
    std::string record;
    std::error_code io;

    std::string text() const { return record.empty() ? io_error_text(io) : record; }
};

// The signature, then one framed record per entry that `keep` accepts. Answers the count.
template <typename Map, typename Keep>
std::expected<std::uint64_t, WriteFailure> write_cache(int fd, const Map& map, Keep keep) {
    BufferedWriter out(fd);
    if (auto w = out.write(kSignature.data(), kSignature.size()); !w) return std::unexpected(WriteFailure{{}, w.error()});
    std::uint64_t written = 0;
    for (const auto& [id, data] : map) {
        if (!keep(id)) continue;
        auto rec = framed_record(id, data);
        if (!rec) return std::unexpected(WriteFailure{std::move(rec.error()), {}});
        if (auto w = out.write(rec->data(), rec->size()); !w) return std::unexpected(WriteFailure{{}, w.error()});
        ++written;
    }
    if (auto w = out.flush(); !w) return std::unexpected(WriteFailure{{}, w.error()});
    return written;
}

// Steps 1 to 3 of opening: the file exists and, unless it is too short to tell, starts
// with the current signature.
Status prepare_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.ok()) return std::unexpected(db_io(peaks::OPEN_FAILED, last_error()));
    auto len = length_of(fd.get());
    if (!len) return std::unexpected(bare_io(len.error()));
    if (*len == 0) {
        if (auto w = fd_io::write_all(fd.get(), kSignature.data(), kSignature.size()); !w)
            return std::unexpected(db_io(peaks::WRITE_HEADER_FAILED, w.error()));
        return {};
    }
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(bare_io(last_error()));
    char head[8];
    auto got = fd_io::read_up_to(fd.get(), head, sizeof head);
    if (!got || *got != sizeof head || std::string_view(head, sizeof head) != peaks::kLegacySignature) return {};
    // The previous format: its peaks are dropped, not converted.
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0)
        return std::unexpected(db_io(peaks::REBUILD_FAILED, last_error()));
    if (auto w = fd_io::write_all(fd.get(), kSignature.data(), kSignature.size()); !w)
        return std::unexpected(db_io(peaks::REBUILD_FAILED, w.error()));
    return {};
}

// Steps 4 to 6: the signature, then every whole record. Answers the entries and the end of
// the last whole record; loading stops at the first record that is not whole.
template <typename Map>
Result<std::pair<Map, std::uint64_t>> load_records(const std::filesystem::path& path) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return std::unexpected(bare_io(last_error()));
    auto len = length_of(in.get());
    if (!len) return std::unexpected(bare_io(len.error()));
    const std::uint64_t file_len = *len;

    BufferedReader reader(in.get());
    char sig[8];
    auto got = reader.read_exact(sig, sizeof sig);
    if (!got) return std::unexpected(db_io(peaks::READ_HEADER_FAILED, got.error()));
    if (!*got) return std::unexpected(db(peaks::READ_HEADER_FAILED, std::string(peaks::SHORT_HEADER)));
    if (std::string_view(sig, sizeof sig) != kSignature)
        return std::unexpected(Error::database(std::string(peaks::BAD_SIGNATURE)));

    Map map;
    std::uint64_t end = kSignature.size();
    std::vector<std::uint8_t> body;
    for (;;) {
        std::uint8_t len[4];
        auto len_read = reader.read_exact(len, sizeof len);
        if (!len_read || !*len_read) break;
        const std::uint64_t n = std::uint64_t{len[0]} | (std::uint64_t{len[1]} << 8) |
                                (std::uint64_t{len[2]} << 16) | (std::uint64_t{len[3]} << 24);
        // A length past the end of the file is a damaged tail; nothing is allocated for it.
        if (n > file_len - std::min(file_len, end + 4)) break;
        body.resize(static_cast<std::size_t>(n));
        auto body_read = reader.read_exact(body.data(), body.size());
        if (!body_read || !*body_read) break;
        auto entry = peaks::decode_record(body);
        if (!entry) break;
        map.insert_or_assign(std::move(entry->first), std::move(entry->second));
        end += 4 + n;
    }
    return std::pair{std::move(map), end};
}

}  // namespace

PeakStore::PeakStore(std::filesystem::path path, int fd, Map map)
    : path_(std::move(path)), fd_(fd), map_(std::move(map)) {}

PeakStore::~PeakStore() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<PeakStore>> PeakStore::open(const std::filesystem::path& path) {
    QC_CHECK(prepare_file(path));
    auto [map, end] = QC_TRY(load_records<Map>(path));

    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(bare_io(last_error()));
    if (static_cast<std::uint64_t>(st.st_size) > end) {
        Fd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!out.ok() || ::ftruncate(out.get(), static_cast<off_t>(end)) != 0)
            return std::unexpected(db_io(peaks::TRUNCATE_FAILED, last_error()));
    }

    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected(bare_io(last_error()));
    return std::shared_ptr<PeakStore>(new PeakStore(path, fd, std::move(map)));
}

std::optional<PeakData> PeakStore::get(const StableId& id) const {
    std::lock_guard lock(map_mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool PeakStore::contains(const StableId& id) const {
    std::lock_guard lock(map_mu_);
    return map_.contains(id);
}

std::vector<std::pair<StableId, PeakData>> PeakStore::entries() const {
    std::lock_guard lock(map_mu_);
    return {map_.begin(), map_.end()};
}

std::uint64_t PeakStore::clear_generation() const { return clears_.load(); }

Status PeakStore::put(const StableId& id, const PeakData& data) {
    auto r = append(id, data, std::nullopt);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

Result<bool> PeakStore::put_unless_cleared(const StableId& id, const PeakData& data, std::uint64_t generation) {
    return append(id, data, generation);
}

Result<bool> PeakStore::append(const StableId& id, const PeakData& data, std::optional<std::uint64_t> generation) {
    auto rec = framed_record(id, data);
    if (!rec) return std::unexpected(db(peaks::PUT_FAILED, rec.error()));
    std::lock_guard file_lock(file_mu_);
    if (generation && *generation != clears_.load()) return false;
    // One write call: a record is whole in the file, or a damaged tail the next opening cuts.
    if (auto w = fd_io::write_all(fd_, rec->data(), rec->size()); !w)
        return std::unexpected(db_io(peaks::PUT_FAILED, w.error()));
    std::lock_guard map_lock(map_mu_);
    map_.insert_or_assign(id, data);
    return true;
}

Result<std::uint64_t> PeakStore::clear_scoped(const std::optional<std::string>& volume,
                                              const std::optional<std::vector<std::string>>& volumes) {
    auto in_scope = [&](const StableId& id) {
        if (volume) return id.volume_uuid == *volume;
        if (volumes) return std::find(volumes->begin(), volumes->end(), id.volume_uuid) != volumes->end();
        return true;
    };
    // Held to the end: no record is appended while the file is replaced, and the map cannot
    // change underneath, since every writer takes this lock first.
    std::lock_guard file_lock(file_mu_);
    clears_.fetch_add(1);

    std::vector<StableId> removed;
    {
        std::lock_guard lock(map_mu_);
        for (const auto& [id, data] : map_)
            if (in_scope(id)) removed.push_back(id);
    }
    if (removed.empty()) return 0;

    // The kept records go to a temporary file that replaces the cache only once complete, so
    // a failure or a crash leaves the old file whole. The cache lives in the program's data
    // folder, where the copies that cut rewrites left are the program's own to remove.
    WriteFailure failure;
    auto replaced = atomic_file::replace_with(
        path_, atomic_file::Folder::own, [&](int fd) -> std::expected<void, std::error_code> {
            auto w = write_cache(fd, map_, [&](const StableId& id) { return !in_scope(id); });
            if (w) return {};
            failure = std::move(w.error());
            return std::unexpected(std::make_error_code(std::errc::io_error));
        });
    if (!replaced) {
        if (failure.record.empty() && !failure.io) failure.io = replaced.error();
        return std::unexpected(db(peaks::REWRITE_FAILED, failure.text()));
    }

    int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::unexpected(bare_io(last_error()));
    ::close(std::exchange(fd_, fd));
    std::lock_guard lock(map_mu_);
    for (const auto& id : removed) map_.erase(id);
    return removed.size();
}

Result<std::uint64_t> PeakStore::write_filtered(const std::filesystem::path& dest, std::string_view volume_uuid) const {
    // The file lock keeps the map still while it is written out, without holding up readers.
    std::lock_guard file_lock(file_mu_);
    Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.ok()) return std::unexpected(db_io(peaks::EXPORT_CREATE_FAILED, last_error()));
    auto written = write_cache(out.get(), map_, [&](const StableId& id) { return id.volume_uuid == volume_uuid; });
    if (!written) return std::unexpected(db(peaks::EXPORT_WRITE_FAILED, written.error().text()));
    return *written;
}

}  // namespace quarn_core
