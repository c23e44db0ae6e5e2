// Waveform peaks: the minimum and maximum of every time slice and channel of a file, the
// accumulator that builds them, and the one cache file that keeps them ("quarn.peaks"),
// mirrored in memory. Decoding lives in the audio library; the core reaches it only
// through PeakComputer.
//
// The cache file is the signature "QNPEAKS2" followed by records, back to back; each is a
// little-endian 32-bit length and a body:
//   u16 U, volume id (U bytes), u32 P, relative path (P bytes), u16 channels,
//   u32 sample rate, u64 frames, u32 K, K × (i16 min, i16 max)
// Samples are kept at 16 bits: round(clamp(v, -1, 1) × 32767), NaN as 0. Appending is the
// only write in normal use; the last record of a key wins when the file is loaded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_core/model.hpp"

namespace quarn_core {

struct PeakPair {
    float min = 0.0f;
    float max = 0.0f;

    bool operator==(const PeakPair&) const = default;
};

// The peaks of one file. The pair of bucket b and channel c is buckets[b × channels + c].
struct PeakData {
    std::uint32_t sample_rate = 0;  // 0 when nothing could be decoded
    std::uint16_t channels = 0;     // 0 when nothing could be decoded
    std::uint64_t frames = 0;
    std::vector<PeakPair> buckets;

    bool operator==(const PeakData&) const = default;
};

// Computes a file's peaks; shared between threads.
class PeakComputer {
public:
    virtual ~PeakComputer() = default;
    virtual Result<PeakData> compute(const std::filesystem::path& path) const = 0;
};

// Builds the pairs of one computation from interleaved samples.
class Bucketer {
public:
    // Both are raised to 1 when 0.
    Bucketer(std::size_t channels, std::size_t frames_per_bucket);

    // Whole frames only: a trailing incomplete frame is ignored. A NaN sample changes nothing.
    void push_interleaved(std::span<const float> samples);
    // A bucket that saw no comparable sample becomes (0, 0).
    PeakData finish(std::uint32_t sample_rate) &&;

    std::size_t channels() const { return channels_; }
    std::size_t frames_per_bucket() const { return frames_per_bucket_; }

private:
    std::vector<PeakPair> buckets_;
    std::size_t frames_per_bucket_;
    std::size_t channels_;
    std::size_t frames_seen_ = 0;
};

namespace peaks {

inline constexpr std::string_view kSignature = "QNPEAKS2";
// The previous format: such a file is emptied when opened.
inline constexpr std::string_view kLegacySignature = "QNPEAKS1";

// A sample as stored, and back.
std::int16_t quantise(float v);
float dequantise(std::int16_t s);

// The body length of a record with these lengths and pair count, or why the format cannot
// hold it: a volume id over 65,535 bytes or a body over 4 GiB − 1.
std::expected<std::uint32_t, std::string> record_body_size(std::size_t volume_len, std::size_t path_len,
                                                           std::size_t pairs);
// The record body (without its length). Fails, with the reason, for a record the format
// cannot hold.
std::expected<std::vector<std::uint8_t>, std::string> encode_record(const StableId& id, const PeakData& data);
// The entry a record body holds; nothing when the body is damaged: shorter than a field it
// must hold, or a volume id or path that is not UTF-8. Bytes after the pairs are ignored.
std::optional<std::pair<StableId, PeakData>> decode_record(std::span<const std::uint8_t> body);

}  // namespace peaks

// The peak cache: one file, read whole at opening, appended to by put, rewritten only by a
// clear. Two locks: the file lock, taken first, and the map lock. Every failure is the
// Database variant of Error.
class PeakStore {
public:
    // Creates the file when missing, empties a file of the previous format, drops a damaged
    // or partial tail, and loads every whole record.
    static Result<std::shared_ptr<PeakStore>> open(const std::filesystem::path& path);

    PeakStore(const PeakStore&) = delete;
    PeakStore& operator=(const PeakStore&) = delete;
    ~PeakStore();

    std::optional<PeakData> get(const StableId& id) const;
    bool contains(const StableId& id) const;
    // Appends one record, then replaces the entry in memory; on failure the entry is unchanged.
    Status put(const StableId& id, const PeakData& data);
    // A snapshot of every entry, in no particular order.
    std::vector<std::pair<StableId, PeakData>> entries() const;
    // Removes the entries of a scope: the volume when given; else the listed volumes (an
    // empty list selects nothing); else everything. The file is rewritten through a
    // temporary file and a rename. Answers the number removed.
    Result<std::uint64_t> clear_scoped(const std::optional<std::string>& volume,
                                       const std::optional<std::vector<std::string>>& volumes);
    // A new cache file at `dest` holding only the entries of one volume. Answers the count.
    Result<std::uint64_t> write_filtered(const std::filesystem::path& dest, std::string_view volume_uuid) const;

    // Counts the clears so far. A writer that read it before a long computation passes it
    // to put_unless_cleared, so that nothing computed before a clear lands after it.
    std::uint64_t clear_generation() const;
    // put, unless a clear has run since `generation` was read: then nothing is written and
    // the answer is false.
    Result<bool> put_unless_cleared(const StableId& id, const PeakData& data, std::uint64_t generation);

    const std::filesystem::path& path() const { return path_; }

private:
    using Map = std::unordered_map<StableId, PeakData, StableIdHash>;
    PeakStore(std::filesystem::path path, int fd, Map map);
    Result<bool> append(const StableId& id, const PeakData& data, std::optional<std::uint64_t> generation);

    std::filesystem::path path_;
    mutable std::mutex file_mu_;  // taken before map_mu_
    int fd_;                      // read and append
    std::atomic<std::uint64_t> clears_{0};
    mutable std::mutex map_mu_;
    Map map_;
};

using PeakStorePtr = std::shared_ptr<PeakStore>;

}  // namespace quarn_core
