// Every asset key of what the front end shows, for selecting all of it: which listing
// answers the view, and the walk through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/repository.hpp"

namespace corvane_desktop::view_keys {

// (volume id, relative path).
using ViewKey = std::pair<std::string, std::string>;

inline constexpr std::uint32_t kPageSize = 10000;

// The arguments of `collect_view_keys`, as received.
struct ViewArgs {
    std::string query;
    std::optional<std::string> dir_filter_volume;
    std::optional<std::string> dir_filter_dir;
    std::optional<std::string> ucs_filter;
    quarn_core::OptionalList online_volumes;
};

// The UCS listing of one category, optionally narrowed by a text query.
struct ByUcs {
    std::string key;
    std::optional<std::string> volume;
    quarn_core::OptionalList online_volumes;
    std::optional<std::string> query;
    bool operator==(const ByUcs&) const = default;
};
// The relevance-ranked search.
struct BySearch {
    std::string query;
    std::optional<quarn_core::SearchScope> scope;
    bool operator==(const BySearch&) const = default;
};
// One folder of one volume and everything below it.
struct ByFolder {
    std::string volume;
    std::string dir;
    bool operator==(const ByFolder&) const = default;
};
// The catalogue, or the online volumes.
struct ByListing {
    quarn_core::OptionalList online_volumes;
    bool operator==(const ByListing&) const = default;
};
// A blank query with a blank UCS filter and no folder: the view is empty.
struct NoView {
    bool operator==(const NoView&) const = default;
};
using ViewSource = std::variant<ByUcs, BySearch, ByFolder, ByListing, NoView>;

// Decides by the query and the UCS filter, each blank when only white space; the values
// passed on are the untrimmed ones.
ViewSource choose(const ViewArgs& args);

using PageFn = std::function<quarn_core::Result<std::vector<quarn_core::AssetFile>>(std::uint32_t limit,
                                                                                    std::uint32_t offset)>;

// Pages through `page` in pages of kPageSize until one holds fewer rows (an empty one
// included), keeping each key once, in the order fetched. An error on any page is the
// answer; nothing collected so far is kept.
quarn_core::Result<std::vector<ViewKey>> collect_pages(const PageFn& page);

// The keys of the catalogue or of the listed volumes in listing order, in pages of kPageSize
// each taken from where the last one ended, until one holds fewer keys. A page costs the
// same wherever it lies, and a write between two pages neither repeats nor skips a key that
// stays. An error on any page is the answer; nothing collected so far is kept.
quarn_core::Result<std::vector<ViewKey>> collect_key_pages(quarn_core::Repository& repo,
                                                           const quarn_core::OptionalList& online);

// The keys of the view. The listings are walked page by page in their default order. The
// search is read in one call: the relevance order of a page depends on how many hits each
// full-text query was allowed, so pages of it neither meet nor cover each other.
quarn_core::Result<std::vector<ViewKey>> collect(quarn_core::Repository& repo, const ViewSource& source);

}  // namespace corvane_desktop::view_keys
