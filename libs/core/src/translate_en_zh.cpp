// English to Chinese from the compiled-in dictionary: library tags are peeled off first,
// the rest is translated segment by segment, phrase by phrase, and repeats are dropped.
#include "quarn_core/translate.hpp"
#include "translate_text.hpp"

namespace quarn_core::translate {

std::optional<std::string_view> dict_lookup(std::string_view key) { return dict_lookup(en_zh_map(), key); }

std::optional<std::string_view> dict_lookup(const EnZhMap& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace quarn_core::translate
