/*
 * Gives the front end the index-maintenance commands: most forward to the repository, turning key
 * pairs into StableIds on the way, while the two metadata back-fills read WAV files here and write
 * what they find as patches. index_backfill_meta picks the texts for each row from embedded data,
 * from the path, or from both with embedded first, and counts each outcome.
 * index_backfill_extra_meta walks rows in rowid pages and re-reads the flag, keywords and
 * category. Each file is probed with open and fstat before the WAV reader sees it, so a missing or
 * non-regular file is skipped instead of read.
 */
#include "commands_maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "quarn_audio/metadata.hpp"
#include "quarn_core/path_spelling.hpp"
#include "quarn_core/try.hpp"
#include "quarn_core/utf8.hpp"

namespace corvane_desktop::commands {

namespace fs = std::filesystem;
using namespace quarn_core::maintenance;
using quarn_core::Result;
using quarn_core::StableId;

namespace {

// Moves each (volume, rel) pair into a StableId, keeping the order, and an empty list gives an
// empty vector.
std::vector<StableId> stable_ids(MaintKeys keys) {
    std::vector<StableId> ids;
    ids.reserve(keys.size());
    for (auto& [volume, rel] : keys) ids.push_back(StableId{std::move(volume), std::move(rel)});
    return ids;
}

// Whether `path` (links followed) is a regular file that can be opened for reading.
bool opens_as_regular_file(const std::string& path) {
    // Opening for reading proves the file is readable, which a stat alone would not, and O_CLOEXEC
    // keeps the descriptor out of any child process started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // fstat on the open descriptor checks the very file that was opened; a directory or device may
    // open but fails S_ISREG.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// The file's embedded texts as a patch. A file that was not read leaves the flag absent, so
// the stored broadcast-wave flag stays.
MetaPatch embedded_patch(const std::string& path) {
    // A file that fails the probe gets a patch with every field at its default.
    if (!opens_as_regular_file(path)) return {};
    auto e = quarn_audio::metadata::read_wav_embedded(path);
    return MetaPatch{std::move(e.description), std::move(e.category), std::move(e.cat_id), std::move(e.keywords),
                     e.has_bwf};
}

// Tells which way a patch's texts were found, so the caller can pick the filled or the
// from_filename counter.
enum class Source { Embedded, Name };

// The patch of one row and where its texts came from.
std::pair<MetaPatch, Source> backfill_patch(BackfillMode mode, const std::string& abs_path) {
    switch (mode) {
    case BackfillMode::Embedded:
        return {embedded_patch(abs_path), Source::Embedded};
    case BackfillMode::Filename:
    case BackfillMode::Key: {
        // Key mode derives the texts with derive_meta_from_path_key and Filename mode with
        // derive_meta_from_path; either way only description and category are set, so the flag and
        // keywords stay absent.
        auto [description, category] = mode == BackfillMode::Key ? derive_meta_from_path_key(abs_path)
                                                                 : derive_meta_from_path(abs_path);
        MetaPatch p;
        p.description = std::move(description);
        p.category = std::move(category);
        return {std::move(p), Source::Name};
    }
    case BackfillMode::Both:
        break;
    }
    // Both mode: an embedded description wins when present; for example, a file with no embedded
    // description but an embedded category keeps that category and takes its description from the
    // path.
    MetaPatch p = embedded_patch(abs_path);
    if (p.description) return {std::move(p), Source::Embedded};
    auto [description, category] = derive_meta_from_path(abs_path);
    p.description = std::move(description);
    if (!p.category) p.category = std::move(category);
    return {std::move(p), Source::Name};
}

}  // namespace

Result<IndexHealth> index_health(const CommandContext& ctx, std::uint64_t sample, std::optional<std::string> volume,
                                 std::optional<MaintStrings> online_volumes) {
    return ctx.state.repo->health_check(sample, volume, online_volumes);
}

Result<std::uint64_t> index_purge_orphans(const CommandContext& ctx, std::optional<std::string>) {
    return ctx.state.repo->purge_fts_orphans();
}

Result<std::uint64_t> index_purge_dup_paths(const CommandContext& ctx, std::optional<std::string> volume,
                                            std::optional<MaintStrings> online_volumes) {
    return ctx.state.repo->purge_duplicate_paths(volume, online_volumes);
}

Result<std::uint64_t> index_prune(const CommandContext& ctx, MaintKeys keys) {
    return ctx.state.repo->prune_assets(stable_ids(std::move(keys)));
}

Result<std::uint64_t> index_purge_volumes(const CommandContext& ctx, MaintStrings uuids) {
    return ctx.state.repo->purge_volumes(uuids);
}

Result<std::vector<MissingRow>> index_find_missing(const CommandContext& ctx, std::uint64_t limit,
                                                   std::optional<std::string> volume,
                                                   std::optional<MaintStrings> online_volumes) {
    return ctx.state.repo->find_missing(limit, volume, online_volumes);
}

Result<std::vector<RelinkHit>> index_relink_scan(const CommandContext& ctx, std::string dir, MaintKeys keys) {
    // The folder is passed in its normal_path spelling, as native bytes.
    return ctx.state.repo->relink_scan(quarn_core::path_spelling::normal_path(dir).native(), stable_ids(std::move(keys)));
}

Result<bool> index_relink(const CommandContext& ctx, std::string volume_uuid, std::string old_rel_path,
                          std::string new_abs_path) {
    // The path as the proposals spell it (a name that is not UTF-8 escaped) leads back to the
    // file's own bytes, which the row stores as a scan would.
    const fs::path native = quarn_core::path_spelling::normal_path(quarn_core::utf8::to_native(new_abs_path));
    return ctx.state.repo->relink_asset(volume_uuid, old_rel_path, native.native());
}

Result<std::vector<DupGroup>> index_duplicates(const CommandContext& ctx, std::uint64_t limit,
                                               std::optional<std::string> volume,
                                               std::optional<MaintStrings> online_volumes) {
    return ctx.state.repo->duplicate_groups(limit, volume, online_volumes);
}

Result<BackfillReport> index_backfill_meta(const CommandContext& ctx, std::uint64_t limit,
                                           std::optional<std::string> mode, std::optional<std::string> volume,
                                           std::optional<MaintStrings> online_volumes) {
    quarn_core::Repository& repo = *ctx.state.repo;
    // A missing mode means "both", and parse_backfill_mode decides what any other text maps to.
    const BackfillMode m = parse_backfill_mode(mode.value_or("both"));
    const auto targets = QC_TRY(repo.meta_targets(limit, volume, online_volumes));
    BackfillReport report;
    report.scanned = targets.size();
    for (const MetaTarget& t : targets) {
        auto [patch, source] = backfill_patch(m, t.abs_path);
        // A patch without text is not written and counts as no_meta.
        if (!carries_text(patch)) {
            ++report.no_meta;
            continue;
        }
        // A false answer counts as failed, while an error returns at once and discards the counts
        // gathered so far.
        if (!QC_TRY(repo.apply_meta_patch(t.key, patch)))
            ++report.failed;
        else if (source == Source::Embedded)
            ++report.filled;
        else
            ++report.from_filename;
    }
    // remaining is the size of a second meta_targets query with a limit of 0, made after this
    // batch's patches are written; an error here also drops the report.
    report.remaining = QC_TRY(repo.meta_targets(0, volume, online_volumes)).size();
    return report;
}

Result<ExtraMetaReport> index_backfill_extra_meta(const CommandContext& ctx, std::int64_t after_rowid,
                                                  std::uint64_t limit) {
    quarn_core::Repository& repo = *ctx.state.repo;
    const auto targets = QC_TRY(repo.extra_meta_targets(after_rowid, limit));
    ExtraMetaReport report;
    report.scanned = targets.size();
    // An empty page keeps after_rowid, so the next call resumes from the same place; otherwise the
    // last target's rowid becomes the cursor.
    report.last_rowid = targets.empty() ? after_rowid : targets.back().rowid;
    // A page shorter than the limit ends the walk: with limit 50, a page of 50 rows answers
    // done=false and a page of 49 answers true. The max with 1 makes limit 0 act as 1, so an empty
    // page is then done.
    report.done = report.scanned < std::max<std::uint64_t>(limit, 1);
    for (const MetaTarget& t : targets) {
        // A file that cannot be opened says nothing about its flag or its keywords: the row
        // stays as it is and is read again by a later walk.
        if (!opens_as_regular_file(t.abs_path)) {
            ++report.unreadable;
            continue;
        }
        auto e = quarn_audio::metadata::read_wav_embedded(t.abs_path);
        // Keywords are counted only if they hold a non-space character, but the patch still gets
        // them when blank, and absent keywords become an empty string.
        const bool keywords = e.keywords && has_non_space(*e.keywords);
        const bool category = e.category.has_value();
        // cat_id stays absent, so this walk never writes it.
        MetaPatch patch{std::move(e.description), std::move(e.category), std::nullopt, e.keywords.value_or(""),
                        e.has_bwf};
        // A re-read of the file only fills a blank description: one the user wrote stays.
        patch.description_only_if_blank = true;
        // The answer of apply_meta_patch is not looked at, and an error ends the walk and drops
        // the report.
        QC_TRY(repo.apply_meta_patch(t.key, patch));
        // The counters follow what the file held, not whether the row changed.
        if (keywords) ++report.wrote_keywords;
        if (category) ++report.wrote_category;
    }
    return report;
}

}  // namespace corvane_desktop::commands
