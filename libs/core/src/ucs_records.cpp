/*
 * Serializes the UCS index payload to ordered JSON: each row nests its sub-rows under "subs", and
 * opt_text gives the JSON form of a possibly missing Chinese name.
 */
#include "quarn_core/ucs_records.hpp"

#include "json_text.hpp"

namespace quarn_core {

void to_json(nlohmann::ordered_json& j, const UcsSubRow& r) {
    j = nlohmann::ordered_json::object();
    j["key"] = r.key;
    j["cn"] = opt_text(r.cn);
    j["count"] = r.count;
}

void to_json(nlohmann::ordered_json& j, const UcsRow& r) {
    j = nlohmann::ordered_json::object();
    j["key"] = r.key;
    j["cn"] = opt_text(r.cn);
    j["count"] = r.count;
    j["subs"] = r.subs;
}

void to_json(nlohmann::ordered_json& j, const UcsIndexPayload& p) {
    j = nlohmann::ordered_json::object();
    j["rows"] = p.rows;
    j["unclassified"] = p.unclassified;
}

}  // namespace quarn_core
