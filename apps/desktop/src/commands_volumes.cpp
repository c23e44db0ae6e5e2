/*
 * Command wrappers for scanning, importing and volume lookups, each forwarding to the desktop
 * functions with the repository or state taken from the CommandContext. scan_volume and
 * import_files share one audio metadata probe. Both turn their scan statistics into a ScanStatsDto
 * and pass any error back unchanged. start_scan, scan_progress and cancel_scan all act on the same
 * AppState. scan_progress supplies the current time for its report.
 */
#include "commands_volumes.hpp"

#include "quarn_audio/metadata.hpp"
#include "quarn_core/volume.hpp"

namespace corvane_desktop::commands {

namespace {

// A function-local static, built once on first use. Since C++11 its initialization is thread-safe,
// and every later scan and import reuses the same probe.
const quarn_core::scanner::MetadataProbe& probe() {
    static const quarn_audio::metadata::AudioFileProbe instance;
    return instance;
}

// The error is moved out untouched. On success the stats are wrapped into the DTO.
std::expected<ScanStatsDto, quarn_core::Error> stats_dto(quarn_core::Result<quarn_core::scanner::ScanStats> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return ScanStatsDto{*r};
}

}  // namespace

std::expected<ScanStatsDto, quarn_core::Error> scan_volume(const CommandContext& ctx, std::string path) {
    return stats_dto(scan_volume_now(*ctx.state.repo, path, probe()));
}

std::expected<std::uint64_t, std::string> start_scan(const CommandContext& ctx, std::vector<std::string> paths) {
    return corvane_desktop::start_scan(ctx.state, paths);
}

ScanProgressDto scan_progress(const CommandContext& ctx) {
    // The clock is read here, so the progress report is computed against the time of this call.
    return corvane_desktop::scan_progress(ctx.state, quarn_core::volume::now_ms());
}

void cancel_scan(const CommandContext& ctx) { corvane_desktop::cancel_scan(ctx.state); }

std::expected<ScanStatsDto, quarn_core::Error> import_files(const CommandContext& ctx, std::vector<std::string> paths) {
    // The string list is turned into a vector of filesystem paths by the iterator-range
    // constructor.
    return stats_dto(corvane_desktop::import_files(*ctx.state.repo, {paths.begin(), paths.end()}, probe()));
}

std::expected<void, std::string> create_placeholder_volume(const CommandContext& ctx, std::string name) {
    return corvane_desktop::create_placeholder_volume(*ctx.state.repo, name);
}

std::optional<VolumeRef> resolve_volume_by_path(const CommandContext& ctx, std::string path) {
    return corvane_desktop::resolve_volume_by_path(*ctx.state.repo, path);
}

std::vector<ImportAuditRow> import_audit(const CommandContext& ctx, std::vector<std::string> dirs) {
    return corvane_desktop::import_audit(*ctx.state.repo, dirs);
}

}  // namespace corvane_desktop::commands
