// The batch description operations over the catalogue: word edits, restoring from files,
// deriving from names, and cleaning vendor boiler-plate. Each reads first and then writes
// both languages in one transaction, and reports only what it wrote.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/desc_records.hpp"
#include "quarn_core/desc_words.hpp"
#include "quarn_core/repository.hpp"

namespace quarn_core::maintenance {

// Keys of the assets in a volume scope whose English description is wholly vendor
// boiler-plate, walking the whole scope by row id. A description stored as '' has nothing
// left to clean and is passed over like an absent one.
Result<std::vector<StableId>> find_vendor_garbage_descriptions(Repository& repo, const std::optional<std::string>& volume,
                                                               const OptionalList& online);

}  // namespace quarn_core::maintenance

namespace quarn_core::descriptions {

// (find text, replacement)
using DescEdit = std::pair<std::string, std::string>;

// The edits in order, then each addition that is not yet a word of the text (ASCII case
// ignored), appended after one blank.
std::string apply_desc_edits(std::string_view text, const std::vector<DescEdit>& edits,
                             const std::vector<std::string>& additions);

// Edits the English and Chinese descriptions of the keys; "没有要修改的内容" when no edit has a
// find text and no addition is left.
Result<BatchEditReport> batch_edit_desc(Repository& repo, const std::vector<StableId>& keys,
                                        std::vector<DescEdit> edits, std::vector<std::string> additions);

// The cleaned description embedded in the file at a path; none when it has none.
using EmbeddedDescReader = std::function<std::optional<std::string>(const std::string& abs_path)>;

// Writes each file's embedded description back as the asset's English description.
Result<RestoreDescReport> restore_desc_from_file(Repository& repo, const std::vector<StableId>& keys,
                                                 const EmbeddedDescReader& read_description);

// The extraction context of a volume, built from the catalogue; never fails (errors give an
// empty name or no paths).
translate::ExtractCtx build_extract_ctx(Repository& repo, std::string_view volume_uuid);

using ExtractCtxSource = std::function<std::shared_ptr<const translate::ExtractCtx>(const std::string& volume_uuid)>;

struct ExtractOptions {
    bool full_mode = false;  // "full" exactly; any other mode is key mode
    bool overwrite = false;
    // Asked once per volume of the batch, key mode only.
    ExtractCtxSource ctx_of;
    // Run before every 50th key, so a long batch leaves the main thread room to breathe.
    std::function<void()> pause;
};

// Derives descriptions from file names (and, in key mode, folders and library tags) and
// fills the assets' empty descriptions with them.
Result<BatchExtractReport> batch_extract_desc(Repository& repo, const std::vector<StableId>& keys,
                                              const ExtractOptions& options);

// Empties the descriptions of the assets whose English description is vendor boiler-plate;
// a locked Chinese description is kept.
Result<CleanVendorReport> clean_vendor_descriptions(Repository& repo, bool dry_run,
                                                    const std::optional<std::string>& volume,
                                                    const OptionalList& online);

// Cuts vendor tails off the English and Chinese descriptions of a scope.
Result<DescTailReport> clean_desc_tails(Repository& repo, bool dry_run, const std::optional<std::string>& volume,
                                        const std::optional<std::string>& dir, const OptionalList& online);

}  // namespace quarn_core::descriptions
