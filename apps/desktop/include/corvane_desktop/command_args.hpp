// Strict conversion of command arguments from JSON, and the framework's texts for the
// arguments that do not convert. Nothing is coerced from another JSON type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane_desktop/json.hpp"

namespace quarn_core {
struct SearchSort;
}

namespace corvane_desktop {

struct EditSpecDto;

// (volume id, relative path), or any other pair of texts; (volume id, relative path, text).
using KeyPair = std::pair<std::string, std::string>;
using KeyTriple = std::tuple<std::string, std::string, std::string>;
// A JSON array of integers 0-255.
using Bytes = std::vector<std::uint8_t>;
// A number the contract takes as f32, kept as given so that a limit is tested on it before it
// is narrowed (a speed of 0.001 becomes a float a little above 0.001).
struct F32AsGiven {
    double value = 0.0;
};

namespace args {

// Describes a JSON value in a mismatch text: "integer `-1`", "string \"x\"", "map", ...
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// The outer argument error and its causes.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);

// A JSON array read element by element with `elem`; the first element's error ends it.
template <typename T, typename Elem>
std::expected<std::vector<T>, std::string> sequence(const Json& v, Elem&& elem) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto e = elem(item);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

}  // namespace args

// ArgTraits<T>::from_json(value) -> T, or the mismatch text. A subsystem that brings a new
// argument record (the sort request, the edit description) specialises it next to the record.
template <typename T>
struct ArgTraits;

#define CORVANE_DECLARE_ARG(T)                                              \
    template <>                                                             \
    struct ArgTraits<T> {                                                   \
        static std::expected<T, std::string> from_json(const Json& value); \
    }

CORVANE_DECLARE_ARG(std::string);
CORVANE_DECLARE_ARG(bool);
CORVANE_DECLARE_ARG(std::uint8_t);
CORVANE_DECLARE_ARG(std::uint32_t);
CORVANE_DECLARE_ARG(std::uint64_t);
CORVANE_DECLARE_ARG(std::int64_t);
CORVANE_DECLARE_ARG(float);
CORVANE_DECLARE_ARG(double);
CORVANE_DECLARE_ARG(F32AsGiven);
CORVANE_DECLARE_ARG(std::vector<std::string>);
CORVANE_DECLARE_ARG(std::vector<KeyPair>);
CORVANE_DECLARE_ARG(std::vector<KeyTriple>);
CORVANE_DECLARE_ARG(Bytes);

#undef CORVANE_DECLARE_ARG

// The argument type's name in the command list's description of a parameter.
template <typename T>
struct ArgTypeName;
#define CORVANE_ARG_NAME(T, text)                           \
    template <>                                             \
    struct ArgTypeName<T> {                                 \
        static constexpr std::string_view value = text;     \
    }
CORVANE_ARG_NAME(std::string, "string");
CORVANE_ARG_NAME(bool, "boolean");
CORVANE_ARG_NAME(std::uint8_t, "u8");
CORVANE_ARG_NAME(std::uint32_t, "u32");
CORVANE_ARG_NAME(std::uint64_t, "u64");
CORVANE_ARG_NAME(std::int64_t, "i64");
CORVANE_ARG_NAME(float, "f32");
CORVANE_ARG_NAME(double, "f64");
CORVANE_ARG_NAME(F32AsGiven, "f32");
CORVANE_ARG_NAME(std::vector<std::string>, "string[]");
CORVANE_ARG_NAME(std::vector<KeyPair>, "[string, string][]");
CORVANE_ARG_NAME(std::vector<KeyTriple>, "[string, string, string][]");
CORVANE_ARG_NAME(Bytes, "bytes");
CORVANE_ARG_NAME(quarn_core::SearchSort, "SearchSort");
CORVANE_ARG_NAME(EditSpecDto, "EditSpecDto");
#undef CORVANE_ARG_NAME

}  // namespace corvane_desktop
