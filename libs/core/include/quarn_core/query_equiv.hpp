// Built-in groups of Chinese search words and the English words that mean the same, so a
// Chinese query also finds files described only in English.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_core::translate {

struct QueryEquivGroup {
    std::vector<std::string_view> keys;    // Chinese
    std::vector<std::string_view> values;  // English, in the order they are searched
};

// The 35 groups, in table order.
std::span<const QueryEquivGroup> query_equiv_groups();

// The English values of the first group with a key equal to the query's CJK characters
// (everything else dropped); nothing when the query has none or no key matches.
std::optional<std::span<const std::string_view>> query_equiv_group(std::string_view query);

}  // namespace quarn_core::translate
