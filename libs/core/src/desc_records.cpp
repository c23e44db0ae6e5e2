/*
 * JSON writers for the records of the description batch jobs and reports. Each writer builds an
 * ordered_json, so keys come out in the order written; missing optional texts become null through
 * opt_text. Report writers embed their item or sample lists through the item writers. Two
 * conversions take place before output: text items gain a stable id, and rename reports have their
 * ids turned into key strings.
 */
#include "quarn_core/desc_records.hpp"

#include "json_text.hpp"

namespace quarn_core {

// Takes the items by value and moves each volume and relative path into a StableId beside its
// text.
std::vector<KeyedText> to_keyed_items(std::vector<TextItem> items) {
    std::vector<KeyedText> out;
    out.reserve(items.size());
    for (auto& [volume, rel, text] : items)
        out.emplace_back(StableId{std::move(volume), std::move(rel)}, std::move(text));
    return out;
}

// Both description fields may be null in an edit item, while an extract item always carries its
// English description.
void to_json(nlohmann::ordered_json& j, const BatchEditItem& item) {
    j = nlohmann::ordered_json::object();
    j["volume_uuid"] = item.volume_uuid;
    j["rel_path"] = item.rel_path;
    j["description"] = opt_text(item.description);
    j["description_zh"] = opt_text(item.description_zh);
}

void to_json(nlohmann::ordered_json& j, const BatchExtractItem& item) {
    j = nlohmann::ordered_json::object();
    j["volume_uuid"] = item.volume_uuid;
    j["rel_path"] = item.rel_path;
    j["description"] = item.description;
    j["description_zh"] = opt_text(item.description_zh);
}

void to_json(nlohmann::ordered_json& j, const BatchEditReport& r) {
    // The items key is filled by the item writer above.
    j = nlohmann::ordered_json{{"scanned", r.scanned}, {"changed", r.changed}, {"emptied", r.emptied}, {"items", r.items}};
}

void to_json(nlohmann::ordered_json& j, const RestoreDescReport& r) {
    j = nlohmann::ordered_json{{"scanned", r.scanned},
                               {"restored", r.restored},
                               {"no_meta", r.no_meta},
                               {"unreadable", r.unreadable},
                               {"items", r.items}};
}

void to_json(nlohmann::ordered_json& j, const BatchExtractReport& r) {
    j = nlohmann::ordered_json{{"scanned", r.scanned},
                               {"wrote_en", r.wrote_en},
                               {"wrote_zh", r.wrote_zh},
                               {"skipped_has_desc", r.skipped_has_desc},
                               {"skipped_no_words", r.skipped_no_words},
                               {"items", r.items}};
}

void to_json(nlohmann::ordered_json& j, const DescTailSample& s) {
    j = nlohmann::ordered_json{{"file_name", s.file_name}, {"before", s.before}, {"after", s.after}};
}

void to_json(nlohmann::ordered_json& j, const DescTailReport& r) {
    j = nlohmann::ordered_json{{"scanned", r.scanned},       {"affected", r.affected}, {"changed_en", r.changed_en},
                               {"changed_zh", r.changed_zh}, {"emptied", r.emptied},   {"samples", r.samples}};
}

void to_json(nlohmann::ordered_json& j, const CleanVendorReport& r) {
    // The key is written as "dryRun", unlike the snake_case keys of the other reports.
    j = nlohmann::ordered_json{{"cleared", r.cleared}, {"dryRun", r.dry_run}, {"found", r.found}};
}

// Ids are replaced by their key strings, each paired with its reason, so the DTO can be written
// without the id type.
BatchRenameReportDto BatchRenameReportDto::from(const BatchRenameReport& r) {
    BatchRenameReportDto dto;
    dto.renamed = r.renamed;
    for (const auto& [id, why] : r.skipped) dto.skipped.emplace_back(id.key(), why);
    for (const auto& [id, why] : r.failed) dto.failed.emplace_back(id.key(), why);
    return dto;
}

void to_json(nlohmann::ordered_json& j, const BatchRenameReportDto& r) {
    j = nlohmann::ordered_json{{"renamed", r.renamed}, {"skipped", r.skipped}, {"failed", r.failed}};
}

}  // namespace quarn_core
