// Rebuilding the full-text rows of a scope on request, with progress for the front end.
#include "quarn_core/sqlite_repository.hpp"

namespace quarn_core {

Result<std::uint64_t> SqliteRepository::rebuild_search_index(const ProgressFn& progress,
                                                             const std::optional<std::string>& volume,
                                                             const OptionalList& online) {
    std::lock_guard lock(mu_);
    return sqlite::rebuild_fts_indexes_streaming(conn_, progress, volume, online);
}

nlohmann::ordered_json search_index_rebuild_payload(std::uint64_t done, std::uint64_t total) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["done"] = done;
    j["total"] = total;
    return j;
}

Result<std::uint64_t> rebuild_search_index_with_events(Repository& repo, const EventEmitFn& emit,
                                                       const std::optional<std::string>& volume,
                                                       const OptionalList& online) {
    return repo.rebuild_search_index(
        [&emit](std::uint64_t done, std::uint64_t total) {
            if (!emit) return;
            // The front end only follows progress; a lost report must not stop the rebuild.
            try {
                emit(kSearchIndexRebuildEvent, search_index_rebuild_payload(done, total));
            } catch (...) {
            }
        },
        volume, online);
}

}  // namespace quarn_core
