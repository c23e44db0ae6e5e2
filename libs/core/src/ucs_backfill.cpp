/*
 * Classifies catalogue rows into UCS categories and writes back only the CatIDs that change, one
 * page at a time, and previews what classification would add without writing anything.
 * backfill_ucs_page reads a page of targets after a rowid and picks a hit for each row: the full
 * classifier, or with reclassify_all only the vendor category. It turns the hit into a new stored
 * value, compares that with the old one, and sends the differing rows to apply_ucs_cat_ids in one
 * call. The caller passes last_rowid back as after_rowid until done is set. preview_ucs_pages
 * walks pages from rowid 0 until an empty page, counting resolved rows, gains per winning source
 * and a capped set of samples. Both share a per-call VolumeLabels cache, so each volume's label is
 * fetched at most once.
 */
#include "quarn_core/ucs_backfill.hpp"

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "quarn_core/ucs.hpp"
#include "quarn_core/ucs_stored.hpp"
#include "quarn_core/ucs_texts.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core::ucs {

namespace {

// Volume labels looked up once per call; a volume without a row, or a failed lookup, has
// the empty label.
class VolumeLabels {
public:
    explicit VolumeLabels(Repository& repo) : repo_(repo) {}

    // The returned reference points into an unordered_map, whose element references survive later
    // inserts and rehashes, so a caller may hold it while more volumes are looked up.
    const std::string& of(const std::string& uuid) {
        auto it = cache_.find(uuid);
        if (it != cache_.end()) return it->second;
        std::string label;
        // The label is taken only when the lookup succeeds and finds a row; the empty label is
        // cached as well, so a missing volume is not queried again.
        if (auto v = repo_.get_volume(uuid); v && *v) label = std::move((*v)->label);
        return cache_.emplace(uuid, std::move(label)).first->second;
    }

private:
    Repository& repo_;
    std::unordered_map<std::string, std::string> cache_;
};

// The view borrows from the optional's string and is valid only while that string lives.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The classifier with every source but the embedded CatID, which the catalogue does not keep.
std::optional<UcsHit> classify_target(const UcsTarget& t, std::string_view label) {
    return classify(UcsInput{t.file_name, t.rel_path, label, std::nullopt, view(t.category), view(t.description),
                             view(t.meta_keywords), true});
}

// A value counts only if resolve_stored maps it to a CatID or a main category; an empty or
// whitespace-only value never does.
bool resolves(const std::optional<std::string>& value) { return value && resolve_stored(*value); }

// What the stored value becomes, or none when the row ends without one.
std::optional<std::string> new_value(const UcsTarget& t, const std::optional<UcsHit>& hit,
                                     const UcsBackfillRequest& req) {
    // A hit replaces whatever the row held; with reclassifyAll that is the vendor category's
    // main category, also over a finer CatID the file name gave.
    if (hit) return hit->cat_id;
    // Without a hit, an old value survives only if clear_stale is off and it still resolves;
    // otherwise the result is none, which the caller writes as a clear.
    if (!req.clear_stale && resolves(t.cat_id)) return t.cat_id;
    return std::nullopt;
}

// Counts characters, not bytes, so the cut never splits a sequence; an invalid byte counts as one
// character. For example, n = 2 over "日本語" keeps the first 6 bytes, "日本".
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) utf8::next(s, pos);
    return std::string(s.substr(0, pos));
}

// This is the text the winning source matched. meta_cat_id and unknown sources give an empty
// string, because classify_target never passes an embedded CatID.
std::string evidence(const UcsTarget& t, std::uint8_t src) {
    switch (src) {
        case source::file_name: return t.file_name;
        case source::directory: return t.rel_path;
        case source::vendor_category: return t.category.value_or("");
        case source::text_vote: return first_chars(vote_text(view(t.description), view(t.meta_keywords)), kEvidenceChars);
        default: return {};
    }
}

// Any source other than the four named here, text_vote included, is counted as a description gain.
std::uint64_t& gain_of(UcsPreviewReport& r, std::uint8_t src) {
    switch (src) {
        case source::file_name: return r.gain_file_name;
        case source::meta_cat_id: return r.gain_metadata;
        case source::directory: return r.gain_directory;
        case source::vendor_category: return r.gain_vendor_category;
        default: return r.gain_description;
    }
}

}  // namespace

Result<UcsBackfillOutcome> backfill_ucs_page(Repository& repo, const UcsBackfillRequest& req) {
    auto page = repo.ucs_backfill_targets(req.after_rowid, req.limit, req.volume, req.dir, !req.reclassify_all,
                                          req.online_volumes);
    if (!page) return std::unexpected(std::move(page.error()));

    VolumeLabels labels(repo);
    UcsBackfillReport r;
    // Starting at after_rowid means an empty page reports the same cursor, so a resumed run never
    // moves backwards.
    r.last_rowid = req.after_rowid;
    std::vector<UcsWrite> writes;
    for (const UcsTarget& t : *page) {
        const std::string& label = labels.of(t.volume_uuid);
        std::optional<UcsHit> hit;
        // With reclassify_all, a row without a vendor category gets no hit, so new_value only
        // keeps or clears its stored value.
        if (!req.reclassify_all) hit = classify_target(t, label);
        else if (t.category) hit = from_vendor_category(*t.category);

        std::optional<std::string> value = new_value(t, hit, req);
        // Every scanned row lands in exactly one of classified or skipped.
        ++(value ? r.classified : r.skipped);
        // A missing value and an empty one compare equal here, so a row that has neither an old
        // nor a new value produces no write.
        if (value.value_or("") != t.cat_id.value_or(""))
            writes.emplace_back(StableId{t.volume_uuid, t.rel_path}, std::move(value));
        // After the loop this holds the rowid of the page's last row, which is the cursor for the
        // next call.
        r.last_rowid = t.rowid;
    }
    r.scanned = page->size();

    // All of the page's writes go in one call. If it fails, the report is dropped and only the
    // error is returned.
    auto changed = repo.apply_ucs_cat_ids(writes);
    if (!changed) return std::unexpected(std::move(changed.error()));
    r.changed = *changed;
    // Unsigned on purpose: a limit of 0 wraps to the largest value, so the call is done.
    r.done = req.limit - 1 >= r.scanned;
    // The second field is the number of writes requested; r.changed is the count the repository
    // reports as actually changed.
    return UcsBackfillOutcome{r, writes.size()};
}

Result<UcsPreviewReport> preview_ucs_pages(Repository& repo, const UcsPageFn& read_page) {
    VolumeLabels labels(repo);
    UcsPreviewReport r;
    // One counter per source label, limiting how many samples each source contributes.
    std::array<std::size_t, SOURCE_LABELS.size()> taken{};
    std::int64_t after = 0;
    for (;;) {
        auto page = read_page(after, kPreviewPageSize);
        if (!page) return std::unexpected(std::move(page.error()));
        // Only an empty page ends the walk, so a short last page still costs one more read.
        if (page->empty()) return r;
        for (const UcsTarget& t : *page) {
            ++r.total;
            after = t.rowid;
            // Rows whose stored value already resolves are counted but not classified again.
            if (resolves(t.cat_id)) {
                ++r.classified;
                continue;
            }
            ++r.unclassified;
            auto hit = classify_target(t, labels.of(t.volume_uuid));
            if (!hit) continue;
            ++r.gain_total;
            ++gain_of(r, hit->source);
            // A source index beyond the label table still counts as a gain but yields no sample.
            if (hit->source >= taken.size() || taken[hit->source] >= kPreviewSamplesPerSource) continue;
            ++taken[hit->source];
            const SourceLabel& src = SOURCE_LABELS[hit->source];
            // MATCHED_CATEGORY is checked only at run time through fmt::runtime, so a mismatch
            // with its two arguments throws fmt::format_error.
            r.samples.push_back({t.file_name, std::string(src.key), std::string(src.label),
                                 fmt::format(fmt::runtime(MATCHED_CATEGORY), hit->main, hit->cn),
                                 evidence(t, hit->source)});
        }
    }
}

Result<UcsPreviewReport> preview_ucs_classify(Repository& repo, const std::optional<std::string>& volume) {
    // The lambda captures repo and volume by reference; that holds because preview_ucs_pages calls
    // it only before it returns.
    return preview_ucs_pages(repo, [&](std::int64_t after, std::uint64_t limit) {
        return repo.ucs_backfill_targets(after, limit, volume, std::nullopt, false, std::nullopt);
    });
}

void to_json(nlohmann::ordered_json& j, const UcsBackfillReport& r) {
    j = nlohmann::ordered_json::object();
    j["scanned"] = r.scanned;
    j["classified"] = r.classified;
    j["skipped"] = r.skipped;
    j["changed"] = r.changed;
    j["last_rowid"] = r.last_rowid;
    j["done"] = r.done;
}

void to_json(nlohmann::ordered_json& j, const UcsPreviewSample& s) {
    j = nlohmann::ordered_json::object();
    j["file_name"] = s.file_name;
    j["source_key"] = s.source_key;
    j["source"] = s.source;
    j["matched"] = s.matched;
    j["evidence"] = s.evidence;
}

void to_json(nlohmann::ordered_json& j, const UcsPreviewReport& r) {
    j = nlohmann::ordered_json::object();
    j["total"] = r.total;
    j["classified"] = r.classified;
    j["unclassified"] = r.unclassified;
    j["gain_file_name"] = r.gain_file_name;
    j["gain_metadata"] = r.gain_metadata;
    j["gain_directory"] = r.gain_directory;
    j["gain_vendor_category"] = r.gain_vendor_category;
    j["gain_description"] = r.gain_description;
    j["gain_total"] = r.gain_total;
    j["samples"] = r.samples;
}

}  // namespace quarn_core::ucs
