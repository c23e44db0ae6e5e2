// Classifying rows already in the catalogue: one page of the back-fill, and the preview of
// what a back-fill would place. Both read unlocked rows through
// Repository::ucs_backfill_targets, so a category set by hand is never seen. Each repository
// call takes the database lock for itself only: other threads' work may fall between pages,
// label lookups and the write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/repository.hpp"

namespace quarn_core::ucs {

struct UcsBackfillRequest {
    std::int64_t after_rowid = 0;
    std::uint64_t limit = 0;  // 0: every remaining row
    bool clear_stale = false;
    bool reclassify_all = false;  // every unlocked row, by the vendor category alone
    std::optional<std::string> volume;
    std::optional<std::string> dir;
    OptionalList online_volumes;
};

struct UcsBackfillReport {
    std::uint64_t scanned = 0;
    std::uint64_t classified = 0;
    std::uint64_t skipped = 0;
    std::uint64_t changed = 0;
    std::int64_t last_rowid = 0;
    bool done = false;
    bool operator==(const UcsBackfillReport&) const = default;
};

struct UcsBackfillOutcome {
    UcsBackfillReport report;
    std::uint64_t writes_pending = 0;
};

// Reads one page, classifies every row and writes the rows whose value changes in one
// transaction. A failed read or write answers its error and leaves the page unwritten.
Result<UcsBackfillOutcome> backfill_ucs_page(Repository& repo, const UcsBackfillRequest& request);

struct UcsPreviewSample {
    std::string file_name;
    std::string source_key;
    std::string source;
    std::string matched;
    std::string evidence;
    bool operator==(const UcsPreviewSample&) const = default;
};

struct UcsPreviewReport {
    std::uint64_t total = 0;
    std::uint64_t classified = 0;
    std::uint64_t unclassified = 0;
    std::uint64_t gain_file_name = 0;
    std::uint64_t gain_metadata = 0;
    std::uint64_t gain_directory = 0;
    std::uint64_t gain_vendor_category = 0;
    std::uint64_t gain_description = 0;
    std::uint64_t gain_total = 0;
    std::vector<UcsPreviewSample> samples;  // at most kPreviewSamplesPerSource per source
    bool operator==(const UcsPreviewReport&) const = default;
};

inline constexpr std::uint64_t kPreviewPageSize = 20000;
inline constexpr std::size_t kPreviewSamplesPerSource = 8;
inline constexpr std::size_t kEvidenceChars = 90;

// One page of rows after a row id.
using UcsPageFn = std::function<Result<std::vector<UcsTarget>>(std::int64_t after_rowid, std::uint64_t limit)>;

// Walks `read_page` in pages of kPreviewPageSize until a page comes back empty, counting
// what the back-fill's default mode would place; writes nothing. Volume labels come from
// `repo`.
Result<UcsPreviewReport> preview_ucs_pages(Repository& repo, const UcsPageFn& read_page);
// The same over every unlocked row of one volume, or of the whole catalogue.
Result<UcsPreviewReport> preview_ucs_classify(Repository& repo, const std::optional<std::string>& volume);

void to_json(nlohmann::ordered_json& j, const UcsBackfillReport& r);
void to_json(nlohmann::ordered_json& j, const UcsPreviewSample& s);
void to_json(nlohmann::ordered_json& j, const UcsPreviewReport& r);

}  // namespace quarn_core::ucs
