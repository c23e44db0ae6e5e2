// Lookup by a string view in a map with a transparent comparator.
#pragma once

#include <string_view>

namespace quarn_core {

// The value stored under `key`, or null.
template <typename Map>
auto find_ptr(const Map& m, std::string_view key) -> const typename Map::mapped_type* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace quarn_core
