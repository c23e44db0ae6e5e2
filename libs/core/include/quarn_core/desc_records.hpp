// Records of the description and rename batches: the items the front end sends, the items
// the writers answer, and the reports the commands return (snake_case keys, fixed order).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_core/model.hpp"

namespace quarn_core {

// An asset key and one text: a description to write, or a new file name.
using KeyedText = std::pair<StableId, std::string>;
// The front end's form of a KeyedText: [volume id, relative path, text].
using TextItem = std::tuple<std::string, std::string, std::string>;

// Keys built from the first two strings, the third as the text; nothing trimmed or checked,
// order and duplicates kept.
std::vector<KeyedText> to_keyed_items(std::vector<TextItem> items);

// What one transaction of both description writers wrote: each language's items in input
// order, with their trimmed texts.
struct DescWrites {
    std::vector<KeyedText> en;
    std::vector<KeyedText> zh;
};

// One written description change; an absent text was not part of the change.
struct BatchEditItem {
    std::string volume_uuid;
    std::string rel_path;
    std::optional<std::string> description;
    std::optional<std::string> description_zh;

    bool operator==(const BatchEditItem&) const = default;
};
void to_json(nlohmann::ordered_json& j, const BatchEditItem& item);

}  // namespace quarn_core
