// Description extraction over the application state: the per-volume extraction contexts
// and the batch that uses them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/app_state.hpp"
#include "quarn_core/desc_batch.hpp"

namespace corvane_desktop {

// The volume's context from the state's cache, rebuilt when the volume's asset count differs
// from the one it was built at. The cache lock is never held while the catalogue is read.
std::shared_ptr<const ExtractCtx> extract_ctx_of(AppState& state, const std::string& volume_uuid);

// `batch_extract_desc`: "full" exactly is full mode, anything else key mode; pauses 4 ms
// before every 50th key.
quarn_core::Result<quarn_core::BatchExtractReport> batch_extract_desc(AppState& state,
                                                                      const std::vector<quarn_core::StableId>& keys,
                                                                      std::string_view mode, bool overwrite);

}  // namespace corvane_desktop
