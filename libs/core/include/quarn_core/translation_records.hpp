// The records the catalogue's translation operations answer.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace quarn_core {

// Translation coverage of a scope of the catalogue.
struct TranslationStats {
    std::uint64_t total = 0;
    std::uint64_t translated = 0;
    std::uint64_t untranslated = 0;
    std::uint64_t locked = 0;
    std::uint64_t untranslatable = 0;
    std::uint64_t translated_real = 0;

    bool operator==(const TranslationStats&) const = default;
};
// Keys total, translated, untranslated, locked, untranslatable, translatedReal.
void to_json(nlohmann::ordered_json& j, const TranslationStats& s);

// What one page of batch translation did.
struct TranslateBatchReport {
    std::uint64_t scanned = 0;
    std::uint64_t translated = 0;
    // Locked rows of the whole scope that the mode would otherwise select.
    std::uint64_t skipped_locked = 0;
    std::uint64_t no_source = 0;
    std::uint64_t no_dict = 0;
    std::int64_t last_rowid = 0;
    bool done = false;

    bool operator==(const TranslateBatchReport&) const = default;
};
// snake_case keys in field order.
void to_json(nlohmann::ordered_json& j, const TranslateBatchReport& r);

}  // namespace quarn_core
