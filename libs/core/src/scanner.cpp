/*
 * Walks folders with POSIX directory calls, keeps files whose names and lowercased extensions pass
 * the filters, reads their status, and feeds them to the repository. A Scan object holds one
 * call's counters and its pending rows: walk lists a folder and hands its files, in chunks, to
 * take, which looks them up together; process_file then skips, flags or probes each file and
 * queues a row, and flush upserts the queued rows. Every entry point builds one Scan and must call
 * flush at the end, or the last partial batch is never written. FolderSkips decides which
 * sub-folders are left out, both for scans and for count_audio_files, which counts with the same
 * filters and never touches the repository.
 */
#include "quarn_core/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "corvane_platform/trash.hpp"
#include "quarn_core/scan_texts.hpp"
#include "quarn_core/ucs.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/volume.hpp"

namespace quarn_core::scanner {

namespace fs = std::filesystem;

namespace {

// Only this many leading bytes are read when is_zero_filled checks a file.
constexpr std::size_t kFirstBlock = 8192;
// Caps the up-front reserve, so a very large batch_size does not allocate its whole batch at once.
constexpr std::size_t kMaxReserve = 4096;

// Lets unique_ptr close the directory stream on every return path, early ones included.
struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Matches only "." and ".."; a name such as ".x" is a real entry.
bool is_dot_entry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

bool is_junk_name(std::string_view name) {
    static constexpr std::string_view kJunk[] = {"__MACOSX", ".Trashes", ".fseventsd", ".Spotlight-V100",
                                                 ".DocumentRevisions-V100"};
    // Whole names, compared exactly and case-sensitively.
    return std::ranges::find(kJunk, name) != std::end(kJunk);
}

// ".Trash" (the shared trash of a disk) or ".Trash-" and a user id.
bool is_disk_trash_name(std::string_view name) {
    constexpr std::string_view kShared = ".Trash", kOwn = ".Trash-";
    if (name == kShared) return true;
    // ".Trash-1000" is a disk trash, while ".Trash-" alone and ".Trash-abc" are not.
    if (!name.starts_with(kOwn) || name.size() == kOwn.size()) return false;
    return std::ranges::all_of(name.substr(kOwn.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// The sub-folders a walk does not enter: the system's junk folders, and the Trash folders
// (a disk's ".Trash" and ".Trash-<uid>" at its top, the home Trash). Files in a Trash were
// deleted; a scan must not bring them back into the catalogue.
class FolderSkips {
public:
    // The mount table is read once per object; the home Trash is remembered by device and inode,
    // and when it cannot be stat'ed no home-Trash skip applies.
    FolderSkips() : mounts_(corvane_platform::mounts::system()->mount_table()) {
        const fs::path home = corvane_platform::trash::home_trash_dir();
        struct stat st {};
        if (::stat(home.c_str(), &st) == 0) home_trash_ = HomeTrash{home.filename().native(), st.st_dev, st.st_ino};
    }

    // Whether the folder `name`, an entry of `dir` (open as `dir_fd`), is left out.
    bool skip(const std::string& dir, int dir_fd, const char* name) const {
        const std::string_view n(name);
        if (is_junk_name(n)) return true;
        // A disk trash name is skipped only in the folder that is its disk's root; a ".Trash"
        // deeper down is walked like any folder.
        if (is_disk_trash_name(n)) return volume::disk_root_of(fs::path(dir), *mounts_) == fs::path(dir);
        if (!home_trash_ || n != home_trash_->name) return false;
        struct stat st {};
        // Matching the device and inode means that only the home Trash itself is skipped, not
        // another folder with the same name; the status is of the entry itself, not of any link
        // target.
        return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == home_trash_->dev &&
               st.st_ino == home_trash_->ino;
    }

private:
    struct HomeTrash {
        std::string name;
        dev_t dev;
        ino_t ino;
    };
    std::shared_ptr<const corvane_platform::mounts::MountTable> mounts_;
    std::optional<HomeTrash> home_trash_;
};

// A file name the scan takes, as catalogue text, with its extension.
struct Accepted {
    std::string name;
    std::string ext;
};

std::optional<Accepted> accept_name(std::string_view raw, const ExtSet& extensions) {
    if (raw.empty()) return std::nullopt;
    std::string name = utf8::from_native(raw);
    // Drops resource-fork "._" companions and the Finder and Explorer thumbnail files before the
    // extension test.
    if (name.starts_with("._") || name == ".DS_Store" || name == "Thumbs.db") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // The extension is what follows the last dot, lowercased: "Song.WAV" gives "wav"; a name with
    // no dot or only a leading dot, such as ".wav", gives an empty extension, which is then kept
    // only if the set holds "".
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : utf8::to_lower(std::string_view(name).substr(dot + 1));
    if (!extensions.contains(ext)) return std::nullopt;
    return Accepted{std::move(name), std::move(ext)};
}

// Truncates toward zero: 1 s and 999'999'999 ns give 1999.
std::int64_t mtime_ms_of(const struct timespec& t) {
    if (t.tv_sec >= 0) return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
    // Before the epoch: the same rule applied to the distance from it.
    std::int64_t secs = -std::int64_t{t.tv_sec};
    std::int64_t nanos = 0;
    if (t.tv_nsec > 0) {
        secs -= 1;
        // tv_sec -2 with tv_nsec 500'000'000 is 1.5 s before the epoch: secs becomes 1 and nanos
        // 500'000'000, giving -1500.
        nanos = 1'000'000'000 - t.tv_nsec;
    }
    return -(secs * 1000 + nanos / 1'000'000);
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    // Adds a slash only when one is missing, so "/" and "a" give "/a", not "//a".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// A file that passed the name filters and whose status was read, waiting for its lookup.
struct Found {
    std::string abs;  // the file's own bytes
    Accepted accepted;
    // The catalogue key: the scan's prefix plus the name as catalogue text.
    std::string rel;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

// Files of one folder are looked up together, at most this many at a time.
constexpr std::size_t kLookupChunk = 256;

// The state of one scan call: its counters, its pending batch and the rules of the
// per-file step.
class Scan {
public:
    Scan(Repository& repo, const MetadataProbe* probe, const ScanOptions& options, ScanObserver& observer,
         CancelFlag& cancel)
        : repo_(repo), probe_(probe), options_(options), observer_(observer), cancel_(cancel),
          batch_(std::max<std::uint64_t>(options.batch_size, 1)) {
        pending_.reserve(std::min<std::uint64_t>(batch_, kMaxReserve));
    }

    // Walks `dir` (its own bytes), whose files get keys `rel_prefix` + name: its files
    // first, then its sub-folders.
    void walk(const std::string& dir, const std::string& rel_prefix, const std::string& volume_id) {
        if (cancelled()) return;
        DirPtr d(::opendir(dir.c_str()));
        // An unopenable folder counts as one error, and the walk goes on with its siblings.
        if (!d) {
            ++progress_.stats.errors;
            notify();
            return;
        }
        const int fd = ::dirfd(d.get());
        std::vector<std::string> folders;
        std::vector<Found> files;
        for (;;) {
            // Cancelling mid-listing returns at once; files gathered in this folder but not yet
            // taken are dropped.
            if (cancelled()) return;
            errno = 0;
            const dirent* e = ::readdir(d.get());
            if (!e) {
                // A failed read ends the listing: there is no next entry to go on with.
                if (errno != 0) ++progress_.stats.errors;
                break;
            }
            if (is_dot_entry(e->d_name)) continue;
            const std::string_view name(e->d_name);
            unsigned char type = e->d_type;
            struct stat st {};
            bool have_stat = false;
            // Some file systems leave d_type unknown; the entry is then stat'ed without following
            // links, and anything neither folder nor regular file is treated as a link and
            // ignored.
            if (type == DT_UNKNOWN) {
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    ++progress_.stats.errors;
                    continue;
                }
                have_stat = true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            // Links are never followed, so a walk cannot loop through a linked folder.
            if (type == DT_DIR) {
                if (options_.recursive && !skips_.skip(dir, fd, e->d_name)) folders.emplace_back(name);
            } else if (type == DT_REG) {
                auto accepted = accept_name(name, options_.extensions);
                if (!accepted) continue;
                // A file whose status cannot be read counts as both scanned and an error.
                if (!have_stat && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    ++progress_.stats.scanned;
                    ++progress_.stats.errors;
                    notify();
                    continue;
                }
                std::string rel = rel_prefix + accepted->name;
                files.push_back(Found{join(dir, name), std::move(*accepted), std::move(rel), st.st_size,
                                      mtime_ms_of(st.st_mtim)});
                // Handing over every 256 files bounds the memory a huge folder needs.
                if (files.size() >= kLookupChunk) {
                    take(files, volume_id);
                    files.clear();
                }
            }
        }
        take(files, volume_id);
        // The stream is closed before descending, so only one directory is open at a time however
        // deep the tree is.
        d.reset();
        // Sub-folder keys extend the prefix with the folder's name as catalogue text, while the
        // path to open keeps its own bytes.
        for (const auto& name : folders) walk(join(dir, name), rel_prefix + utf8::from_native(name) + "/", volume_id);
    }

    // A listed file: its status read by path.
    void take_file(const fs::path& path, std::string rel, const std::string& volume_id) {
        auto accepted = accept_name(path.filename().native(), options_.extensions);
        if (!accepted) return;
        struct stat st {};
        // lstat reads a link's own status, matching how walk treats entries.
        if (::lstat(path.c_str(), &st) != 0) {
            ++progress_.stats.scanned;
            ++progress_.stats.errors;
            notify();
            return;
        }
        std::vector<Found> one;
        one.push_back(Found{path.native(), std::move(*accepted), std::move(rel), st.st_size, mtime_ms_of(st.st_mtim)});
        take(one, volume_id);
    }

    void flush() {
        if (pending_.empty()) return;
        const auto n = pending_.size();
        // A failed upsert counts the whole batch as errors; either way the batch is cleared.
        if (repo_.upsert_assets(pending_)) progress_.stats.indexed += n;
        else progress_.stats.errors += n;
        pending_.clear();
    }

    // The observer's answer is ignored here; only process_file turns a false answer into a cancel.
    void notify() { (void)observer_.on_progress(progress_); }
    void count_error() { ++progress_.stats.errors; }
    void set_current(const fs::path& p) { progress_.current = p; }
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }
    const ScanStats& stats() const { return progress_.stats; }

private:
    // Looks the files up together, then runs the rest of the per-file step on each in turn,
    // as long as the scan is not cancelled.
    void take(std::vector<Found>& files, const std::string& volume_id) {
        if (files.empty() || cancelled()) return;
        std::vector<ScanCandidate> candidates;
        candidates.reserve(files.size());
        for (const Found& f : files) candidates.push_back({f.rel, f.abs});
        // The results are read by position, so each entry answers the candidate with the same
        // index.
        const auto looked_up = repo_.lookup_scanned_files(volume_id, candidates);
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (cancelled()) return;
            ++progress_.stats.scanned;
            // A failed lookup marks every file of the chunk as scanned and errored.
            if (!looked_up) {
                ++progress_.stats.errors;
                notify();
                continue;
            }
            process_file(std::move(files[i]), (*looked_up)[i], volume_id);
        }
    }

    void process_file(Found f, const ScanLookup& known, const std::string& volume_id) {
        // No row under this key, but the same file is already catalogued under another volume or
        // relative path: it is counted as a duplicate and not indexed again.
        if (!known.stored && known.same_path &&
            (known.same_path->volume_uuid != volume_id || known.same_path->rel_path != f.rel)) {
            ++progress_.stats.duplicates;
            notify();
            return;
        }
        if (known.stored) {
            const StoredFileState& s = *known.stored;
            const std::int64_t diff = s.mtime_ms > f.mtime ? s.mtime_ms - f.mtime : f.mtime - s.mtime_ms;
            // Skipped only when the size matches, the stored row has a duration whenever a probe
            // is in use, and the mtimes differ by at most the tolerance: stored 1000, file 1400,
            // tolerance 500 gives a difference of 400, so it is skipped.
            if (s.size_bytes == f.size && (!probe_ || s.has_duration) && diff <= options_.mtime_tolerance_ms) {
                ++progress_.stats.skipped;
                notify();
                return;
            }
        }

        AssetFile row;
        row.id = StableId{volume_id, std::move(f.rel)};
        row.file_name = std::move(f.accepted.name);
        row.ext = std::move(f.accepted.ext);
        row.size_bytes = f.size;
        row.mtime_ms = f.mtime;
        row.abs_path = f.abs;
        // A failed probe still queues the row, without audio properties; it is counted as empty
        // when its first block is all zero bytes, otherwise as unreadable.
        if (probe_) {
            if (auto props = probe_->probe(fs::path(f.abs))) {
                row.duration_sec = props->duration_sec;
                row.sample_rate = props->sample_rate;
                row.channels = props->channels;
                row.bit_depth = props->bit_depth;
                row.codec = std::move(props->codec);
                row.description = std::move(props->description);
                row.description_zh = std::move(props->description_zh);
                row.category = std::move(props->category);
                row.cat_id = std::move(props->cat_id);
                row.has_bwf = props->has_bwf;
                row.meta_keywords = std::move(props->meta_keywords);
            } else if (is_zero_filled(fs::path(f.abs))) {
                ++progress_.stats.empty;
            } else {
                ++progress_.stats.unreadable;
            }
        }
        auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
            if (!s) return std::nullopt;
            return std::string_view(*s);
        };
        const ucs::UcsInput input{row.file_name,       row.id.rel_path,        {}, view(row.cat_id),
                                  view(row.category), view(row.description), view(row.meta_keywords), false};
        // A classification hit replaces the cat_id, including one taken from the probe.
        if (auto hit = ucs::classify(input)) row.cat_id = std::move(hit->cat_id);

        pending_.push_back(std::move(row));
        if (pending_.size() >= batch_) flush();
        progress_.current = fs::path(std::move(f.abs));
        // A false answer from the observer sets the shared cancel flag, which stops the walk and
        // the remaining files at their next check.
        if (!observer_.on_progress(progress_)) cancel_.store(true, std::memory_order_relaxed);
        // The throttle applies once per file queued, not to skipped or duplicate files.
        if (options_.throttle) std::this_thread::sleep_for(*options_.throttle);
    }

    Repository& repo_;
    const MetadataProbe* probe_;
    // Held by reference, so the options must outlive the Scan.
    const ScanOptions& options_;
    ScanObserver& observer_;
    CancelFlag& cancel_;
    const std::uint64_t batch_;
    ScanProgress progress_;
    std::vector<AssetFile> pending_;
    // Built once per Scan, so the mount table and the home Trash are read once per call.
    const FolderSkips skips_;
};

Result<ScanStats> scan_inner(Repository& repo, const Volume& volume, const fs::path& start, const MetadataProbe* probe,
                             const ScanOptions& options, ScanObserver& observer, CancelFlag& cancel) {
    if (!volume.mount_point)
        return std::unexpected(Error::volume(fmt::format(fmt::runtime(scan_texts::VOLUME_NOT_MOUNTED), volume.uuid)));
    // Keys are relative to the mount point; a start folder outside it is keyed whole.
    std::string prefix = volume::relative_to(*volume.mount_point, start).value_or(utf8::from_native(start.native()));
    if (!prefix.empty()) prefix += '/';
    Scan scan(repo, probe, options, observer, cancel);
    scan.walk(std::string(volume::trim_trailing_slashes_keep_root(start.native())), prefix, volume.uuid);
    // The final flush writes the last partial batch, and the final notify reports the totals.
    scan.flush();
    scan.notify();
    return scan.stats();
}

}  // namespace

// Adds each of the seven counters, for combining the stats of several scans.
ScanStats& ScanStats::operator+=(const ScanStats& o) {
    scanned += o.scanned;
    indexed += o.indexed;
    skipped += o.skipped;
    errors += o.errors;
    empty += o.empty;
    unreadable += o.unreadable;
    duplicates += o.duplicates;
    return *this;
}

ExtSet default_audio_exts() {
    // Lowercase and without dots, matching the extensions accept_name produces.
    return {"wav", "aif", "aiff", "flac", "mp3", "m4a", "mp4", "aac", "ogg",
            "oga", "wma", "opus", "caf",  "aifc", "wv",  "ape", "alac"};
}

Result<ScanStats> scan_volume(Repository& repo, const Volume& volume, const MetadataProbe* probe,
                              const ScanOptions& options, ScanObserver& observer, CancelFlag& cancel) {
    // A volume without a mount gets an empty start path, and scan_inner then rejects it for having
    // no mount point.
    return scan_inner(repo, volume, volume.mount_point ? fs::path(*volume.mount_point) : fs::path(), probe, options,
                      observer, cancel);
}

Result<ScanStats> scan_subdir(Repository& repo, const Volume& volume, const fs::path& folder, const MetadataProbe* probe,
                              const ScanOptions& options, ScanObserver& observer, CancelFlag& cancel) {
    return scan_inner(repo, volume, folder, probe, options, observer, cancel);
}

Result<ScanStats> scan_files(Repository& repo, const std::vector<fs::path>& files, const MetadataProbe* probe,
                             const ScanOptions& options, ScanObserver& observer, CancelFlag& cancel) {
    const std::int64_t started = volume::now_ms();
    // Each disk root is resolved to a volume id only once per call, however many files lie on it.
    std::map<fs::path, std::string> volume_of_root;
    Scan scan(repo, probe, options, observer, cancel);
    for (const fs::path& path : files) {
        if (scan.cancelled()) break;
        scan.set_current(path);
        const fs::path parent = path.parent_path();
        // A path with no parent folder cannot be placed on a disk and counts as one error.
        if (parent.empty()) {
            scan.count_error();
            scan.notify();
            continue;
        }
        const fs::path root = volume::disk_root_of(parent);
        auto known = volume_of_root.find(root);
        if (known == volume_of_root.end()) {
            const auto identity = volume::detect_volume_identity(root);
            // A failed detection or volume write ends the whole call with that error, and rows
            // still queued are not flushed.
            if (!identity) return std::unexpected(identity.error());
            std::string id = identity->id_or_fallback();
            // The volume is recorded as online at its root, seen at the call's start time.
            if (auto written = volume::upsert_seen_volume(repo, Volume{id, identity->name, root.native(), true, started});
                !written)
                return std::unexpected(written.error());
            known = volume_of_root.emplace(root, std::move(id)).first;
        }
        // Keys are relative to the disk root; a path outside it is keyed whole.
        std::string rel = volume::relative_to(root, path).value_or(utf8::from_native(path.native()));
        scan.take_file(path, std::move(rel), known->second);
    }
    scan.flush();
    scan.notify();
    return scan.stats();
}

std::uint64_t count_audio_files(const fs::path& folder, const ScanOptions& options) {
    // Uses an explicit stack in place of recursion; folders that cannot be opened and entries that
    // cannot be stat'ed are passed over silently.
    const FolderSkips skips;
    std::uint64_t count = 0;
    std::vector<std::string> stack{std::string(volume::trim_trailing_slashes_keep_root(folder.native()))};
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        DirPtr d(::opendir(dir.c_str()));
        if (!d) continue;
        const int fd = ::dirfd(d.get());
        while (const dirent* e = ::readdir(d.get())) {
            if (is_dot_entry(e->d_name)) continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                if (options.recursive && !skips.skip(dir, fd, e->d_name)) stack.push_back(join(dir, e->d_name));
            } else if (type == DT_REG && accept_name(e->d_name, options.extensions)) {
                ++count;
            }
        }
    }
    return count;
}

// Judges only the last component once trailing slashes are trimmed, so "/a/__MACOSX/" is junk but
// "/__MACOSX/a" is not.
bool is_junk_dir(const fs::path& path) {
    const std::string_view text = volume::trim_trailing_slashes_keep_root(path.native());
    const auto slash = text.rfind('/');
    return is_junk_name(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Looks at a single read of at most kFirstBlock bytes, retried on EINTR; a file that cannot be
// opened or read gives false.
bool is_zero_filled(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<unsigned char, kFirstBlock> block;
    ssize_t n;
    do {
        n = ::read(fd, block.data(), block.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    // An empty file reads 0 bytes, and all_of over an empty range gives true.
    return std::all_of(block.begin(), block.begin() + n, [](unsigned char b) { return b == 0; });
}

}  // namespace quarn_core::scanner
