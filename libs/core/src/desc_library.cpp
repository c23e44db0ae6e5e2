// Library tags, known libraries and the telling words of folder names.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "quarn_core/desc_words.hpp"
#include "quarn_core/translate.hpp"
#include "translate_text.hpp"

namespace quarn_core::data {
// Embedded text tables: a tab-separated table of library tags and a list of library names, one per
// line; both are parsed below.
extern const std::string_view library_tags_tsv;
extern const std::string_view known_libraries;
}  // namespace quarn_core::data

namespace quarn_core::translate {

namespace {

// Words that name a container rather than its content; never telling in a folder name.
constexpr std::array<std::string_view, 32> kGenericWords = {
    "sfx",    "fx",      "soundfx", "sound", "sounds",  "audio", "library", "libraries", "collection", "vol", "volume",
    "disc",   "cd",      "dvd",     "pack",  "bundle",  "edition", "series", "bibles",   "bible",      "pro", "wav",
    "aif",    "aiff",    "mp3",     "the",   "and",     "of",    "for",     "with",      "a",          "an"};

// Words of folders that hold formats rather than sounds ("WAV", "96 kHz", "Dolby 5.1").
constexpr std::array<std::string_view, 47> kTechWords = {
    "wav",  "aif",  "aiff",    "mp3",   "mp4",   "aac",     "flac",    "ogg",        "caf",   "aifc",
    "dolby", "surround", "apple", "loops", "loop", "bit",   "khz",     "hz",         "k",     "sample",
    "samples", "rate", "samplerate", "stereo", "mono", "5", "1",       "2",          "24",    "16",
    "32",   "48",   "96",      "44",    "44100", "48000",   "96000",   "soundfx",    "sfx",   "fx",
    "sound", "effects", "files", "folder", "hd",  "wavs",    "aifs"};

// Exact, case-sensitive comparison; callers lower-case the word first.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
    return std::ranges::find(words, w) != words.end();
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    return out;
}

// Lines at line feeds, a carriage return before one dropped, a last line without one kept.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    // An empty text gives no lines, and a text ending in a line feed gives no trailing empty line,
    // because the loop stops once the last prefix is removed.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Expects an already trimmed line; blank lines count as comments.
bool is_comment(std::string_view trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

// The UTF-8 byte-order mark.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

// Camel-case split, lower-cased and cut into letters-and-digits words, so "SoundIdeas Vol2" gives
// ["sound", "ideas", "vol", "2"].
std::vector<std::string> library_phrase_of(std::string_view name) { return alnum_words(text::lower(split_camel(name))); }

// Each row becomes key words, English and Chinese. A missing third field leaves the Chinese empty,
// anything after a third tab is dropped, and rows without a key or English are skipped.
std::vector<LibraryTagEntry> library_tag_entries(std::string_view table) {
    std::vector<LibraryTagEntry> rows;
    for_each_line(table, [&](std::string_view raw) {
        // The byte-order mark is not white space: the first line stays a one-field row.
        std::string_view line = text::trim(raw);
        if (is_comment(line)) return;
        std::array<std::string_view, 3> fields{};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::size_t tab = line.find('\t');
            fields[i] = text::trim(line.substr(0, tab));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        if (fields[0].empty() || fields[1].empty()) return;
        rows.push_back({library_phrase_of(fields[0]), std::string(fields[1]), std::string(fields[2])});
    });
    return rows;
}

// The first row whose key words are a prefix of the layer's words wins, so the table order decides
// between overlapping keys. Key "city ambience" matches the layer "City Ambience Night" with a
// count of 2, which callers use to strip those words.
std::optional<LibraryTag> library_tag_of(std::string_view layer, std::span<const LibraryTagEntry> tags) {
    auto words = library_phrase_of(layer);
    if (words.empty()) return std::nullopt;
    for (const auto& row : tags) {
        const auto& key = row.key_words;
        // An empty key would be a prefix of every layer, so it is skipped.
        if (key.empty() || words.size() < key.size()) continue;
        if (std::equal(key.begin(), key.end(), words.begin())) return LibraryTag{row.en, key.size(), row.zh};
    }
    return std::nullopt;
}

std::optional<LibraryTag> library_tag_of(std::string_view layer) {
    return library_tag_of(layer, builtin_desc_tables().tags);
}

// The exact key keeps every word, while the stripped key drops container words: "The Door
// Collection" gives "the door collection" or just "door".
std::string layer_word_key(std::string_view layer, bool strip_generic) {
    auto words = library_phrase_of(layer);
    if (strip_generic) std::erase_if(words, [](const std::string& w) { return one_of(kGenericWords, w); });
    return join(words);
}

// Each label is indexed by its exact key and, when at least two words survive stripping, by its
// core key; a one-word core is not indexed, so such a library matches folders only by its exact
// key. The mark is stripped only at the very start of the list.
KnownLibraryIndex known_library_index(std::string_view list) {
    if (list.starts_with(kBom)) list.remove_prefix(kBom.size());
    KnownLibraryIndex idx;
    for_each_line(list, [&](std::string_view raw) {
        std::string_view label = text::trim(raw);
        if (is_comment(label)) return;
        if (auto exact = layer_word_key(label, false); !exact.empty()) idx.exact.insert(std::move(exact));
        auto core = layer_word_key(label, true);
        if (text::split_white(core).size() >= 2) idx.core.insert(std::move(core));
    });
    return idx;
}

// Parsed once, on the first call; the initialisation of a local static is thread-safe in C++.
const KnownLibraryIndex& known_library_index() {
    static const KnownLibraryIndex idx = known_library_index(data::known_libraries);
    return idx;
}

// True only when every word is a format word: "WAV 24 Bit" is technical, while "Door WAV" is not.
// A layer with no words is never technical. The file-name cutter drops everything after the last
// dot first, so "Dolby 5.1" is read as "dolby 5".
bool is_tech_dir_layer(std::string_view layer) {
    auto words = alnum_words(text::lower(filename_words(layer)));
    if (words.empty()) return false;
    return std::ranges::all_of(words, [](const std::string& w) { return one_of(kTechWords, w); });
}

// Built once; the tag vector is a separate static so the tables can keep referring to it for the
// rest of the run.
const DescTables& builtin_desc_tables() {
    static const std::vector<LibraryTagEntry> tags = library_tag_entries(data::library_tags_tsv);
    static const DescTables tables{known_library_index(), tags, is_known_phrase,
                                   [](std::string_view en) { return en_to_zh(en); }};
    return tables;
}

// Keeps the segments in order, dropping technical layers and layers whose exact or core key names
// a known library.
std::vector<std::string> info_dir_layers(const std::vector<std::string>& segments, const KnownLibraryIndex& libraries) {
    std::vector<std::string> kept;
    for (const auto& seg : segments) {
        if (is_tech_dir_layer(seg)) continue;
        if (auto exact = layer_word_key(seg, false); !exact.empty() && libraries.exact.contains(exact)) continue;
        if (auto core = layer_word_key(seg, true); !core.empty() && libraries.core.contains(core)) continue;
        kept.push_back(seg);
    }
    return kept;
}

std::vector<std::string> info_dir_layers(const std::vector<std::string>& segments) {
    return info_dir_layers(segments, known_library_index());
}

// The container words are always noisy; to these are added words found in the folders of at least
// half of all paths, unless they are known phrases. For 10 paths, a word in the folders of 5 of
// them gives 5 / 10 = 0.5 and is noisy. Paths without a folder count toward the total but add no
// words. The result comes out sorted.
std::vector<std::string> noisy_dir_words(const std::vector<std::string>& rel_paths, const DescTables& tables) {
    std::set<std::string> noisy(kGenericWords.begin(), kGenericWords.end());
    if (rel_paths.empty()) return {noisy.begin(), noisy.end()};

    // A volume holds many files per folder: each distinct folder is cut into words once, and
    // its words count once for every path in it (a word counts once per path).
    std::unordered_map<std::string_view, std::size_t> paths_per_dir;
    for (const auto& p : rel_paths) {
        std::size_t slash = std::string_view(p).rfind('/');
        if (slash != std::string_view::npos) ++paths_per_dir[std::string_view(p).substr(0, slash)];
    }
    std::unordered_map<std::string, std::size_t> counts;
    for (const auto& [dir, n] : paths_per_dir) {
        std::set<std::string> words;
        for (const auto& layer : info_dir_layers(dir_path_segments(dir), tables.libraries))
            for (auto& w : alnum_words(text::lower(layer))) words.insert(std::move(w));
        // The set makes a word count once per folder, however often it appears in that folder's
        // layers.
        for (const auto& w : words) counts[w] += n;
    }
    const double total = static_cast<double>(rel_paths.size());
    for (const auto& [word, n] : counts)
        if (static_cast<double>(n) / total >= 0.5 && !tables.is_known(word)) noisy.insert(word);
    return {noisy.begin(), noisy.end()};
}

std::vector<std::string> noisy_dir_words(const std::vector<std::string>& rel_paths) {
    return noisy_dir_words(rel_paths, builtin_desc_tables());
}

// For each layer: cut into words, strip a leading library-tag key, strip the longest run shared
// with the library's name, drop noisy words, then keep the known phrases. All phrases from all
// layers are joined in layer order.
std::optional<std::string> key_words_from_dirs(const std::vector<std::string>& layers,
                                               const std::vector<std::string>& noisy_words,
                                               const std::vector<std::string>& library_words,
                                               const DescTables& tables) {
    std::vector<std::string> phrases;
    for (const auto& layer : layers) {
        auto words = alnum_words(text::lower(split_camel(layer)));
        if (auto tag = library_tag_of(layer, tables.tags))
            words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(tag->key_word_count, words.size())));

        // The longest run of at least two words shared with the library's name; the earliest
        // of equally long runs.
        if (library_words.size() >= 2 && words.size() >= 2) {
            std::size_t best_len = 0, best_at = 0;
            for (std::size_t i = 0; i < words.size(); ++i)
                for (std::size_t j = 0; j < library_words.size(); ++j) {
                    std::size_t len = 0;
                    while (i + len < words.size() && j + len < library_words.size() &&
                           words[i + len] == library_words[j + len])
                        ++len;
                    // A run replaces the best only when strictly longer, so the earliest of equal
                    // runs stays. Words [big, city, ambience, night] against [city, ambience,
                    // pack] remove the run of 2 at 1, leaving [big, night].
                    if (len >= 2 && len > best_len) best_len = len, best_at = i;
                }
            if (best_len > 0)
                words.erase(words.begin() + static_cast<std::ptrdiff_t>(best_at),
                            words.begin() + static_cast<std::ptrdiff_t>(best_at + best_len));
        }

        std::erase_if(words, [&](const std::string& w) { return std::ranges::find(noisy_words, w) != noisy_words.end(); });
        for (auto& p : known_phrases(words, tables.is_known)) phrases.push_back(std::move(p));
    }
    // Nullopt when no layer kept a known phrase.
    if (phrases.empty()) return std::nullopt;
    return join(phrases);
}

std::optional<std::string> key_words_from_dirs(const std::vector<std::string>& layers,
                                               const std::vector<std::string>& noisy_words,
                                               const std::vector<std::string>& library_words) {
    return key_words_from_dirs(layers, noisy_words, library_words, builtin_desc_tables());
}

}  // namespace quarn_core::translate
