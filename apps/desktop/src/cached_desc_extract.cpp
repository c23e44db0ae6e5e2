/*
 * Memoizes a description-extraction context per volume UUID in AppState and reuses it until the
 * volume's asset count differs from the count stored beside it. batch_extract_desc hands the core
 * extractor a callback that goes through this cache, so a context is built only for volumes the
 * batch actually touches.
 */
#include "corvane_desktop/cached_desc_extract.hpp"

#include <chrono>
#include <thread>

namespace corvane_desktop {

std::shared_ptr<const ExtractCtx> extract_ctx_of(AppState& state, const std::string& volume_uuid) {
    auto counted = state.repo->volume_asset_count(volume_uuid);
    // A missing or non-positive count is stored as 0, so an entry built at 0 stays valid until the
    // volume reports assets.
    const auto count = static_cast<std::size_t>(counted && *counted > 0 ? *counted : 0);
    if (auto hit = state.extract_ctx.with([&](auto& cache) -> std::shared_ptr<const ExtractCtx> {
            auto it = cache.find(volume_uuid);
            return it != cache.end() && it->second.first == count ? it->second.second : nullptr;
        }))
        return hit;
    // The build runs outside the cache access, and the store afterwards overwrites any entry for
    // this volume.
    auto built = std::make_shared<const ExtractCtx>(quarn_core::descriptions::build_extract_ctx(*state.repo, volume_uuid));
    state.extract_ctx.with([&](auto& cache) { cache[volume_uuid] = {count, built}; });
    return built;
}

quarn_core::Result<quarn_core::BatchExtractReport> batch_extract_desc(AppState& state,
                                                                      const std::vector<quarn_core::StableId>& keys,
                                                                      std::string_view mode, bool overwrite) {
    quarn_core::descriptions::ExtractOptions options;
    options.full_mode = mode == "full";
    options.overwrite = overwrite;
    options.ctx_of = [&state](const std::string& volume) { return extract_ctx_of(state, volume); };
    // Each call the extractor makes to pause sleeps 4 ms on the calling thread.
    options.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(4)); };
    return quarn_core::descriptions::batch_extract_desc(*state.repo, keys, options);
}

}  // namespace corvane_desktop
