// The translator interface's default behaviours, the process-wide default translator and
// the free functions that translate through it.
#include "quarn_core/translate.hpp"

#include <atomic>

#include "translate_text.hpp"

namespace quarn_core::translate {

// Calls en_to_zh once per text, in order, so entry i always belongs to texts[i] and an empty span
// gives an empty vector.
std::vector<std::optional<std::string>> Translator::en_to_zh_batch(std::span<const std::string> texts) {
    std::vector<std::optional<std::string>> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(en_to_zh(t));
    return out;
}

// The target language is ignored: by default every target gets the Chinese translation.
std::optional<std::string> Translator::en_to_target(std::string_view text, std::string_view /*target*/) {
    return en_to_zh(text);
}

// Goes through en_to_target, not en_to_zh, once per text in order; the result has exactly one
// entry per input.
std::vector<std::optional<std::string>> Translator::en_to_target_batch(std::span<const std::string> texts,
                                                                       std::string_view target) {
    std::vector<std::optional<std::string>> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(en_to_target(t, target));
    return out;
}

std::optional<std::string> DictTranslator::en_to_zh(std::string_view text) { return en_to_zh_dict(text); }

std::optional<std::string> DictTranslator::zh_to_en(std::string_view text) { return zh_to_en_dict(text); }

namespace {
// Filled at most once and never emptied: the installed translator lives until exit, so
// readers may keep the reference without a lock.
std::atomic<Translator*> override_translator{nullptr};
}  // namespace

// Until a translator is installed, every caller shares one function-local DictTranslator. The
// acquire load pairs with the installing exchange, so a reader that sees the pointer also sees the
// translator fully built.
Translator& default_translator() {
    if (Translator* t = override_translator.load(std::memory_order_acquire)) return *t;
    static DictTranslator dict;
    return dict;
}

// A null argument is ignored. Only the first call that wins the exchange installs its translator
// and gives up ownership through release(); a later call loses the exchange, and its translator is
// destroyed with the unique_ptr.
void set_default_translator(std::unique_ptr<Translator> translator) {
    if (!translator) return;
    Translator* expected = nullptr;
    if (override_translator.compare_exchange_strong(expected, translator.get(), std::memory_order_acq_rel))
        translator.release();
    // Otherwise the surplus translator is released here, on return.
}

// A missing translation stays nullopt; a present one is passed through normalize_age_phrases.
std::optional<std::string> en_to_zh(std::string_view text) {
    auto zh = default_translator().en_to_zh(text);
    if (!zh) return std::nullopt;
    return normalize_age_phrases(*zh);
}

std::optional<std::string> en_to_target(std::string_view text, std::string_view target) {
    auto out = default_translator().en_to_target(text, target);
    if (!out) return std::nullopt;
    return normalize_age_phrases(*out);
}

// Unlike the two English-source functions, the English result is returned without age-phrase
// rewriting.
std::optional<std::string> zh_to_en(std::string_view text) { return default_translator().zh_to_en(text); }

// Re-joins the text with single spaces, which also trims it and collapses white-space runs, and
// rewrites each "<digits> <unit> old" triple. For "a 3 months old cat" the tokens are a, 3,
// months, old, cat; at i = 1 age_suffix gives "个月大", so "3" is emitted and the suffix appended
// with no space, giving "a 3个月大 cat".
std::string normalize_age_phrases(std::string_view text) {
    auto tokens = text::split_white(text);
    std::string out;
    auto emit = [&](std::string_view piece) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    };
    for (std::size_t i = 0; i < tokens.size();) {
        // A triple can only start where at least three tokens remain.
        if (i + 2 < tokens.size()) {
            if (const char* suffix = text::age_suffix(tokens[i], tokens[i + 1], tokens[i + 2])) {
                emit(tokens[i]);
                out.append(suffix);
                i += 3;
                continue;
            }
        }
        emit(tokens[i]);
        ++i;
    }
    return out;
}

}  // namespace quarn_core::translate
