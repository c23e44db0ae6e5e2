/*
 * Assigns a sound asset a category hit from whatever clues it carries, and records in each hit
 * which clue produced it. classify tries the clues in a fixed order: a CatID at the head of the
 * file name, the metadata CatID, the folder path and volume label, the vendor category, and
 * finally a majority vote over the description and keywords. Every lookup runs on the maps in ix_,
 * keyed by upper-cased or norm-normalized names. shared_classifier builds one instance on first
 * use, and the free functions at the end all forward to it.
 */
#include "quarn_core/ucs.hpp"

#include <algorithm>
#include <array>

#include "map_lookup.hpp"
#include "white_space.hpp"

namespace quarn_core::ucs {

namespace {

// Folder names that say nothing about the sound; the subcategory fallback never reads them.
constexpr std::array<std::string_view, 27> generic_folder_words = {
    "ALL",     "WAV",     "SFX",      "RAW",      "MISC",      "LOOP",        "MAIN",         "WAVS",   "LOOPS",
    "BONUS",   "OTHER",   "FILES",    "AUDIO",    "SOUND",     "SAMPLE",      "SOURCE",       "EXTRAS", "SOUNDS",
    "SAMPLES", "SOURCES", "VARIOUS",  "GENERAL",  "DESIGNED",  "DESIGNER",    "ELEMENTAL",    "SYNTHESIZED",
    "MISCELLANEOUS"};

// Exact comparison with upper-case words, so callers pass the normalized form.
bool is_generic_folder_word(std::string_view n) {
    return std::ranges::find(generic_folder_words, n) != generic_folder_words.end();
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The maximal runs of ASCII letters and digits; every other byte, non-ASCII ones included,
// separates runs.
std::vector<std::string_view> ascii_runs(std::string_view s, std::size_t min_len) {
    std::vector<std::string_view> runs;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !ascii_alnum(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && ascii_alnum(s[i])) ++i;
        // Runs shorter than min_len are dropped: "ab_cde1 x" with min_len 3 gives only "cde1".
        if (i > start && i - start >= min_len) runs.push_back(s.substr(start, i - start));
    }
    return runs;
}

// Copies each view into the owned strings of the hit.
UcsHit sub_hit(std::string_view category, std::string_view cat_id, std::string_view sub_cn, std::uint8_t source) {
    return {std::string(category), std::string(cat_id), std::string(sub_cn), source};
}

// Trims, then strips "!", ".", ":" and "?" from both ends (white space is not trimmed again).
std::string_view vote_segment(std::string_view s) {
    s = white_space::trim(s);
    constexpr std::string_view strip = "!.:?";
    std::size_t b = s.find_first_not_of(strip);
    // A string made only of those marks becomes empty.
    if (b == std::string_view::npos) return {};
    // "...Door!" gives "Door"; white space exposed inside the marks stays.
    return s.substr(b, s.find_last_not_of(strip) - b + 1);
}

}  // namespace

// --- main-category lookups -------------------------------------------------------------------

std::string Classifier::main_key(std::string_view name) const {
    // Prefers the Category-table name, then the main-category row name; an unknown name comes back
    // exactly as given.
    std::string n = norm(name);
    if (auto* cat = find_ptr(ix_.category_by_norm, n)) return std::string(*cat);
    if (auto* row = find_ptr(ix_.main_by_norm, n)) return std::string(row->name);
    return std::string(name);
}

std::optional<std::string_view> Classifier::main_cn(std::string_view name) const {
    if (auto* row = find_ptr(ix_.main_by_norm, norm(name))) return row->cn;
    return std::nullopt;
}

std::optional<UcsHit> Classifier::hit_from_main_name(std::string_view name, std::uint8_t source) const {
    if (auto* row = find_ptr(ix_.main_by_norm, norm(name)))
        return UcsHit{std::string(row->name), std::string(row->key), std::string(row->cn), source};
    return std::nullopt;
}

std::optional<std::string_view> Classifier::main_stored_id(std::string_view name) const {
    if (auto* row = find_ptr(ix_.main_by_norm, norm(name))) return row->key;
    return std::nullopt;
}

// --- classifier ----------------------------------------------------------------------------

UcsHit Classifier::main_only_hit(const MainRow& row, std::uint8_t source) const {
    // A row reached through a Category name (DIRT & SAND) still answers with the
    // main-category table's Chinese name where there is one.
    std::string_view cn = main_cn(row.name).value_or(row.cn);
    return {std::string(row.name), std::string(row.key), std::string(cn), source};
}

std::optional<MainRow> Classifier::match_main_token(std::string_view token) const {
    // The exact key, trimmed and upper-cased, is tried before any normalized-name matching.
    if (auto* row = find_ptr(ix_.main_by_key, upper(white_space::trim(token)))) return *row;
    std::string n = norm(token);
    if (n.empty()) return std::nullopt;
    if (auto* row = find_ptr(ix_.main_by_norm, n)) return *row;
    // A singular finds its plural category (DOOR -> DOORS).
    n.push_back('S');
    if (auto* row = find_ptr(ix_.main_by_norm, n)) return *row;
    n.pop_back();

    // A stem finds the longest category it begins (FOOT -> FOOTSTEPS). The bytewise tie-break
    // keeps the answer independent of the map's order.
    if (n.size() >= 4) {
        const std::pair<const std::string, MainRow>* best = nullptr;
        for (const auto& entry : ix_.main_by_norm) {
            const std::string& k = entry.first;
            // Only keys strictly longer than n that start with it qualify; among those of equal
            // length the bytewise smallest wins.
            if (k.size() <= n.size() || !k.starts_with(n)) continue;
            if (!best || k.size() > best->first.size() || (k.size() == best->first.size() && k < best->first))
                best = &entry;
        }
        if (best) return best->second;
    }
    // A compound finds the longest category it begins with (DOORSLAM -> DOORS). Two such keys
    // of equal length would be the same prefix of n, so the longest is unique.
    const std::pair<const std::string, MainRow>* best = nullptr;
    for (const auto& entry : ix_.main_by_norm) {
        const std::string& k = entry.first;
        // Also reached when n is under four characters or no stem match exists; keys must be at
        // least four characters and strictly shorter than n.
        if (k.size() < 4 || k.size() >= n.size() || !n.starts_with(k)) continue;
        if (!best || k.size() > best->first.size()) best = &entry;
    }
    if (best) return best->second;
    return std::nullopt;
}

std::optional<UcsHit> Classifier::main_hit(std::string_view token, std::uint8_t source) const {
    if (auto row = match_main_token(token)) return main_only_hit(*row, source);
    return std::nullopt;
}

// Keeps the last path component and cuts it at the first '.' and then at the first '_';
// "lib/DoorWood_Slam.wav" gives "DOORWOOD". An exact CatID gives a subcategory hit; otherwise the
// token goes through main-category matching.
std::optional<UcsHit> Classifier::from_file_name(std::string_view file_name) const {
    std::string_view s = file_name;
    if (std::size_t slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
    s = s.substr(0, s.find('.'));
    s = s.substr(0, s.find('_'));
    std::string token = upper(white_space::trim(s));
    // Only a leading token the size of a CatID is read; longer ones are words of a title.
    if (token.size() < 3 || token.size() > 16) return std::nullopt;
    if (auto* row = find_ptr(ix_.row_by_cat_id, token))
        return sub_hit(row->category, row->cat_id, row->subcategory_cn, source::file_name);
    return main_hit(token, source::file_name);
}

// The whole trimmed, upper-cased field is first tried as an exact CatID.
std::optional<UcsHit> Classifier::from_official_cat_id(std::optional<std::string_view> cat_id) const {
    if (!cat_id) return std::nullopt;
    std::string_view t = white_space::trim(*cat_id);
    if (t.empty()) return std::nullopt;
    std::string u = upper(t);
    if (auto* row = find_ptr(ix_.row_by_cat_id, u))
        return sub_hit(row->category, row->cat_id, row->subcategory_cn, source::meta_cat_id);
    // Only the first word counts: later words of a free-form field are too loose to trust.
    auto runs = ascii_runs(u, 1);
    if (runs.empty()) return std::nullopt;
    return main_hit(runs.front(), source::meta_cat_id);
}

std::optional<UcsHit> Classifier::from_directory(std::string_view rel_path, std::string_view volume_label) const {
    std::vector<std::string_view> folders;
    // Empty pieces from leading, doubled or trailing slashes are skipped, so "a//b/c.wav" gives a,
    // b and c.wav; after the pop, "a/b/" also loses b.
    for (std::size_t start = 0; start <= rel_path.size();) {
        std::size_t slash = rel_path.find('/', start);
        if (slash == std::string_view::npos) slash = rel_path.size();
        if (slash > start) folders.push_back(rel_path.substr(start, slash - start));
        start = slash + 1;
    }
    if (!folders.empty()) folders.pop_back();  // the file name

    // The deepest folder that names a main category decides it; a folder below it may then
    // name one of its subcategories.
    for (std::size_t k = folders.size(); k-- > 0;) {
        auto row = match_main_token(folders[k]);
        if (!row) continue;
        for (std::size_t j = folders.size(); j-- > k + 1;) {
            for (const std::string& key : seg_keys(folders[j])) {
                auto* refs = find_ptr(ix_.refs_by_subcategory, key);
                if (!refs) continue;
                for (const SubRef& ref : *refs)
                    if (ref.category == row->name)
                        return sub_hit(ref.category, ref.cat_id, ref.subcategory_cn, source::directory);
            }
        }
        // A matching folder decides the main category even without a subcategory, and the folders
        // above it are never tried.
        return main_only_hit(*row, source::directory);
    }

    // The volume label is read only when no folder matched a main category, and it never yields a
    // subcategory.
    if (auto row = match_main_token(volume_label)) return main_only_hit(*row, source::directory);

    // No main category anywhere: a folder may still name a subcategory that belongs to exactly
    // one main category. Shared names (KNOCK: doors and windows) stay unclassified.
    for (std::size_t j = folders.size(); j-- > 0;) {
        std::string n = norm(folders[j]);
        if (n.empty() || is_generic_folder_word(n)) continue;
        for (const std::string& key : seg_keys(folders[j])) {
            auto* refs = find_ptr(ix_.refs_by_subcategory, key);
            if (!refs || refs->empty()) continue;
            const SubRef& first = refs->front();
            bool one_category = std::ranges::all_of(*refs, [&](const SubRef& r) { return r.category == first.category; });
            if (one_category) return sub_hit(first.category, first.cat_id, first.subcategory_cn, source::directory);
        }
    }
    return std::nullopt;
}

// An absent word gives the default state; an entry that is present but empty marks the word
// Ignored; an entry holding a name maps the word to that main category.
AliasState Classifier::alias_state(std::string_view word) const {
    auto* entry = find_ptr(ix_.vendor_by_norm, norm(word));
    if (!entry) return {};
    if (!*entry) return {AliasState::Ignored, {}};
    return {AliasState::Mapped, **entry};
}

// The stop list is compared against the upper-cased word exactly; of all the alias states, only
// Ignored refuses a word.
bool Classifier::word_usable(std::string_view word, StopList stop) const {
    std::string u = upper(word);
    if (std::ranges::find(stop, std::string_view(u)) != stop.end()) return false;
    return alias_state(word).kind != AliasState::Ignored;
}

std::optional<UcsHit> Classifier::phrase_hit(std::string_view text, std::uint8_t source, StopList stop) const {
    // Words are ASCII runs of three or more characters; the first usable word that names a main
    // category wins, and only then is the first usable mapped synonym tried.
    auto words = ascii_runs(text, 3);
    if (words.empty()) return std::nullopt;
    // Every word is tried as a category name before any is tried as a vendor synonym.
    for (std::string_view w : words)
        if (word_usable(w, stop))
            if (auto hit = main_hit(w, source)) return hit;
    for (std::string_view w : words) {
        if (!word_usable(w, stop)) continue;
        AliasState a = alias_state(w);
        if (a.kind == AliasState::Mapped)
            if (auto hit = hit_from_main_name(a.main, source)) return hit;
    }
    return std::nullopt;
}

// Pieces between '|' marks are trimmed and need at least two characters. For each piece a mapped
// entry is tried as a main name, then the piece is searched as a phrase with no stop list; the
// first hit wins.
std::optional<UcsHit> Classifier::from_vendor_category(std::string_view vendor_category) const {
    std::size_t start = 0;
    for (;;) {
        std::size_t bar = vendor_category.find('|', start);
        std::string_view piece =
            white_space::trim(vendor_category.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (piece.size() >= 2) {
            auto* entry = find_ptr(ix_.vendor_by_norm, norm(piece));
            if (!entry || *entry) {
                if (entry)
                    if (auto hit = hit_from_main_name(**entry, source::vendor_category)) return hit;
                if (auto hit = phrase_hit(piece, source::vendor_category, {})) return hit;
            }
            // A word marked too general is skipped outright, without a phrase search.
        }
        if (bar == std::string_view::npos) return std::nullopt;
        start = bar + 1;
    }
}

// A whole segment that is a known vendor word decides alone, and an Ignored one casts no vote;
// only unknown segments fall back to phrase search with the vote stop list.
std::optional<UcsHit> Classifier::vote_of_segment(std::string_view segment) const {
    auto* entry = find_ptr(ix_.vendor_by_norm, norm(segment));
    if (!entry) return phrase_hit(segment, source::text_vote, vote_stop_);
    if (!*entry) return std::nullopt;
    return hit_from_main_name(**entry, source::text_vote);
}

std::optional<UcsHit> Classifier::text_vote_hit(std::string_view text) const {
    // Some tools embed the description as T="..." inside a longer field; only the quoted part
    // is the description.
    if (std::size_t marker = text.find("T=\""); marker != std::string_view::npos) {
        std::size_t open = marker + 3;
        // Without a closing quote the whole text is used.
        if (std::size_t close = text.find('"', open); close != std::string_view::npos)
            text = text.substr(open, close - open);
    }
    if (text.empty()) return std::nullopt;

    // votes counts the segments that chose this cat_id; first_segment numbers the earliest of
    // them, counted among segments of three or more characters.
    struct Tally {
        std::string cat_id;
        int votes;
        std::size_t first_segment;
        UcsHit hit;
    };
    std::vector<Tally> tally;  // few entries: a linear search keeps the order ours
    std::size_t segment_no = 0;
    constexpr std::string_view cuts = "\n\r(),/;|";
    std::size_t start = 0;
    for (;;) {
        std::size_t cut = text.find_first_of(cuts, start);
        std::string_view seg = vote_segment(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
        // Shorter segments are neither numbered nor voted on.
        if (seg.size() >= 3) {
            ++segment_no;
            if (auto hit = vote_of_segment(seg)) {
                // Votes are grouped by cat_id, and the hit kept is the one from the first segment
                // that voted for it.
                auto it = std::ranges::find(tally, hit->cat_id, &Tally::cat_id);
                if (it != tally.end()) ++it->votes;
                else tally.push_back({hit->cat_id, 1, segment_no, std::move(*hit)});
            }
        }
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    if (tally.empty()) return std::nullopt;
    // Most votes first, then the earliest first vote. With DOORS 3 votes and GLASS 2, DOORS wins;
    // with 2 each, the check below returns nullopt; a single vote alone also fails.
    std::ranges::sort(tally, [](const Tally& a, const Tally& b) {
        return a.votes != b.votes ? a.votes > b.votes : a.first_segment < b.first_segment;
    });
    // A clear majority only: at least two votes and more than any other category.
    if (tally[0].votes < 2 || (tally.size() > 1 && tally[1].votes >= tally[0].votes)) return std::nullopt;
    return std::move(tally[0].hit);
}

// The first clue that yields a hit decides, and later clues are never read. The text vote runs
// only when use_text is set and the joined text is not blank.
std::optional<UcsHit> Classifier::classify(const UcsInput& in) const {
    if (auto hit = from_file_name(in.file_name)) return hit;
    if (auto hit = from_official_cat_id(in.meta_cat_id)) return hit;
    if (auto hit = from_directory(in.rel_path, in.volume_label)) return hit;
    if (in.vendor_category)
        if (auto hit = from_vendor_category(*in.vendor_category)) return hit;
    if (!in.use_text) return std::nullopt;
    const std::string text = vote_text(in.description, in.keywords);
    if (white_space::trim(text).empty()) return std::nullopt;
    return text_vote_hit(text);
}

// --- shared instance -------------------------------------------------------------------------

const Classifier& shared_classifier() {
    // Built once, on first use, from index() and the vote stop words.
    static const Classifier c(index(), ucs_table::vote_stop_words());
    return c;
}

std::string main_key(std::string_view name) { return shared_classifier().main_key(name); }
std::optional<std::string_view> main_cn(std::string_view name) { return shared_classifier().main_cn(name); }
std::optional<UcsHit> hit_from_main_name(std::string_view name, std::uint8_t source) {
    return shared_classifier().hit_from_main_name(name, source);
}
std::optional<std::string_view> main_stored_id(std::string_view name) { return shared_classifier().main_stored_id(name); }

std::optional<UcsHit> classify(const UcsInput& input) { return shared_classifier().classify(input); }
std::optional<UcsHit> from_file_name(std::string_view file_name) { return shared_classifier().from_file_name(file_name); }
std::optional<UcsHit> from_official_cat_id(std::optional<std::string_view> cat_id) {
    return shared_classifier().from_official_cat_id(cat_id);
}
std::optional<UcsHit> from_directory(std::string_view rel_path, std::string_view volume_label) {
    return shared_classifier().from_directory(rel_path, volume_label);
}
std::optional<UcsHit> from_vendor_category(std::string_view vendor_category) {
    return shared_classifier().from_vendor_category(vendor_category);
}
std::optional<UcsHit> text_vote_hit(std::string_view text) { return shared_classifier().text_vote_hit(text); }
std::optional<UcsHit> phrase_hit(std::string_view text, std::uint8_t source, StopList stop) {
    return shared_classifier().phrase_hit(text, source, stop);
}
bool word_usable(std::string_view word, StopList stop) { return shared_classifier().word_usable(word, stop); }
AliasState alias_state(std::string_view word) { return shared_classifier().alias_state(word); }
std::optional<UcsHit> main_hit(std::string_view token, std::uint8_t source) {
    return shared_classifier().main_hit(token, source);
}
std::optional<MainRow> match_main_token(std::string_view token) { return shared_classifier().match_main_token(token); }

// The " | " separator is one of text_vote_hit's segment cuts, so description and keywords never
// merge into one segment.
std::string vote_text(std::optional<std::string_view> description, std::optional<std::string_view> keywords) {
    std::string text(description.value_or(std::string_view{}));
    if (keywords) {
        if (!text.empty()) text += " | ";
        text += *keywords;
    }
    return text;
}

// Besides the normalized name, a name ending in S also gets every trailing S stripped: "DOORS"
// gives DOORS and DOOR, "GLASS" gives GLASS and GLA, and "SSS" gives SSS and an empty key.
std::vector<std::string> seg_keys(std::string_view folder_name) {
    std::vector<std::string> keys{norm(folder_name)};
    const std::string& k = keys.front();
    if (k.size() > 1 && k.back() == 'S') {
        std::size_t end = k.find_last_not_of('S');
        keys.push_back(k.substr(0, end == std::string::npos ? 0 : end + 1));
    }
    return keys;
}

}  // namespace quarn_core::ucs
