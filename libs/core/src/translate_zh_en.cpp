// Chinese to English from the two compiled-in tables: a query is cut into CJK runs and
// other word runs, and each CJK run is matched greedily, longest window first.
#include <array>

#include "quarn_core/cjk.hpp"
#include "quarn_core/translate.hpp"
#include "quarn_core/utf8.hpp"
#include "translate_text.hpp"

namespace quarn_core::translate {

namespace {
// Counted in characters, not bytes.
constexpr std::size_t kMaxWindow = 4;

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out.push_back(' ');
        out += p;
    }
    return out;
}
}  // namespace

const ZhEnTables& builtin_zh_en_tables() {
    static const ZhEnTables tables{zh_en_primary(), zh_en_secondary()};
    return tables;
}

std::optional<std::string> translate_cjk_run(std::string_view run) {
    return translate_cjk_run(run, builtin_zh_en_tables());
}

// Greedy longest match: at each character position, windows of up to four characters are tried
// from the longest down, looking in the primary table first and then the secondary one. The first
// hit is taken and the position jumps past it; if "电风扇" hit at 0 in a four-character run, the
// fourth character must then match on its own. A position where even a single character misses
// makes the whole run fail.
std::optional<std::string> translate_cjk_run(std::string_view run, const ZhEnTables& tables) {
    // Byte offset of every character boundary, so windows are plain substrings.
    std::vector<std::size_t> bounds;
    for (std::size_t pos = 0; pos < run.size();) {
        bounds.push_back(pos);
        utf8::next(run, pos);
    }
    if (bounds.empty()) return std::nullopt;
    // Closing boundary, so the window that ends the run has an end offset.
    bounds.push_back(run.size());
    const std::size_t chars = bounds.size() - 1;

    std::vector<std::string> pieces;
    for (std::size_t p = 0; p < chars;) {
        std::optional<std::string_view> hit;
        std::size_t n = std::min(kMaxWindow, chars - p);
        for (; n > 0; --n) {
            std::string_view window = run.substr(bounds[p], bounds[p + n] - bounds[p]);
            hit = tables.primary.find(window);
            // The secondary table is consulted only when the primary misses this exact window, yet
            // a longer window found there still beats a shorter primary match.
            if (!hit) hit = tables.secondary.find(window);
            if (hit) break;
        }
        if (!hit) return std::nullopt;
        pieces.emplace_back(*hit);
        p += n;
    }
    return join(pieces);
}

std::vector<std::string> zh_to_en_phrases(std::string_view text) {
    return zh_to_en_phrases(text, builtin_zh_en_tables());
}

// Text without CJK gives no phrases. Otherwise consecutive CJK characters form a run, and
// consecutive other letters and digits form a word kept as written; anything else ends both.
// Phrases come out in text order: "红色car门" gives the translation of "红色", then "car", then that of
// "门". A run that cannot be fully translated is dropped silently, while words are always kept.
std::vector<std::string> zh_to_en_phrases(std::string_view text, const ZhEnTables& tables) {
    std::vector<std::string> phrases;
    if (!cjk::contains_cjk(text)) return phrases;

    std::string run;   // CJK ideographs
    std::string word;  // other letters and digits, as written
    auto flush_word = [&] {
        if (word.empty()) return;
        phrases.push_back(std::move(word));
        word.clear();
    };
    auto flush_run = [&] {
        if (run.empty()) return;
        if (auto en = translate_cjk_run(run, tables)) phrases.push_back(std::move(*en));
        run.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = utf8::next(text, pos);
        // The CJK test comes first, so a CJK character that is also alphabetic joins the run, not
        // the word.
        if (cjk::is_cjk(c)) {
            flush_word();
            run.append(text.substr(start, pos - start));
        } else if (text::is_alnum(c)) {
            flush_run();
            word.append(text.substr(start, pos - start));
        } else {
            flush_word();
            flush_run();
        }
    }
    flush_word();
    flush_run();
    return phrases;
}

std::optional<std::string> zh_to_en_dict(std::string_view text) { return zh_to_en_dict(text, builtin_zh_en_tables()); }

std::optional<std::string> zh_to_en_dict(std::string_view text, const ZhEnTables& tables) {
    auto phrases = zh_to_en_phrases(text, tables);
    // nullopt when no phrase survives: no CJK at all, or only untranslatable runs and no other
    // words.
    if (phrases.empty()) return std::nullopt;
    return join(phrases);
}

bool query_has_search_synonym(std::string_view query) {
    // Kinds of fan; the plain word for fan (风扇) is deliberately not one of them.
    static constexpr std::array<std::string_view, 8> kFanWords{"电风扇", "电扇",   "台扇",   "吊扇",
                                                               "落地扇", "排气扇", "排风扇", "换气扇"};
    // A plain substring search over the fixed list, in list order.
    for (auto w : kFanWords)
        if (query.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace quarn_core::translate
