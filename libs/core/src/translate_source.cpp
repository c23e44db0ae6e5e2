// Which English text an asset offers for translation, whether it is real English, how a
// translation is compared with its source, and the test that rejects a model's echo of its
// own instructions.
#include <algorithm>
#include <array>

#include "quarn_core/filename_words.hpp"
#include "quarn_core/translate.hpp"
#include "quarn_core/utf8.hpp"
#include "translate_text.hpp"

namespace quarn_core::translate {

namespace {

// Lower-case words that is_real_word refuses to count as English, however long; they are matched
// by exact comparison only.
constexpr std::array<std::string_view, 37> kNonSourceWords{
    "esm",  "ssfx", "sfx",  "prel",  "com",  "tral", "comp",  "avosound", "soundmorph", "sfz",
    "vol",  "mono", "stereo", "wav", "aif",  "aiff", "ogg",   "flac",     "khz",        "bit",
    "sec",  "the",  "and",  "for",   "with", "from", "off",   "down",     "into",       "out",
    "all",  "media", "this", "that", "copyright", "rights", "reserved"};

// A piece counts only with three or more bytes, every one an ASCII lower-case letter, and no entry
// in the list: "door" passes, while "the", "wav2" and "Door" fail, so callers lower-case first.
bool is_real_word(std::string_view piece) {
    if (piece.size() < 3) return false;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    return !is_non_source_word(piece);
}

// Fragments of Chinese prompt instructions; any one of them in an output marks it as an echo,
// whatever the target.
constexpr std::array<std::string_view, 9> kEchoFragments{"严格逐词",   "逐短语",       "不要编号",
                                                         "额外说明",   "待翻译",       "输出为简短",
                                                         "绝对不要添加", "要求：", "要求:"};

// Decodes s one code point at a time and reports whether any falls in the closed range [lo, hi].
bool has_char_in(std::string_view s, char32_t lo, char32_t hi) {
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = utf8::next(s, pos);
        if (c >= lo && c <= hi) return true;
    }
    return false;
}

}  // namespace

std::string_view trim_white(std::string_view text) { return text::trim(text); }

// True only when a translation exists and differs from the source after both pass through
// comparison_form, so "Door Slam" against "door  slam" counts as no translation.
bool is_real_translation(const std::optional<std::string>& translation, std::string_view source) {
    return translation && comparison_form(*translation) != comparison_form(source);
}

// Without the model engine each source goes through the dictionary alone. With it, sources go out
// in chunks of MODEL_BATCH: if that were 8, 20 sources would be sent as chunks starting at 0, 8
// and 16, of sizes 8, 8 and 4.
std::vector<std::optional<std::string>> translate_sources(std::span<const std::string> sources, bool model_engine,
                                                          std::string_view target) {
    std::vector<std::optional<std::string>> out(sources.size());
    if (!model_engine) {
        for (std::size_t i = 0; i < sources.size(); ++i) out[i] = en_to_zh_dict(sources[i]);
        return out;
    }
    Translator& translator = default_translator();
    for (std::size_t start = 0; start < sources.size(); start += MODEL_BATCH) {
        const std::size_t n = std::min(MODEL_BATCH, sources.size() - start);
        auto answers = translator.en_to_target_batch(sources.subspan(start, n), target);
        // An answer list shorter than its chunk leaves the remaining slots nullopt; surplus
        // answers are dropped.
        for (std::size_t j = 0; j < std::min(n, answers.size()); ++j) out[start + j] = std::move(answers[j]);
    }
    return out;
}

bool is_non_source_word(std::string_view word) {
    return std::find(kNonSourceWords.begin(), kNonSourceWords.end(), word) != kNonSourceWords.end();
}

// Collapses each white-space run to one space, drops white space at the ends, then lower-cases
// with full Unicode rules.
std::string comparison_form(std::string_view text) {
    std::string joined;
    for (std::string_view piece : text::split_white(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(piece);
    }
    return text::lower(joined);
}

// A description that is non-blank after trimming wins and is returned trimmed; otherwise the words
// taken from the file name, or nullopt when those are empty too.
std::optional<std::string> translation_source(const std::optional<std::string>& description,
                                              std::string_view file_name) {
    if (description) {
        std::string_view trimmed = text::trim(*description);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string words = filename_words(file_name);
    if (words.empty()) return std::nullopt;
    return words;
}

// Splits camel case, lower-cases, then cuts at every non-alphanumeric character and returns true
// as soon as one piece is a real word; for "Wood door creak" the first piece, "wood", already
// qualifies.
bool has_real_english_source(const std::optional<std::string>& description, std::string_view file_name) {
    auto source = translation_source(description, file_name);
    if (!source) return false;
    const std::string lowered = text::lower(split_camel(*source));
    std::string_view s = lowered;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        // at keeps the start of the separator, so the piece ends before it, while pos has moved
        // past it to where the next piece begins.
        if (!text::is_alnum(utf8::next(s, pos))) {
            if (is_real_word(s.substr(start, at - start))) return true;
            start = pos;
        }
    }
    // The last piece has no separator after it and is tested here.
    return is_real_word(s.substr(start));
}

// Empty output, or any instruction fragment, is an echo. English targets need nothing more.
// Korean, Japanese, Russian and Thai targets need at least one character from their script's
// range; Japanese checks hiragana and katakana only. Every other target, Chinese included, needs a
// CJK Unified Ideograph.
bool looks_like_prompt_echo(std::string_view output, std::string_view target) {
    std::string_view s = text::trim(output);
    if (s.empty()) return true;
    for (std::string_view fragment : kEchoFragments)
        if (s.find(fragment) != std::string_view::npos) return true;
    if (target == "en" || target == "en-US") return false;
    if (target == "ko" || target == "ko-KR") return !has_char_in(s, 0xAC00, 0xD7A3) && !has_char_in(s, 0x1100, 0x11FF);
    if (target == "ja" || target == "ja-JP") return !has_char_in(s, 0x3040, 0x30FF);
    if (target == "ru" || target == "ru-RU") return !has_char_in(s, 0x0400, 0x04FF);
    if (target == "th" || target == "th-TH") return !has_char_in(s, 0x0E00, 0x0E7F);
    return !has_char_in(s, 0x4E00, 0x9FFF);
}

}  // namespace quarn_core::translate
