// English to Chinese from the compiled-in dictionary: library tags are peeled off first,
// the rest is translated segment by segment, phrase by phrase, and repeats are dropped.
#include <algorithm>
#include <unordered_set>

#include <unicode/uchar.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/filename_words.hpp"
#include "quarn_core/translate.hpp"
#include "quarn_core/utf8.hpp"
#include "translate_text.hpp"

namespace quarn_core::translate {

namespace {

constexpr std::string_view kFullWidthComma = "，";
constexpr std::size_t kMaxPhraseWords = 3;

bool is_article(std::string_view w) { return w == "a" || w == "an" || w == "the"; }

struct Segment {
    std::vector<std::string> words;
    std::string_view separator;
};

std::vector<Segment> cut_segments(std::string_view text) {
    std::vector<Segment> segments;
    std::size_t stretch = 0;
    auto close = [&](std::size_t end, std::string_view separator) {
        auto words = alnum_words(text.substr(stretch, end - stretch));
        if (!words.empty()) segments.push_back({std::move(words), separator});
    };
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t at = pos;
        char32_t c = utf8::next(text, pos);
        std::string_view separator;
        if (c == ',' || c == ';' || c == '|' || c == '\n' || c == '\r')
            separator = kFullWidthComma;
        else if (c == '/')
            separator = "/";
        else
            continue;
        close(at, separator);
        stretch = pos;
    }
    close(text.size(), {});
    return segments;
}

std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t n) {
    std::string key = words[from];
    for (std::size_t j = from + 1; j < from + n; ++j) {
        key.push_back(' ');
        key += words[j];
    }
    return key;
}

std::string translate_segment(const Segment& seg, const EnZhTables& tables, std::span<const SenseOverride> overrides) {
    const auto& words = seg.words;
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < words.size();) {
        if (i + 2 < words.size()) {
            if (const char* suffix = text::age_suffix(words[i], words[i + 1], words[i + 2])) {
                tokens.push_back(words[i] + suffix);
                i += 3;
                continue;
            }
        }
        std::optional<std::string_view> phrase;
        std::size_t n = std::min(kMaxPhraseWords, words.size() - i);
        for (; n > 0; --n) {
            std::string key = join(words, i, n);
            auto ov = std::ranges::find(overrides, std::string_view(key), &SenseOverride::target);
            phrase = ov != overrides.end() ? std::optional(ov->zh) : dict_lookup(tables.map, key);
            if (phrase) break;
        }
        if (phrase) {
            tokens.emplace_back(*phrase);
            i += n;
            continue;
        }
        if (is_article(words[i])) {
            ++i;
            continue;
        }
        std::optional<std::string_view> base;
        for (const auto& candidate : inflection_candidates(words[i]))
            if ((base = dict_lookup(tables.map, candidate))) break;
        tokens.push_back(base ? std::string(*base) : words[i]);
        ++i;
    }
    std::string out;
    for (const auto& t : tokens) {
        if (&t != &tokens.front()) out.push_back(' ');
        out += t;
    }
    return out;
}

}  // namespace

std::optional<std::string_view> dict_lookup(std::string_view key) { return dict_lookup(en_zh_map(), key); }

std::optional<std::string_view> dict_lookup(const EnZhMap& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::vector<TagEntry> tag_entries(std::span<const LibraryTagRow> rows) {
    std::vector<TagEntry> entries;
    for (const auto& row : rows) {
        if (row.en.empty() || row.zh.empty()) continue;
        TagEntry entry{{}, row.zh};
        for (auto& span : word_spans(row.en)) entry.words.push_back(std::move(span.word));
        if (entry.words.size() >= 2) entries.push_back(std::move(entry));
    }
    std::ranges::stable_sort(entries, std::greater<>{}, [](const TagEntry& e) { return e.words.size(); });
    return entries;
}

const EnZhTables& builtin_en_zh_tables() {
    static const std::vector<TagEntry> tags = tag_entries(library_tag_rows());
    static const EnZhTables tables{en_zh_map(), sense_table(), tags};
    return tables;
}

std::optional<std::string> en_to_zh_dict(std::string_view text) { return en_to_zh_dict(text, builtin_en_zh_tables()); }

std::optional<std::string> en_to_zh_dict(std::string_view text, const EnZhTables& tables) {
    if (text::is_blank(text)) return std::nullopt;
    auto [rest, tags] = peel_library_tags(text, tables.tags);
    std::string joined;
    if (!text::is_blank(rest)) {
        std::string core = en_to_zh_core(rest, tables);
        if (!text::is_blank(core)) joined = std::move(core);
    }
    bool any = !joined.empty();
    for (auto tag : tags) {
        if (any) joined.push_back(' ');
        joined.append(tag);
        any = true;
    }
    if (!any) return std::nullopt;
    return dedup_zh_words(joined);
}

PeeledTags peel_library_tags(std::string_view text) { return peel_library_tags(text, builtin_en_zh_tables().tags); }

PeeledTags peel_library_tags(std::string_view text, std::span<const TagEntry> tags) {
    auto spans = word_spans(text);
    if (spans.empty()) return {std::string(text), {}};

    struct Match {
        std::size_t first, count;
        std::string_view zh;
    };
    std::vector<Match> matches;
    std::vector<bool> used(spans.size(), false);
    for (const auto& tag : tags) {
        const std::size_t k = tag.words.size();
        for (std::size_t p = 0; p + k <= spans.size();) {
            bool hit = true;
            for (std::size_t j = 0; j < k && hit; ++j) hit = !used[p + j] && spans[p + j].word == tag.words[j];
            if (!hit) {
                ++p;
                continue;
            }
            matches.push_back({p, k, tag.zh});
            std::fill_n(used.begin() + static_cast<std::ptrdiff_t>(p), k, true);
            p += k;
        }
    }
    if (matches.empty()) return {std::string(text), {}};

    std::ranges::sort(matches, {}, &Match::first);
    PeeledTags out;
    std::size_t pos = 0;
    for (const auto& m : matches) {
        out.rest.append(text.substr(pos, spans[m.first].start - pos));
        out.rest.push_back(' ');
        pos = spans[m.first + m.count - 1].end;
        out.tags.push_back(m.zh);
    }
    out.rest.append(text.substr(pos));
    return out;
}

std::string en_to_zh_core(std::string_view text) { return en_to_zh_core(text, builtin_en_zh_tables()); }

std::string en_to_zh_core(std::string_view text, const EnZhTables& tables) {
    const std::string lowered = text::lower(split_camel(text));
    const auto segments = cut_segments(lowered);

    std::vector<std::string> all_words;
    for (const auto& seg : segments) all_words.insert(all_words.end(), seg.words.begin(), seg.words.end());
    const auto overrides = sense_overrides(all_words, tables.senses);

    std::string out;
    for (const auto& seg : segments) {
        std::string piece = translate_segment(seg, tables, overrides);
        if (text::is_blank(piece)) continue;
        out += piece;
        out.append(seg.separator);
    }
    for (;;) {
        if (out.ends_with(' ') || out.ends_with('\t') || out.ends_with('/'))
            out.pop_back();
        else if (out.ends_with(kFullWidthComma))
            out.resize(out.size() - kFullWidthComma.size());
        else
            break;
    }
    return out;
}

std::vector<SenseOverride> sense_overrides(std::span<const std::string> words) {
    return sense_overrides(words, builtin_en_zh_tables().senses);
}

std::vector<SenseOverride> sense_overrides(std::span<const std::string> words, std::span<const SenseRow> senses) {
    std::vector<SenseOverride> out;
    for (const auto& row : senses) {
        if (std::ranges::find(words, row.trigger) == words.end()) continue;
        if (std::ranges::find(out, row.target, &SenseOverride::target) != out.end()) continue;
        out.push_back({row.target, row.zh});
    }
    return out;
}

std::vector<std::string> inflection_candidates(std::string_view word) {
    std::vector<std::string> out;
    // The stem when `word` ends with `ending` and the stem has at least `min_stem` bytes.
    auto stem_of = [&](std::string_view ending, std::size_t min_stem) -> std::optional<std::string> {
        if (!word.ends_with(ending) || word.size() - ending.size() < min_stem) return std::nullopt;
        return std::string(word.substr(0, word.size() - ending.size()));
    };
    auto verb_forms = [&](const std::string& stem) {
        out.push_back(stem);
        out.push_back(stem + "e");
        std::size_t n = stem.size();
        char last = stem[n - 1];
        bool ascii_letter = (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z');
        if (ascii_letter && last == stem[n - 2]) out.push_back(stem.substr(0, n - 1));
    };
    if (auto s = stem_of("ies", 2)) out.push_back(*s + "y");
    if (auto s = stem_of("es", 2)) out.push_back(*s);
    if (auto s = stem_of("s", 2)) out.push_back(*s);
    if (auto s = stem_of("ing", 2)) verb_forms(*s);
    if (auto s = stem_of("ed", 2)) verb_forms(*s);
    if (auto s = stem_of("ly", 4)) out.push_back(*s);
    std::erase(out, word);
    return out;
}

std::vector<WordSpan> word_spans(std::string_view text) {
    std::vector<WordSpan> spans;
    std::size_t start = std::string_view::npos;
    auto close = [&](std::size_t end) {
        if (start == std::string_view::npos) return;
        spans.push_back({text::lower(text.substr(start, end - start)), start, end});
        start = std::string_view::npos;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t at = pos;
        if (text::is_alnum(utf8::next(text, pos))) {
            if (start == std::string_view::npos) start = at;
        } else {
            close(at);
        }
    }
    close(text.size());
    return spans;
}

std::string dedup_zh_words(std::string_view text) {
    auto is_separator = [](char32_t c) { return c == '/' || text::is_white(c); };
    std::string out;
    // Runs alternate, so the separators before a word are always exactly one run.
    std::string_view pending;
    std::unordered_set<std::string_view> seen;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        std::size_t probe = pos;
        const bool separator = is_separator(utf8::next(text, probe));
        while (pos < text.size()) {
            std::size_t next = pos;
            if (is_separator(utf8::next(text, next)) != separator) break;
            pos = next;
        }
        std::string_view run = text.substr(start, pos - start);
        if (separator) {
            pending = run;
            continue;
        }
        const bool chinese = cjk::contains_cjk(run);
        if (!chinese || seen.insert(run).second) {
            out.append(pending);
            out.append(run);
        }
        pending = {};
    }
    return out;
}

}  // namespace quarn_core::translate
