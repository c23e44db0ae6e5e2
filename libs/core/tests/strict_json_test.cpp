// The strict reader on a small record of its own: the text's faults, where they are placed,
// and the record rules (any key order, unknown keys skipped, duplicates refused, the array
// form with fields added later).
#include <gtest/gtest.h>

#include "quarn_core/strict_json.hpp"

namespace quarn_core::strict_json {
namespace {

// The record under test has one required text field and two optional ones. An optional field left
// unset stays std::nullopt, and the cases compare it that way directly.
struct Probe {
    std::string id;
    std::optional<std::int64_t> size;
    std::optional<bool> flag;  // added later: may be left off the array form
};

// Parses the text, then hands the root to record(), which matches each listed key to its handler.
// The first error from parsing, from a handler or from the record rules is returned unchanged, so
// the messages the tests compare come straight from the library.
Read<Probe> read_probe(std::string_view text) {
    auto doc = Document::parse(text);
    if (!doc) return std::unexpected(doc.error());
    Probe p;
    // Each entry gives the key, whether it is required, and a handler that stores the value in p.
    // "struct Probe" is the name the faults quote. array_min=2 lets the array form stop after
    // size, and the fault cases show three elements, one per listed field, as the upper bound.
    auto r = record(*doc, doc->root(), "struct Probe",
                    {
                        {"id", true,
                         [&](const Value& v) -> Done {
                             // The handlers capture doc and p by reference, so they can only run
                             // while record() runs inside this function.
                             auto s = strict_json::text(*doc, v);
                             if (!s) return std::unexpected(s.error());
                             p.id = *s;
                             return {};
                         }},
                        {"size", false,
                         [&](const Value& v) -> Done {
                             // i64 refuses floating point values and integers outside int64_t, as
                             // the fault cases for 1.5 and 9223372036854775808 show.
                             auto n = i64(*doc, v);
                             if (!n) return std::unexpected(n.error());
                             p.size = *n;
                             return {};
                         }},
                        {"flag", false,
                         [&](const Value& v) -> Done {
                             auto b = boolean(*doc, v);
                             if (!b) return std::unexpected(b.error());
                             p.flag = *b;
                             return {};
                         }},
                    },
                    /*array_min=*/2);
    // On success p holds whatever the handlers stored, and fields the text left out keep their
    // defaults.
    if (!r) return std::unexpected(r.error());
    return p;
}

// The cases expect a null for an optional field to leave it unset, the same as leaving the key
// out, in both the object form and the array form.
TEST(StrictJson, RecordsInEitherFormAndAnyKeyOrder) {
    struct Case {
        std::string text;
        std::string id;
        std::optional<std::int64_t> size;
        std::optional<bool> flag;
    };
    const Case cases[] = {
        {R"({"id":"a","size":3,"flag":true})", "a", 3, true},
        {R"({"flag":false,"size":-4,"id":"b"})", "b", -4, false},
        {R"({"id":"c"})", "c", std::nullopt, std::nullopt},
        {R"({"id":"d","size":null,"flag":null})", "d", std::nullopt, std::nullopt},
        // Unknown keys are skipped whatever they hold, even twice.
        {R"({"x":{"y":[1,{"z":null}]},"id":"e","x":2})", "e", std::nullopt, std::nullopt},
        {R"(["f",7,true])", "f", 7, true},
        {R"(["g",null])", "g", std::nullopt, std::nullopt},
        {" \t\r\n{\"id\":\"h\"}\n\n", "h", std::nullopt, std::nullopt},
    };
    // SCOPED_TRACE attaches the input text to any failure inside the loop body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = read_probe(c.text);
        // The streamed error is only evaluated when the assertion fails, which is exactly when p
        // holds an error. ASSERT also stops the test before the dereferences below.
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->id, c.id);
        EXPECT_EQ(p->size, c.size);
        EXPECT_EQ(p->flag, c.flag);
    }
}

// Positions are 1-based. In {"id":"a","id":"b"} column 14 is the closing quote of the second key,
// and in {"size":1} the missing-field fault sits at column 10, the closing brace.
TEST(StrictJson, FaultsAreWordedAndPlaced) {
    struct Case {
        std::string text;
        std::string fault;
    };
    // A leading UTF-8 byte-order mark is refused, not skipped. Nesting is bounded: 256 opening
    // brackets are still parsed, while 300 stop at column 257, the first bracket past the bound.
    const Case cases[] = {
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 1"},
        {R"({"id":"a"} x)", "syntax error while parsing value - invalid literal; last read: '\"a\"} x'; expected end of input "
                            "at line 1 column 12"},
        {R"({"id":"a"}{})", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
                            "column 11"},
        {"\xEF\xBB\xBF{\"id\":\"a\"}", "expected value at line 1 column 1"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"size":1})", "missing field `id` at line 1 column 10"},
        {"{\n  \"size\": 1,\n  \"size\": 2\n}", "duplicate field `size` at line 3 column 8"},
        {"{\n  \"size\": \"big\"\n}", "invalid type: string \"big\", expected i64 at line 2 column 15"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"a","size":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
        {R"({"id":"a","size":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
        {R"({"id":"a","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
        {R"("a")", "invalid type: string \"a\", expected struct Probe at line 1 column 3"},
        {R"(true)", "invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
        {R"(["a"])", "invalid length 1, expected struct Probe with 2 to 3 elements at line 1 column 5"},
        {R"(["a",1,true,4])", "invalid length 4, expected struct Probe with 2 to 3 elements at line 1 column 14"},
        // An element's own fault comes before the length.
        {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"{\"id\":\"\xFF\"}", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
                              "'\"\xFF' at line 1 column 8"},
        // Nesting up to the bound is read (and here fails as a record); one more level is not.
        {std::string(256, '[') + std::string(256, ']'), "invalid type: sequence, expected a string at line 1 column 2"},
        {std::string(300, '['), "recursion limit exceeded at line 1 column 257"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = read_probe(c.text);
        // ASSERT_FALSE ends the case on an unexpected success, before p.error() is read.
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), c.fault);
    }
}

// Calls text_pair and sequence directly on elements of one parsed document; each fault is placed
// at the element that caused it.
TEST(StrictJson, SequencesAndPairs) {
    auto doc = Document::parse(R"([["v","a.wav"],["v"],["v",2],"x"])");
    ASSERT_TRUE(doc.has_value());
    // std::get throws std::bad_variant_access if the root is not an array; here the text makes it
    // one.
    const auto& items = std::get<Value::Array>(doc->root().data);
    EXPECT_EQ(text_pair(*doc, items[0]), (std::pair<std::string, std::string>{"v", "a.wav"}));
    // ["v"] ends at column 20, its closing bracket, which is where the length fault is placed.
    EXPECT_EQ(text_pair(*doc, items[1]).error(), "invalid length 1, expected a tuple of size 2 at line 1 column 20");
    EXPECT_EQ(text_pair(*doc, items[2]).error(),
              "invalid type: integer `2`, expected a string at line 1 column 27");
    EXPECT_EQ(text_pair(*doc, items[3]).error(),
              "invalid type: string \"x\", expected a tuple of size 2 at line 1 column 32");
    // sequence applies the reader to each element and returns the first failure. The second
    // element's length fault is therefore reported even though later elements fail too.
    auto all = sequence<std::pair<std::string, std::string>>(*doc, doc->root(),
                                                             [&](const Value& v) { return text_pair(*doc, v); });
    EXPECT_EQ(all.error(), "invalid length 1, expected a tuple of size 2 at line 1 column 20");
    // On a value that is not an array, sequence fails with that value's own description.
    EXPECT_EQ(sequence<std::string>(*doc, items[3], [&](const Value& v) { return text(*doc, v); }).error(),
              "invalid type: string \"x\", expected a sequence at line 1 column 32");
}

}  // namespace
}  // namespace quarn_core::strict_json
