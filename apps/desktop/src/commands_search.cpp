#include "commands_search.hpp"

#include "quarn_core/repository.hpp"
#include "quarn_core/translate.hpp"

namespace corvane_desktop::commands {

quarn_core::Result<std::uint64_t> rebuild_search_index(const CommandContext& ctx, std::optional<std::string> volume,
                                                       std::optional<std::vector<std::string>> online_volumes) {
    // Runs on this command's runtime worker, holding the catalogue for the whole rebuild;
    // the front end follows the events.
    const host::AppHandle app = ctx.app;
    return quarn_core::rebuild_search_index_with_events(
        *ctx.state.repo, [app](std::string_view event, const Json& payload) { app.emit(event, payload); }, volume,
        online_volumes);
}

std::optional<std::string> en_to_zh(const CommandContext&, std::string text) {
    return quarn_core::translate::en_to_zh(text);
}

std::optional<std::string> translate_query(const CommandContext&, std::string query) {
    return quarn_core::translate::zh_to_en(query);
}

}  // namespace corvane_desktop::commands
