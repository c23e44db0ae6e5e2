/*
 * Checks request::parse against Json::parse as the reference reader: nesting is capped at
 * request::MAX_DEPTH during parsing, malformed or overflowing text is refused, and repeated object
 * members are all kept while request::member returns the last one. It also checks host::LineReader
 * over a pipe with an 8-byte cap. A writer thread feeds the pipe while the reader drains it. Lines
 * longer than the cap come back flagged too_long, with their text dropped, and the lines around
 * them still come back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "../host/line_io.hpp"
#include "corvane_desktop/request_json.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;

// Every refusal in the depth test must carry exactly this text, so a deep document is refused for
// its depth and not as a syntax error.
const std::string TOO_DEEP = fmt::format("nesting deeper than {} levels", request::MAX_DEPTH);

// Deep nesting is refused while parsing, wherever it sits; up to the cap it is kept.
TEST(RequestParse, NestingIsCappedWhereverItStands) {
    struct Case {
        std::string what, text;
        bool ok;
    };
    const std::size_t cap = request::MAX_DEPTH;
    const Case cases[] = {
        {"arrays up to the cap", nested_arrays(cap), true},
        {"objects up to the cap", [&] {
             std::string s;
             for (std::size_t i = 0; i < cap; ++i) s += "{\"a\":";
             return s + "1" + std::string(cap, '}');
         }(),
         true},
        {"one level over the cap", nested_arrays(cap + 1), false},
        {"deep args", R"({"id":1,"cmd":"get_build_tag","args":)" + nested_arrays(cap) + "}", false},
        {"deep member nobody reads", R"({"id":1,"cmd":"x","args":{"unused":)" + nested_arrays(100'000) + "}}", false},
        {"deep id", R"({"id":)" + nested_arrays(100'000) + R"(,"cmd":"get_build_tag"})", false},
        {"deep and unterminated", std::string(100'000, '['), false},
    };
    for (const auto& c : cases) {
        auto r = request::parse(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(r.error(), TOO_DEEP) << c.what;
        } else {
            // Text at or under the cap must parse to the same value the JSON reader gives.
            EXPECT_EQ(*r, Json::parse(c.text)) << c.what;
        }
    }
}

TEST(RequestParse, ReadsWhatTheJsonReaderReadsAndRefusesTheRest) {
    for (std::string_view text : {R"({"id":1,"cmd":"a","args":{"s":"\u4f60\"\\/\n","n":-3,"u":18446744073709551615,
                                  "f":2.5e-3,"t":true,"z":null,"l":[[],{}]}})",
                                  "  [1, 2.0, \"x\"]  ", "\"text\"", "0"})
        EXPECT_EQ(request::parse(text).value(), Json::parse(text)) << text;
    // Refused: empty or truncated text, a trailing comma, a missing colon, trailing content, a bad
    // literal, an out-of-range number, an invalid UTF-8 byte and an extra closing brace.
    for (std::string_view text : {"", "{", "[1,]", "{\"a\" 1}", "{} x", "nul", "1e999", "\"\xff\"", "{\"a\":1}}"})
        EXPECT_FALSE(request::parse(text).has_value()) << text;
    EXPECT_THAT(request::parse("1e999").error(), ::testing::HasSubstr("number overflow"));
}

// Members are appended as they come: a repeated one stays twice, in place, and a lookup
// takes the last.
TEST(RequestParse, RepeatedMembersStayAndTheLastOneIsRead) {
    // dump() shows both "a" members in their original order, so parsing appends members and never
    // merges them.
    auto r = request::parse(R"({"a":1,"b":{"k":"x","k":"y"},"a":3})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dump(), R"({"a":1,"b":{"k":"x","k":"y"},"a":3})");
    EXPECT_EQ(*request::member(*r, "a"), 3);
    EXPECT_EQ(*request::member(*request::member(*r, "b"), "k"), "y");
    // member gives nullptr for an absent key and for a value that is not an object.
    EXPECT_EQ(request::member(*r, "c"), nullptr);
    EXPECT_EQ(request::member(Json::array({1}), "a"), nullptr);
}

// Lines longer than the cap come out as such, without their text; the lines around them
// are untouched.
TEST(LineReader, LinesOverTheCapAreSkippedWhole) {
    struct Case {
        std::string what, input;
        std::vector<std::string> lines;  // "!" marks a line that was too long
    };
    const std::string big(200'000, 'x');  // longer than one read
    const Case cases[] = {
        {"at the cap", "12345678\nab\r\nlast", {"12345678", "ab", "last"}},
        {"one over", "123456789\nnext\n", {"!", "next"}},
        {"over, in one read with others", "a\n" + std::string(20, 'y') + "\nb\n", {"a", "!", "b"}},
        {"over, across many reads", "a\n" + big + "\nb\n", {"a", "!", "b"}},
        {"over, at the end without a line feed", "a\n" + big, {"a", "!"}},
        {"empty lines", "\n\nz", {"", "", "z"}},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Writes from another thread because a 200,000-byte input does not fit in the pipe buffer;
        // writing it before reading would block.
        std::thread writer([&] {
            ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
            ::close(fds[1]);
        });
        // Cap of 8 bytes: "12345678" is kept, "123456789" is too long, and "ab\r" comes back as
        // "ab".
        host::LineReader reader(fds[0], 8);
        std::vector<std::string> got;
        while (auto line = reader.next()) got.push_back(line->too_long ? "!" : line->text);
        // Join before closing the read end, so the writer never writes into a closed pipe.
        writer.join();
        ::close(fds[0]);
        EXPECT_EQ(got, c.lines) << c.what;
    }
}

}  // namespace
}  // namespace corvane_test
