#include "quarn_core/ucs_records.hpp"

namespace quarn_core {

namespace {

nlohmann::ordered_json opt_text(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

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
