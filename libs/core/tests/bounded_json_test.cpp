// The one parse of outside JSON: the nesting bound wherever the nesting stands, the parser's
// own faults, and repeated members in either kind of object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn_core/bounded_json.hpp"

namespace quarn_core::bounded_json {
namespace {

// `depth` arrays around `inner`: nested(2) is "[[0]]".
std::string nested(std::size_t depth, std::string_view inner = "0") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `depth` objects, each holding the next under "a": depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
}

// Run once for each JSON type, since the bound must hold for both kinds of object.
template <typename BasicJson>
void check_bound() {
    struct Case {
        std::string what, text;
        bool ok;
    };
    const Case cases[] = {
        {"arrays at the bound", nested(kMaxDepth), true},
        {"objects at the bound", nested_objects(kMaxDepth), true},
        {"arrays one past the bound", nested(kMaxDepth + 1), false},
        {"objects one past the bound", nested_objects(kMaxDepth + 1), false},
        {"deep in a member", R"({"keep":1,"skip":)" + nested(100'000) + "}", false},
        {"deep and unterminated", std::string(100'000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse<BasicJson>(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            // Accepted text must equal the unbounded library parse.
            EXPECT_EQ(*r, BasicJson::parse(c.text));
        }
    }
    // The error message states the bound as 256 levels.
    EXPECT_EQ(parse<BasicJson>(nested(kMaxDepth + 1)).error(), "nesting deeper than 256 levels");
    // The first fault in the text decides.
    EXPECT_THAT(parse<BasicJson>("[1,]" + nested(100'000)).error(), ::testing::HasSubstr("syntax error"));
    EXPECT_THAT(parse<BasicJson>("{} x").error(), ::testing::HasSubstr("syntax error"));
    EXPECT_THAT(parse<BasicJson>("1e999").error(), ::testing::HasSubstr("number overflow"));
}

TEST(BoundedJson, NestingPastTheBoundIsRefusedWhereverItStands) {
    check_bound<nlohmann::json>();
    check_bound<nlohmann::ordered_json>();
}

TEST(BoundedJson, RepeatedMembers) {
    const std::string text = R"({"a":1,"b":{"k":"x","k":"y"},"a":3})";
    // ordered_json keeps both copies of a repeated key, in order, so the dump reproduces the text.
    EXPECT_EQ(parse<nlohmann::ordered_json>(text)->dump(), text);
    // Plain json keeps only the last value of each key.
    EXPECT_EQ(parse<nlohmann::json>(text)->dump(), R"({"a":3,"b":{"k":"y"}})");
}

}  // namespace
}  // namespace quarn_core::bounded_json
