/*
 * Tests the parsers that turn text tables into translation rows, and the built-in tables built
 * from them. Each parser gets inline text and its result is compared with the exact rows expected.
 * en_zh_dict scans quoted pairs, en_zh_map and dict_lookup look them up, sense_table and
 * library_tag_rows read tab-separated lines, and zh_en_records feeds ZhEnTable. The last test
 * calls the same functions without arguments to pin rows of the built-in tables.
 */
#include <gtest/gtest.h>

#include "quarn_core/translate.hpp"

namespace tr = quarn_core::translate;

namespace {

// The scan follows quotes, not line structure, so braces, commas and newlines between pairs are
// ignored and pairs come back in input order.
TEST(EnZhDictScan, ReadsOnePairPerLine) {
    auto pairs = tr::en_zh_dict("{\n \"above\": \"上方\",\n \"gun shot\": \"枪声\"\n}\n");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (tr::DictPair{"above", "上方"}));
    EXPECT_EQ(pairs[1], (tr::DictPair{"gun shot", "枪声"}));
}

TEST(EnZhDictScan, EdgeCases) {
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<tr::DictPair> pairs;
    };
    // An empty key drops its pair but an empty value stays. A backslash does not escape the quote
    // after it. A value that is not quoted is replaced by the next quoted text, here the key "m".
    const Case cases[] = {
        {"empty key skipped", R"({ "": "空", "a": "甲" })", {{"a", "甲"}}},
        {"empty value kept", R"({ "hush": "" })", {{"hush", ""}}},
        // "x" is not followed by a colon, so the scan resumes after it and reads "y" as a key.
        {"key without colon", R"({ "x" "y": "乙" })", {{"y", "乙"}}},
        {"whitespace before colon", "{ \"k\" \t\n : \"值\" }", {{"k", "值"}}},
        {"backslash is literal", R"({ "a\": "b" })", {{"a\\", "b"}}},
        {"non-string value takes next quoted text", R"({ "n": 5, "m": "丙" })", {{"n", "m"}}},
        {"unterminated key", R"({ "a": "甲", "b)", {{"a", "甲"}}},
        {"missing value", R"({ "a": )", {}},
        {"no quotes", "{}", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::en_zh_dict(c.text), c.pairs) << c.name;
}

// The key "gun" appears twice and the map keeps the first value. A key whose value is empty still
// yields an engaged optional holding "", which differs from the nullopt for an absent key.
TEST(EnZhMap, FirstOfRepeatedKeyWinsAndEmptyValueIsFound) {
    auto pairs = tr::en_zh_dict(R"({ "gun": "枪", "hush": "", "gun": "炮" })");
    auto map = tr::en_zh_map(pairs);
    EXPECT_EQ(tr::dict_lookup(map, "gun"), std::optional<std::string_view>("枪"));
    EXPECT_EQ(tr::dict_lookup(map, "hush"), std::optional<std::string_view>(""));
    EXPECT_EQ(tr::dict_lookup(map, "cannon"), std::nullopt);
}

// Only three rows survive. Comment lines are dropped even when they hold tabs, and so are blank
// lines, lines with fewer than three fields or an empty third field. Fields are trimmed, the
// trailing \r is removed, fields past the third are ignored, and the last line is read without a
// newline.
TEST(SenseTable, RowRule) {
    auto rows = tr::sense_table(
        "\xEF\xBB\xBF# 说明\n"
        "# comment\tnot\ta row\n"
        "\n"
        "  helicopter \t chopper \t 直升机 \t note\r\n"
        "a\tb\t\tempty Chinese\n"
        "a\tb\n"
        "x\ty\t中\tnote\textra\n"
        "\t\t\n"
        "last\trow\t末");
    EXPECT_EQ(rows, (std::vector<tr::SenseRow>{{"helicopter", "chopper", "直升机"}, {"x", "y", "中"}, {"last", "row", "末"}}));
}

// A row needs a name and both tag fields. "Lib B" lacks the English tags and "Lib C" the Chinese
// ones, so both drop. "Lib D" is trimmed and its fourth field ignored.
TEST(LibraryTagRows, NeedBothTags) {
    auto rows = tr::library_tag_rows(
        "\xEF\xBB\xBF# 说明\n"
        "Lib A\tfoo bar\t甲 乙\n"
        "\tbaz qux\t丙\n"  // the line is trimmed first, so an empty key leaves two fields
        " \t\tbaz qux\t丙\n"
        "Lib B\t\t丁\n"
        "Lib C\tfoo\t\n"
        "Lib D  \t  foo baz\t戊\textra");
    EXPECT_EQ(rows, (std::vector<tr::LibraryTagRow>{{"Lib A", "foo bar", "甲 乙"}, {"Lib D", "foo baz", "戊"}}));
}

// Records keep duplicates and input order, and skip blank lines and lines without a tab. The \r
// after "gun" is stripped. find then answers with the first record of a repeated key.
TEST(ZhEnRecords, OneRecordPerLineAndFirstWins) {
    auto records = tr::zh_en_records("枪\tgun\r\n\n喷气\tjet\nno tab here\n喷气\tpuff\n机枪\tmachine gun");
    EXPECT_EQ(records, (std::vector<tr::ZhEnRecord>{{"枪", "gun"}, {"喷气", "jet"}, {"喷气", "puff"}, {"机枪", "machine gun"}}));
    tr::ZhEnTable table(records);
    EXPECT_EQ(table.find("喷气"), std::optional<std::string_view>("jet"));
    EXPECT_EQ(table.find("机枪"), std::optional<std::string_view>("machine gun"));
    EXPECT_EQ(table.find("雷"), std::nullopt);
}

TEST(BuiltinTables, HoldTheRowsTheTranslatorReliesOn) {
    struct Row {
        std::string_view key, value;
    };
    for (auto [key, value] : {Row{"above", "上方"}, Row{"abstract", "抽象"}, Row{"accelerate", "加速"},
                              Row{"chopper", "斩波"}, Row{"choppers", "斩波"}, Row{"helicopter", "直升机"},
                              Row{"surround", "环绕"}, Row{"gun", "枪/枪械"}})
        EXPECT_EQ(tr::dict_lookup(key), std::optional<std::string_view>(value)) << key;

    EXPECT_EQ(tr::sense_table(), (std::vector<tr::SenseRow>{{"helicopter", "chopper", "直升机"},
                                                            {"helicopter", "choppers", "直升机"}}));

    // The first three tag rows carry identical text and only the fourth differs. Only the en and
    // zh fields are checked.
    const auto& tags = tr::library_tag_rows();
    ASSERT_EQ(tags.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tags[i].en, "5.1 surround elements imaging composition drone sounds trailers");
        EXPECT_EQ(tags[i].zh, "5.1 环绕元素 影像元素 配乐 持续音 预告片");
    }
    EXPECT_EQ(tags[3].en, "imaging composition drone sounds trailers");
    EXPECT_EQ(tags[3].zh, "影像元素 配乐 持续音 预告片");

    // Only the ends, two lookups and a lower bound on size are pinned, so rows may be added
    // between the first and last.
    const auto& primary = tr::zh_en_primary().records();
    ASSERT_GE(primary.size(), 6u);
    EXPECT_EQ(primary.front(), (tr::ZhEnRecord{"枪", "gun"}));
    EXPECT_EQ(primary.back(), (tr::ZhEnRecord{"坠毁", "crash"}));
    EXPECT_EQ(tr::zh_en_primary().find("喷气"), std::optional<std::string_view>("jet"));
    EXPECT_EQ(tr::zh_en_primary().find("嘶嘶"), std::optional<std::string_view>("hiss"));

    const auto& secondary = tr::zh_en_secondary().records();
    ASSERT_GE(secondary.size(), 4u);
    EXPECT_EQ(secondary.front(), (tr::ZhEnRecord{"一组", "set"}));
    EXPECT_EQ(secondary.back(), (tr::ZhEnRecord{"龙卷风", "twister"}));
    // Strict less-than on std::string compares bytes, so the secondary table must be sorted by its
    // Chinese key with no key repeated.
    for (std::size_t i = 1; i < secondary.size(); ++i)
        EXPECT_LT(secondary[i - 1].zh, secondary[i].zh) << "secondary table out of order at " << i;
}

}  // namespace
