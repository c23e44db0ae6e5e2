/*
 * Converts JSON command arguments into typed values, returning an error string instead of
 * throwing. The args helpers build the messages, naming the offending value through describe.
 * PayloadMembers finds keys in an object payload and indexes them only once the object is large.
 * The ArgTraits converters check the JSON type, then the range. Sequence, tuple and byte
 * converters reuse the scalar converters, so an element failure carries that element's own
 * message.
 */
#include "corvane_desktop/command_args.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "corvane_desktop/command_table.hpp"
#include "corvane_desktop/request_json.hpp"

namespace corvane_desktop {

namespace args {

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // Integers and floats share one message shape: 3.5 gives "floating point `3.5`" and -2
            // gives "integer `-2`", both printed by dump().
            return fmt::format("{} `{}`", v.is_number_float() ? "floating point" : "integer", v.dump());
        case Json::value_t::string: return fmt::format("string {}", to_wire(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "bytes";
        // A discarded value falls out of the switch and is described as the generic "value".
        case Json::value_t::discarded: break;
    }
    return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

}  // namespace args

namespace {

template <typename T>
using Conv = std::expected<T, std::string>;

// Non-negative JSON integers up to `max`; values built in code may be signed integers.
template <typename T>
Conv<T> unsigned_arg(const Json& v, std::uint64_t max, std::string_view name) {
    // Both JSON integer kinds are accepted. A negative signed value, or one above max, is an
    // invalid value. A float or any other kind is an invalid type. For a u8 (max 255), 300 fails
    // as "invalid value: integer `300`, expected u8".
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        std::int64_t s = v.get<std::int64_t>();
        if (s < 0) return std::unexpected(args::invalid_value(v, name));
        n = static_cast<std::uint64_t>(s);
    } else {
        return std::unexpected(args::invalid_type(v, name));
    }
    if (n > max) return std::unexpected(args::invalid_value(v, name));
    // The cast cannot truncate because n is at most max.
    return static_cast<T>(n);
}

template <std::size_t N>
Conv<std::array<std::string, N>> string_tuple(const Json& v, std::string_view expected) {
    if (!v.is_array()) return std::unexpected(args::invalid_type(v, expected));
    // The length must match exactly: ["a","b","c"] for N = 2 gives "invalid length 3, expected a
    // tuple of size 2".
    if (v.size() != N) return std::unexpected(args::invalid_length(v.size(), expected));
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        // The first non-string element ends the conversion with that element's type error.
        auto s = ArgTraits<std::string>::from_json(v[i]);
        if (!s) return std::unexpected(s.error());
        out[i] = std::move(*s);
    }
    return out;
}

}  // namespace

namespace detail {

namespace {

// Below this many members a backward scan beats building an index.
constexpr std::size_t INDEX_FROM_MEMBERS = 16;

}  // namespace

PayloadMembers::PayloadMembers(const Payload& payload) {
    const Json* obj = std::get_if<Json>(&payload);
    // A payload that holds no Json, or a non-object, leaves object_ null, so every find returns
    // nullptr.
    if (!obj || !obj->is_object()) return;
    object_ = obj;
    if (obj->size() < INDEX_FROM_MEMBERS) return;
    index_.reserve(obj->size());
    // Keys are string_views into the object's own keys, so the index is usable only while that
    // object lives unchanged. If a key appears twice, the later entry's pointer replaces the
    // earlier one.
    for (const auto& [key, value] : static_cast<const Json::object_t::Container&>(*obj->get_ptr<const Json::object_t*>()))
        index_.insert_or_assign(std::string_view(key), &value);
}

const Json* PayloadMembers::find(std::string_view key) const {
    if (!object_) return nullptr;
    // An empty index means the object had fewer than INDEX_FROM_MEMBERS members, so lookup falls
    // back to request::member.
    if (index_.empty()) return request::member(*object_, key);
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
}

}  // namespace detail

Conv<std::string> ArgTraits<std::string>::from_json(const Json& v) {
    if (!v.is_string()) return std::unexpected(args::invalid_type(v, "a string"));
    return v.get<std::string>();
}

Conv<bool> ArgTraits<bool>::from_json(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(args::invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Conv<std::uint8_t> ArgTraits<std::uint8_t>::from_json(const Json& v) {
    return unsigned_arg<std::uint8_t>(v, std::numeric_limits<std::uint8_t>::max(), "u8");
}

Conv<std::uint32_t> ArgTraits<std::uint32_t>::from_json(const Json& v) {
    return unsigned_arg<std::uint32_t>(v, std::numeric_limits<std::uint32_t>::max(), "u32");
}

Conv<std::uint64_t> ArgTraits<std::uint64_t>::from_json(const Json& v) {
    return unsigned_arg<std::uint64_t>(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Conv<std::int64_t> ArgTraits<std::int64_t>::from_json(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // Unsigned values above the i64 maximum, such as 2^63, are rejected as invalid values
        // rather than wrapped.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(args::invalid_value(v, "i64"));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(args::invalid_type(v, "i64"));
}

Conv<float> ArgTraits<float>::from_json(const Json& v) {
    if (!v.is_number()) return std::unexpected(args::invalid_type(v, "f32"));
    // Integers and floats are both read as double and then narrowed to float.
    return static_cast<float>(v.get<double>());
}

Conv<F32AsGiven> ArgTraits<F32AsGiven>::from_json(const Json& v) {
    if (!v.is_number()) return std::unexpected(args::invalid_type(v, "f32"));
    // Unlike the float converter, this keeps the full double the caller sent.
    return F32AsGiven{v.get<double>()};
}

Conv<double> ArgTraits<double>::from_json(const Json& v) {
    if (!v.is_number()) return std::unexpected(args::invalid_type(v, "f64"));
    return v.get<double>();
}

Conv<std::vector<std::string>> ArgTraits<std::vector<std::string>>::from_json(const Json& v) {
    return args::sequence<std::string>(v, [](const Json& e) { return ArgTraits<std::string>::from_json(e); });
}

Conv<std::vector<KeyPair>> ArgTraits<std::vector<KeyPair>>::from_json(const Json& v) {
    return args::sequence<KeyPair>(v, [](const Json& e) -> Conv<KeyPair> {
        auto t = string_tuple<2>(e, "a tuple of size 2");
        if (!t) return std::unexpected(t.error());
        return KeyPair{std::move((*t)[0]), std::move((*t)[1])};
    });
}

Conv<std::vector<KeyTriple>> ArgTraits<std::vector<KeyTriple>>::from_json(const Json& v) {
    return args::sequence<KeyTriple>(v, [](const Json& e) -> Conv<KeyTriple> {
        auto t = string_tuple<3>(e, "a tuple of size 3");
        if (!t) return std::unexpected(t.error());
        return KeyTriple{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2])};
    });
}

Conv<Bytes> ArgTraits<Bytes>::from_json(const Json& v) {
    // Bytes arrive as a JSON array of integers, each checked by the u8 converter: [1, 256] fails
    // on 256 as an invalid value.
    return args::sequence<std::uint8_t>(v, [](const Json& e) { return ArgTraits<std::uint8_t>::from_json(e); });
}

}  // namespace corvane_desktop
