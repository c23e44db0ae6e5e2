// Records of the catalogue's UCS operations: the category counts, the rows read for
// classification and the writes of new values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/model.hpp"

namespace quarn_core {

// One CatID below a main category in the counts.
struct UcsSubRow {
    std::string key;
    std::optional<std::string> cn;
    std::uint64_t count = 0;
    bool operator==(const UcsSubRow&) const = default;
};

// One main category in the counts; `count` includes its subs and its main-only values.
struct UcsRow {
    std::string key;
    std::optional<std::string> cn;
    std::uint64_t count = 0;
    std::vector<UcsSubRow> subs;  // largest first, then by key bytes
    bool operator==(const UcsRow&) const = default;
};

struct UcsIndexPayload {
    std::vector<UcsRow> rows;  // largest first, then by key bytes
    std::uint64_t unclassified = 0;
    bool operator==(const UcsIndexPayload&) const = default;
};

// One catalogue row read for classification.
struct UcsTarget {
    std::int64_t rowid = 0;
    std::string volume_uuid;
    std::string rel_path;
    std::string file_name;
    std::optional<std::string> cat_id;
    std::optional<std::string> category;
    std::optional<std::string> description;
    std::optional<std::string> meta_keywords;
    bool operator==(const UcsTarget&) const = default;
};

// A new stored value for one asset; none clears it (written as '').
using UcsWrite = std::pair<StableId, std::optional<std::string>>;

void to_json(nlohmann::ordered_json& j, const UcsSubRow& r);
void to_json(nlohmann::ordered_json& j, const UcsRow& r);
void to_json(nlohmann::ordered_json& j, const UcsIndexPayload& p);

}  // namespace quarn_core
