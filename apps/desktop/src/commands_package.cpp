#include "commands_package.hpp"

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/catalog_roots_cache.hpp"
#include "quarn_core/package.hpp"

namespace corvane_desktop::commands {

std::expected<quarn_core::ExportReport, std::string> export_library_package(const CommandContext& ctx,
                                                                            std::string dest, std::string name,
                                                                            std::optional<std::string> volume) {
    return quarn_core::package::export_package(*ctx.state.repo, *ctx.state.peaks, app_data_dir(), dest, name, volume);
}

std::expected<quarn_core::ImportReport, std::string> import_library_package(const CommandContext& ctx,
                                                                            std::string src) {
    auto report = quarn_core::package::import_package(*ctx.state.repo, *ctx.state.peaks, app_data_dir(), src);
    // The merge may have added volumes and import roots; a failure may have done so too
    // before its peaks step.
    catalog_roots_invalidate();
    return report;
}

}  // namespace corvane_desktop::commands
