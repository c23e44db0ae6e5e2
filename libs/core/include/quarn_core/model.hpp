// Catalogue records shared by every subsystem, and the catalogue error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace quarn_core {

// The catalogue error. Each variant carries one message; `display()` is the text the
// commands pass on to the front end.
class Error {
public:
    enum class Kind { Database, Volume, I18n, NotFound, Other };

    Error() = default;
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static Error database(std::string m) { return {Kind::Database, std::move(m)}; }
    static Error volume(std::string m) { return {Kind::Volume, std::move(m)}; }
    static Error i18n(std::string m) { return {Kind::I18n, std::move(m)}; }
    static Error not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static Error other(std::string m) { return {Kind::Other, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // "database error: {}", "volume error: {}", "i18n error: {}", "not found: {}" or the message.
    std::string display() const;
    // Variant name and quoted message, e.g. Database("no such table").
    std::string debug() const;

    bool operator==(const Error&) const = default;

private:
    Kind kind_ = Kind::Other;
    std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Key of an asset: volume id and the path relative to the volume's disk root.
struct StableId {
    std::string volume_uuid;
    std::string rel_path;

    // "vol:{volume_uuid}:{rel_path}", nothing escaped.
    std::string key() const;
    bool eq(const StableId& o) const { return *this == o; }
    bool operator==(const StableId&) const = default;
    auto operator<=>(const StableId&) const = default;
};

struct StableIdHash {
    std::size_t operator()(const StableId& id) const noexcept {
        std::size_t h = std::hash<std::string>{}(id.volume_uuid);
        return h ^ (std::hash<std::string>{}(id.rel_path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

struct AssetFile {
    StableId id;
    std::string file_name;
    std::string ext;
    std::int64_t size_bytes = 0;
    std::int64_t mtime_ms = 0;
    std::optional<double> duration_sec;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint16_t> bit_depth;
    std::optional<std::string> codec;
    std::optional<std::string> description;
    std::optional<std::string> description_zh;
    std::optional<std::string> category;
    std::optional<std::string> cat_id;
    bool has_bwf = false;
    std::string abs_path;
    std::optional<std::string> meta_keywords;

    bool operator==(const AssetFile&) const = default;
};

struct Volume {
    std::string uuid;
    std::string label;
    std::optional<std::string> mount_point;
    bool is_online = false;
    std::int64_t last_seen_ms = 0;

    bool operator==(const Volume&) const = default;
};

struct ImportRoot {
    std::string volume_uuid;
    std::string dir;
    std::string name;
    std::uint64_t assets = 0;
    bool online = false;

    bool operator==(const ImportRoot&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ImportRoot& r);

}  // namespace quarn_core

namespace std {
template <>
struct hash<quarn_core::StableId> : quarn_core::StableIdHash {};
}  // namespace std
