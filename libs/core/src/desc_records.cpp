#include "quarn_core/desc_records.hpp"

namespace quarn_core {

namespace {

nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<KeyedText> to_keyed_items(std::vector<TextItem> items) {
    std::vector<KeyedText> out;
    out.reserve(items.size());
    for (auto& [volume, rel, text] : items)
        out.emplace_back(StableId{std::move(volume), std::move(rel)}, std::move(text));
    return out;
}

void to_json(nlohmann::ordered_json& j, const BatchEditItem& item) {
    j = nlohmann::ordered_json::object();
    j["volume_uuid"] = item.volume_uuid;
    j["rel_path"] = item.rel_path;
    j["description"] = opt_text(item.description);
    j["description_zh"] = opt_text(item.description_zh);
}

}  // namespace quarn_core
