/*
 * Formats the core Error for display and for debugging, builds the string key of a StableId, and
 * serializes an ImportRoot as an ordered JSON object.
 */
#include "quarn_core/model.hpp"

#include <fmt/format.h>

namespace quarn_core {

std::string Error::display() const {
    // Every kind except Other gets a prefix, and Other shows the bare message. The return after
    // the switch covers a value outside the listed kinds.
    switch (kind_) {
        case Kind::Database: return fmt::format("database error: {}", message_);
        case Kind::Volume: return fmt::format("volume error: {}", message_);
        case Kind::I18n: return fmt::format("i18n error: {}", message_);
        case Kind::NotFound: return fmt::format("not found: {}", message_);
        case Kind::Other: return message_;
    }
    return message_;
}

std::string Error::debug() const {
    const char* name = "Other";
    switch (kind_) {
        case Kind::Database: name = "Database"; break;
        case Kind::Volume: name = "Volume"; break;
        case Kind::I18n: name = "I18n"; break;
        case Kind::NotFound: name = "NotFound"; break;
        case Kind::Other: name = "Other"; break;
    }
    // For example, a NotFound error with message x gives NotFound("x"); quotes inside the message
    // are not escaped.
    return fmt::format("{}(\"{}\")", name, message_);
}

// For example, volume_uuid u and rel_path a/b give vol:u:a/b. Neither part is escaped.
std::string StableId::key() const { return fmt::format("vol:{}:{}", volume_uuid, rel_path); }

void to_json(nlohmann::ordered_json& j, const ImportRoot& r) {
    j = nlohmann::ordered_json{{"volume_uuid", r.volume_uuid},
                               {"dir", r.dir},
                               {"name", r.name},
                               {"assets", r.assets},
                               {"online", r.online}};
}

}  // namespace quarn_core
