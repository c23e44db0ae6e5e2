// Command functions of index maintenance: the health report, the purges, missing files and
// relinking, duplicate groups, and the two metadata back-fills (which read the audio files
// here, so the core library never opens one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_desktop/command_table.hpp"
#include "quarn_core/maintenance.hpp"

namespace corvane_desktop::commands {

using MaintStrings = std::vector<std::string>;
using MaintKeys = std::vector<std::pair<std::string, std::string>>;

// Answers the repository's health_check report, with sample, volume and online_volumes passed
// through unchanged.
quarn_core::Result<quarn_core::maintenance::IndexHealth> index_health(const CommandContext& ctx, std::uint64_t sample,
                                                                      std::optional<std::string> volume,
                                                                      std::optional<MaintStrings> online_volumes);
// `volume` is accepted and not used: the purge always covers the whole catalogue.
quarn_core::Result<std::uint64_t> index_purge_orphans(const CommandContext& ctx, std::optional<std::string> volume);
// Answers the count that purge_duplicate_paths reports for the same volume and online filters.
quarn_core::Result<std::uint64_t> index_purge_dup_paths(const CommandContext& ctx, std::optional<std::string> volume,
                                                        std::optional<MaintStrings> online_volumes);
// Keys are (volume uuid, relative path) pairs, turned into StableIds in order before prune_assets.
quarn_core::Result<std::uint64_t> index_prune(const CommandContext& ctx, MaintKeys keys);
// Passes the uuid list to purge_volumes and answers its count.
quarn_core::Result<std::uint64_t> index_purge_volumes(const CommandContext& ctx, MaintStrings uuids);
// Answers what find_missing gives for the limit, the volume and the online set.
quarn_core::Result<std::vector<quarn_core::maintenance::MissingRow>> index_find_missing(
    const CommandContext& ctx, std::uint64_t limit, std::optional<std::string> volume,
    std::optional<MaintStrings> online_volumes);
// `dir` is normalised and handed over as native bytes, and the keys become StableIds.
quarn_core::Result<std::vector<quarn_core::maintenance::RelinkHit>> index_relink_scan(const CommandContext& ctx,
                                                                                      std::string dir, MaintKeys keys);
// new_abs_path comes in the proposals' UTF-8 spelling and is turned into native bytes before the
// row is updated.
quarn_core::Result<bool> index_relink(const CommandContext& ctx, std::string volume_uuid, std::string old_rel_path,
                                      std::string new_abs_path);
// Answers duplicate_groups for the same limit and filters.
quarn_core::Result<std::vector<quarn_core::maintenance::DupGroup>> index_duplicates(
    const CommandContext& ctx, std::uint64_t limit, std::optional<std::string> volume,
    std::optional<MaintStrings> online_volumes);
// mode defaults to "both"; the report counts scanned, no_meta, failed, filled, from_filename and
// remaining.
quarn_core::Result<quarn_core::maintenance::BackfillReport> index_backfill_meta(
    const CommandContext& ctx, std::uint64_t limit, std::optional<std::string> mode, std::optional<std::string> volume,
    std::optional<MaintStrings> online_volumes);
// One page of a resumable walk: pass the returned last_rowid as after_rowid on each call until
// done is true.
quarn_core::Result<quarn_core::maintenance::ExtraMetaReport> index_backfill_extra_meta(const CommandContext& ctx,
                                                                                       std::int64_t after_rowid,
                                                                                       std::uint64_t limit);

}  // namespace corvane_desktop::commands
