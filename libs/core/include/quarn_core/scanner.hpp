// The folder scanner: walks a folder of a volume (or takes a list of files), decides for
// each audio file whether its catalogue row is new, changed, unchanged or a duplicate, reads
// new and changed files through the metadata probe, classifies them and writes their rows in
// batches. It runs on the caller's thread, reports every counted event to an observer and
// stops when the caller's cancel flag is set.
//
// Keys: the volume id and the path relative to the volume's mount point as catalogue text
// (utf8::from_native: a name that is not valid UTF-8 keeps a distinct, stable key). A
// backslash is an ordinary name character here and stays in the key. The absolute path is
// stored with the file's own bytes, so it always opens the file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn_core/metadata_probe.hpp"
#include "quarn_core/model.hpp"
#include "quarn_core/repository.hpp"

namespace quarn_core::scanner {

using ExtSet = std::set<std::string, std::less<>>;

// "wav", "aif", "aiff", "flac", "mp3", "m4a", "mp4", "aac", "ogg", "oga", "wma", "opus",
// "caf", "aifc", "wv", "ape", "alac".
ExtSet default_audio_exts();

struct ScanOptions {
    std::optional<std::chrono::milliseconds> throttle;  // pause after each queued file
    ExtSet extensions = default_audio_exts();           // lower case, no dot; empty accepts nothing
    std::int64_t mtime_tolerance_ms = 0;
    std::uint64_t batch_size = 512;  // 0 counts as 1
    bool recursive = true;
};

struct ScanStats {
    std::uint64_t scanned = 0;     // passed the name and extension filters
    std::uint64_t indexed = 0;     // rows written
    std::uint64_t skipped = 0;     // unchanged against the stored row
    std::uint64_t errors = 0;      // folders, entries, statuses, lookups, batch writes
    std::uint64_t empty = 0;       // probe failed, first block empty or all zero
    std::uint64_t unreadable = 0;  // probe failed, first block has data or cannot be read
    std::uint64_t duplicates = 0;  // the absolute path is catalogued under another key

    ScanStats& operator+=(const ScanStats& o);
    bool operator==(const ScanStats&) const = default;
};

struct ScanProgress {
    std::optional<std::filesystem::path> current;  // the file last queued (or being listed)
    ScanStats stats;

    bool operator==(const ScanProgress&) const = default;
};

class ScanObserver {
public:
    virtual ~ScanObserver() = default;
    // False asks the scan to stop.
    virtual bool on_progress(const ScanProgress& progress) = 0;
};

class NoopObserver final : public ScanObserver {
public:
    bool on_progress(const ScanProgress&) override { return true; }
};

using CancelFlag = std::atomic<bool>;

// The whole volume from its mount point. Fails only when the volume has no mount point.
Result<ScanStats> scan_volume(Repository& repo, const Volume& volume, const MetadataProbe* probe,
                              const ScanOptions& options, ScanObserver& observer, CancelFlag& cancel);
// One folder of a volume; keys stay relative to the volume's mount point.
Result<ScanStats> scan_subdir(Repository& repo, const Volume& volume, const std::filesystem::path& folder,
                              const MetadataProbe* probe, const ScanOptions& options, ScanObserver& observer,
                              CancelFlag& cancel);
// An explicit list of files, each keyed under the volume of its own disk root (written as it
// is first met). Fails when such a volume row cannot be written; pending rows are then dropped.
Result<ScanStats> scan_files(Repository& repo, const std::vector<std::filesystem::path>& files,
                             const MetadataProbe* probe, const ScanOptions& options, ScanObserver& observer,
                             CancelFlag& cancel);

// The files a folder scan with these options would take into its per-file step. Walks and
// counts enter neither junk folders (is_junk_dir) nor the Trash: a ".Trash" or ".Trash-<uid>"
// folder at a disk's root, or the home Trash.
std::uint64_t count_audio_files(const std::filesystem::path& folder, const ScanOptions& options);

// "__MACOSX", ".Trashes", ".fseventsd", ".Spotlight-V100", ".DocumentRevisions-V100" (exact case).
bool is_junk_dir(const std::filesystem::path& path);
// The first 8,192 bytes are missing or all zero; false when the file cannot be read.
bool is_zero_filled(const std::filesystem::path& path);

}  // namespace quarn_core::scanner
