/*
 * Turns a view's filter arguments into one source variant and collects the keys of every asset
 * that source yields. choose picks the source from the query, UCS filter and folder filter.
 * collect then visits the source and takes one of three routes: it pages a repository listing by
 * offset, pages by key after the last one seen, or runs one unbounded search. Offset-paged and
 * search results are deduplicated by StableId and keep the order in which they were first seen.
 */
#include "corvane_desktop/view_keys.hpp"

#include <limits>
#include <unordered_set>

#include <unicode/uchar.h>

#include "quarn_core/utf8.hpp"

namespace corvane_desktop::view_keys {

namespace {

using quarn_core::AssetFile;
using quarn_core::Result;

// Blank means empty or made only of code points that ICU's u_isUWhiteSpace counts as white space.
bool is_blank(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();)
        if (!u_isUWhiteSpace(static_cast<UChar32>(quarn_core::utf8::next(s, pos)))) return false;
    return true;
}

bool present_not_blank(const std::optional<std::string>& s) { return s && !is_blank(*s); }

void append_unique(std::vector<AssetFile>& rows, std::unordered_set<quarn_core::StableId>& seen,
                   std::vector<ViewKey>& out) {
    // The set keeps its own copy of each id on insert, so the row's id fields can then be moved
    // out; a repeated id is dropped.
    for (AssetFile& a : rows)
        if (seen.insert(a.id).second) out.emplace_back(std::move(a.id.volume_uuid), std::move(a.id.rel_path));
}

Result<std::vector<AssetFile>> ucs_page(quarn_core::Repository& repo, const ByUcs& u, std::uint32_t limit,
                                        std::uint32_t offset) {
    return repo.list_assets_by_ucs(u.key, limit, offset, u.volume, u.online_volumes, u.query);
}

}  // namespace

ViewSource choose(const ViewArgs& a) {
    const bool ucs = present_not_blank(a.ucs_filter);
    // A non-blank query always narrows the view. With a non-blank UCS filter, it filters the UCS
    // listing. Otherwise, online volumes take precedence over a chosen volume as the search scope,
    // with the folder as the directory, or empty when there is none.
    if (!is_blank(a.query)) {
        if (ucs) return ByUcs{*a.ucs_filter, a.dir_filter_volume, a.online_volumes, a.query};
        if (a.online_volumes)
            return BySearch{a.query,
                            quarn_core::SearchScope{a.dir_filter_dir.value_or(""), std::nullopt, a.online_volumes}};
        if (a.dir_filter_volume)
            return BySearch{a.query,
                            quarn_core::SearchScope{a.dir_filter_dir.value_or(""), a.dir_filter_volume, std::nullopt}};
        return BySearch{a.query, std::nullopt};
    }
    // Without a query, a folder view needs both a volume and a directory. With no UCS filter at
    // all, everything is listed, and a UCS filter that is present but blank gives an empty view.
    if (a.dir_filter_volume && a.dir_filter_dir) return ByFolder{*a.dir_filter_volume, *a.dir_filter_dir};
    if (!a.ucs_filter) return ByListing{a.online_volumes};
    if (ucs) return ByUcs{*a.ucs_filter, a.dir_filter_volume, a.online_volumes, std::nullopt};
    return NoView{};
}

Result<std::vector<ViewKey>> collect_pages(const PageFn& page) {
    std::vector<ViewKey> out;
    // Rows shifted by writes between two pages would otherwise come twice.
    std::unordered_set<quarn_core::StableId> seen;
    for (std::uint32_t offset = 0;; offset += kPageSize) {
        auto rows = page(kPageSize, offset);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // A page shorter than kPageSize is the last one. A full page asks for another, so a total
        // that is an exact multiple costs one empty request.
        const bool last = rows->size() < kPageSize;
        append_unique(*rows, seen, out);
        // Paging also stops once the next offset would pass the uint32 range.
        if (last || offset > std::numeric_limits<std::uint32_t>::max() - kPageSize) return out;
    }
}

Result<std::vector<ViewKey>> collect_key_pages(quarn_core::Repository& repo, const quarn_core::OptionalList& online) {
    // The pages are joined once at the end: a growing answer of a million keys would be
    // moved again and again as it doubles.
    std::vector<std::vector<quarn_core::StableId>> pages;
    std::size_t total = 0;
    for (;;) {
        // Each page asks for the keys after the last key of the previous page, so the paging does
        // not depend on offsets.
        auto keys = repo.list_asset_keys_after(online, pages.empty() ? std::nullopt : std::optional(pages.back().back()),
                                               kPageSize);
        if (!keys) return std::unexpected(std::move(keys.error()));
        if (keys->empty()) break;
        total += keys->size();
        const bool last = keys->size() < kPageSize;
        pages.push_back(std::move(*keys));
        if (last) break;
    }
    std::vector<ViewKey> out;
    out.reserve(total);
    for (auto& page : pages)
        for (quarn_core::StableId& k : page) out.emplace_back(std::move(k.volume_uuid), std::move(k.rel_path));
    return out;
}

Result<std::vector<ViewKey>> collect(quarn_core::Repository& repo, const ViewSource& source) {
    struct Visit {
        quarn_core::Repository& repo;
        Result<std::vector<ViewKey>> operator()(const ByUcs& u) const {
            return collect_pages([&](std::uint32_t limit, std::uint32_t offset) { return ucs_page(repo, u, limit, offset); });
        }
        Result<std::vector<ViewKey>> operator()(const BySearch& s) const {
            // The search is fetched in one request with the largest limit, then deduplicated.
            auto rows = repo.search_in(s.query, std::numeric_limits<std::uint32_t>::max(), 0, s.scope);
            if (!rows) return std::unexpected(std::move(rows.error()));
            std::unordered_set<quarn_core::StableId> seen;
            std::vector<ViewKey> out;
            append_unique(*rows, seen, out);
            return out;
        }
        Result<std::vector<ViewKey>> operator()(const ByFolder& f) const {
            return collect_pages([&](std::uint32_t limit, std::uint32_t offset) {
                return repo.list_assets_in_dir(f.volume, f.dir, limit, offset);
            });
        }
        Result<std::vector<ViewKey>> operator()(const ByListing& l) const {
            return collect_key_pages(repo, l.online_volumes);
        }
        Result<std::vector<ViewKey>> operator()(const NoView&) const { return std::vector<ViewKey>{}; }
    };
    return std::visit(Visit{repo}, source);
}

}  // namespace corvane_desktop::view_keys
