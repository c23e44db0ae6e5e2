// Key-mode and full-mode descriptions from a file name and its folders.
#include <unordered_set>

#include "quarn_core/desc_words.hpp"
#include "quarn_core/translate.hpp"
#include "translate_text.hpp"

namespace quarn_core::translate {

// Splits a folder path at every '/' and trims each piece, dropping pieces left empty, so "Foley/
// Doors //Wood" gives ["Foley", "Doors", "Wood"] and an empty path gives no segments.
std::vector<std::string> dir_path_segments(std::string_view dir_path) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t slash = dir_path.find('/');
        if (auto piece = text::trim(dir_path.substr(0, slash)); !piece.empty()) out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        // Skipping past the slash lets the next pass take the following piece; the last piece is
        // taken before the npos break.
        dir_path.remove_prefix(slash + 1);
    }
    return out;
}

// Only the folder part before the last slash is split, so "A/B/c.wav" gives ["A", "B"] and a bare
// file name with no slash gives none.
std::vector<std::string> rel_path_segments(std::string_view rel_path) {
    std::size_t slash = rel_path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return dir_path_segments(rel_path.substr(0, slash));
}

// Key-mode description: known phrases from the file name, topped up from the filtered folder
// layers when the name yields fewer than two words, then a library tag appended to both languages.
// Returns nullopt when there are neither words nor a tag, or when the merged English is blank.
std::optional<DescPair> key_desc_from_name_and_dirs(std::string_view file_name, const std::vector<std::string>& segments,
                                                    const ExtractCtx& ctx, const DescTables& tables) {
    // Technical layers and layers that name a known library are dropped here, before any folder
    // words are read.
    const auto layers = info_dir_layers(segments, tables.libraries);
    std::vector<std::string> parts;
    auto name_words = key_words_from_name(file_name, tables.is_known);
    if (name_words) parts.push_back(*name_words);
    // A name giving "door" alone also pulls in folder words; a name giving "door slam" leaves the
    // folders unread.
    if (!name_words || text::split_white(*name_words).size() < 2)
        if (auto dirs = key_words_from_dirs(layers, ctx.noisy_words, ctx.library_words, tables))
            parts.push_back(std::move(*dirs));

    // The deepest tagged folder wins over the library name; raw segments are searched, since
    // a tagged folder may also be a technical layer.
    auto tag = library_tag_of(ctx.library_name, tables.tags);
    for (const auto& seg : segments)
        if (auto t = library_tag_of(seg, tables.tags)) tag = std::move(t);
    if (parts.empty() && !tag) return std::nullopt;

    std::string en;
    // The views point into parts, which outlives the loop; a repeated word keeps only its first
    // place, so "door slam" plus "wood door" merges to "door slam wood".
    std::unordered_set<std::string_view> seen;
    for (const auto& part : parts)
        for (auto word : text::split_white(part)) {
            if (!seen.insert(word).second) continue;
            if (!en.empty()) en.push_back(' ');
            en.append(word);
        }
    // Only the merged words are translated; the tag brings its own Chinese, so it is never sent to
    // the translator.
    auto zh = tables.to_zh(en);
    if (tag) {
        en = en.empty() ? tag->en : en + " " + tag->en;
        std::string t = zh.value_or("");
        // A missing or blank translation leaves the tag's Chinese alone, so whenever a tag is
        // found the result has Chinese text.
        zh = text::is_blank(t) ? tag->zh : t + " " + tag->zh;
    }
    if (zh) zh = dedup_zh_words(*zh);
    // Parts can be empty while a tag exists, so a tag with blank English would otherwise yield a
    // blank description.
    if (text::is_blank(en)) return std::nullopt;
    return DescPair{std::move(en), std::move(zh)};
}

std::optional<DescPair> key_desc_from_name_and_dirs(std::string_view file_name, const std::vector<std::string>& segments,
                                                    const ExtractCtx& ctx) {
    return key_desc_from_name_and_dirs(file_name, segments, ctx, builtin_desc_tables());
}

// Name-only key mode; the English is set whenever known words are found, while the Chinese may
// still be nullopt if the translator has none.
std::optional<DescPair> key_desc_from_name(std::string_view file_name, const DescTables& tables) {
    auto w = key_words_from_name(file_name, tables.is_known);
    if (!w) return std::nullopt;
    auto zh = tables.to_zh(*w);
    return DescPair{std::move(*w), std::move(zh)};
}

std::optional<DescPair> key_desc_from_name(std::string_view file_name) {
    return key_desc_from_name(file_name, builtin_desc_tables());
}

// Runs each folder name through the file-name word cutter and joins the non-blank results with
// single spaces; nullopt when no folder gives any words.
std::optional<std::string> dir_words(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& seg : segments) {
        std::string w = filename_words(seg);
        if (text::is_blank(w)) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Full mode keeps every word of the name and then every word of the folders, outermost first, with
// no filtering or de-duplication, and translates the whole string at once.
std::optional<DescPair> full_desc_from_name_and_dirs(std::string_view file_name, const std::vector<std::string>& segments,
                                                     const DescTables& tables) {
    std::string en = filename_words(file_name);
    // A blank name is cleared so that the folder words are not joined onto white space.
    if (text::is_blank(en)) en.clear();
    if (auto dirs = dir_words(segments)) en = en.empty() ? *dirs : en + " " + *dirs;
    if (en.empty()) return std::nullopt;
    auto zh = tables.to_zh(en);
    return DescPair{std::move(en), std::move(zh)};
}

std::optional<DescPair> full_desc_from_name_and_dirs(std::string_view file_name,
                                                     const std::vector<std::string>& segments) {
    return full_desc_from_name_and_dirs(file_name, segments, builtin_desc_tables());
}

// Replaces each whole-token run matching find, case-insensitively, left to right and without
// overlap; the output is rejoined with single spaces. Text "Big Door slam", find "door slam",
// replacement "hit" gives "Big hit". An empty find returns the text untouched, and a blank
// replacement deletes the matches.
std::string replace_words(std::string_view text, std::string_view find, std::string_view replacement) {
    std::vector<std::string> needle;
    for (auto w : text::split_white(find)) needle.push_back(text::lower(w));
    if (needle.empty()) return std::string(text);
    const auto tokens = text::split_white(text);
    const std::string_view rep = text::trim(replacement);
    std::string out;
    auto emit = [&](std::string_view piece) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    };
    for (std::size_t i = 0; i < tokens.size();) {
        // A run starting too close to the end cannot fit the whole needle, so it is not compared.
        bool match = i + needle.size() <= tokens.size();
        for (std::size_t k = 0; match && k < needle.size(); ++k) match = text::lower(tokens[i + k]) == needle[k];
        if (match) {
            if (!rep.empty()) emit(rep);
            i += needle.size();
        } else {
            emit(tokens[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace quarn_core::translate
