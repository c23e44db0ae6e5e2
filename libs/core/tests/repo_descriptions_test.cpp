// The batch description writer on a real catalogue: which rows it fills or replaces, what it
// answers, the full-text rows it keeps in step, and that a failing item leaves nothing.
#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;

class DescWriter : public testing::RepoTest {
protected:
    void exec(const std::string& sql) {
        repo_->with_connection([&](sqlite::Connection& c) { ASSERT_TRUE(c.execute_batch(sql)) << sql; });
    }
    // First column of the first row as text; "<null>" for NULL, "<none>" without a row.
    std::string text(const std::string& sql) {
        return repo_->with_connection([&](sqlite::Connection& c) -> std::string {
            auto st = c.prepare(sql);
            EXPECT_TRUE(st) << sql;
            if (!st) return "<error>";
            auto row = st->step();
            if (!row || !*row) return "<none>";
            if (st->is_null(0)) return "<null>";
            auto v = st->get_text(0);
            return v ? *v : "<error>";
        });
    }
    std::string en(const std::string& rel) {
        return text("SELECT description FROM assets WHERE rel_path = '" + rel + "'");
    }
    std::string zh(const std::string& rel) {
        return text("SELECT description_zh FROM assets WHERE rel_path = '" + rel + "'");
    }
    void add(const std::string& rel, std::optional<std::string> en_text, std::optional<std::string> zh_text,
             int locked = 0) {
        auto a = make_asset("V", rel);
        a.description = std::move(en_text);
        a.description_zh = std::move(zh_text);
        a.category = "DOORS 门";
        ASSERT_TRUE(repo_->upsert_asset(a));
        exec("UPDATE assets SET desc_locked = " + std::to_string(locked) + " WHERE rel_path = '" + rel + "'");
    }
    static KeyedText item(const std::string& rel, const std::string& text) { return {StableId{"V", rel}, text}; }
};

TEST_F(DescWriter, FillsOrReplacesByOverwriteAndLock) {
    struct Case {
        const char* name;
        std::optional<std::string> en, zh;
        int locked;
        bool zh_column, overwrite;
        std::string text;
        std::string want;  // the column afterwards
        bool written;
    };
    const std::vector<Case> cases{
        {"blank text writes nothing", std::nullopt, std::nullopt, 0, false, true, " \t\u3000", "<null>", false},
        {"outer blanks trimmed, inner kept", std::nullopt, std::nullopt, 0, false, false, "  door  slam \n",
         "door  slam", true},
        {"English kept without overwrite", "old", std::nullopt, 0, false, false, "new", "old", false},
        {"empty English filled", "", std::nullopt, 0, false, false, "new", "new", true},
        {"NULL English filled", std::nullopt, std::nullopt, 0, false, false, "new", "new", true},
        {"English replaced despite the lock", "old", std::nullopt, 1, false, true, "new", "new", true},
        {"locked Chinese kept under overwrite", std::nullopt, "旧", 1, true, true, "新", "旧", false},
        {"unlocked Chinese replaced", std::nullopt, "旧", 0, true, true, "新", "新", true},
        {"empty locked Chinese filled without overwrite", std::nullopt, "", 1, true, false, "新", "新", true},
        {"Chinese kept without overwrite", std::nullopt, "旧", 0, true, false, "新", "旧", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rel = "d/" + std::to_string(n++) + ".wav";
        add(rel, c.en, c.zh, c.locked);
        auto w = repo_->batch_write_desc({item(rel, c.text)}, c.overwrite, c.zh_column);
        ASSERT_TRUE(w) << w.error().display();
        EXPECT_EQ(c.zh_column ? zh(rel) : en(rel), c.want);
        if (c.written) EXPECT_EQ(*w, (std::vector<KeyedText>{item(rel, c.want)}));
        else EXPECT_TRUE(w->empty());
    }
}

TEST_F(DescWriter, WrappersCountWhatTheWriterWrote) {
    add("a.wav", std::nullopt, "旧", 1);
    add("b.wav", "kept", std::nullopt);
    const std::vector<KeyedText> zh_items{item("a.wav", "新"), item("b.wav", " 门 "), item("missing.wav", "x")};
    auto tracked = repo_->batch_set_description_zh_tracked(zh_items, true);
    ASSERT_TRUE(tracked);
    EXPECT_EQ(*tracked, (std::vector<KeyedText>{item("b.wav", "门")}));
    EXPECT_EQ(repo_->batch_set_description_zh({item("a.wav", "新")}, false).value(), 0u);
    EXPECT_EQ(repo_->batch_set_description({item("a.wav", "x"), item("b.wav", "y"), item("nope", "z")}, false).value(),
              1u);
    EXPECT_EQ(en("b.wav"), "kept");
    EXPECT_EQ(repo_->batch_set_description({}, true).value(), 0u);
    EXPECT_TRUE(repo_->batch_set_description_zh_tracked({}, true).value().empty());
}

TEST_F(DescWriter, SameKeyTwiceInOneBatch) {
    add("a.wav", std::nullopt, std::nullopt);
    auto fill = repo_->batch_write_desc({item("a.wav", "first"), item("a.wav", "second")}, false, false);
    ASSERT_TRUE(fill);
    EXPECT_EQ(*fill, (std::vector<KeyedText>{item("a.wav", "first")}));
    EXPECT_EQ(en("a.wav"), "first");

    auto replace = repo_->batch_write_desc({item("a.wav", "third"), item("a.wav", "fourth")}, true, false);
    ASSERT_TRUE(replace);
    EXPECT_EQ(replace->size(), 2u);
    EXPECT_EQ(en("a.wav"), "fourth");
    EXPECT_EQ(text("SELECT description FROM assets_fts"), "fourth");
}

TEST_F(DescWriter, AFailingLaterItemLeavesNothing) {
    add("a.wav", std::nullopt, std::nullopt);
    add("b.wav", std::nullopt, std::nullopt);
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF description, description_zh ON assets "
         "WHEN NEW.description = 'boom' OR NEW.description_zh = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");

    auto one = repo_->batch_write_desc({item("a.wav", "fine"), item("b.wav", "boom")}, true, false);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), Error::database("refused"));
    EXPECT_EQ(en("a.wav"), "<null>");
    EXPECT_EQ(text("SELECT description FROM assets_fts WHERE description IS NOT NULL"), "<none>");

    // Both languages in one transaction: a failing Chinese item takes the English back too.
    auto both = repo_->batch_set_descriptions({item("a.wav", "fine")}, {item("b.wav", "boom")}, true);
    ASSERT_FALSE(both);
    EXPECT_EQ(en("a.wav"), "<null>");

    auto ok = repo_->batch_set_descriptions({item("a.wav", "fine")}, {item("b.wav", "好")}, false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->en, (std::vector<KeyedText>{item("a.wav", "fine")}));
    EXPECT_EQ(ok->zh, (std::vector<KeyedText>{item("b.wav", "好")}));
}

TEST_F(DescWriter, ChineseWriteRebuildsTheChineseFullTextRow) {
    add("门/关门 slam.wav", "door", std::nullopt);
    // A row that lost its Chinese full-text entry gets one again.
    exec("DELETE FROM assets_fts_zh");
    ASSERT_TRUE(repo_->batch_write_desc({item("门/关门 slam.wav", "  重重地关门 ")}, false, true));
    EXPECT_EQ(text("SELECT zh_name || '|' || zh_desc || '|' || zh_cat FROM assets_fts_zh"),
              "关 门 slam.wav|重 重 地 关 门|DOORS 门");
    EXPECT_EQ(text("SELECT description_zh FROM assets_fts"), "重重地关门");
    EXPECT_EQ(text("SELECT CAST(rowid AS TEXT) FROM assets_fts_zh WHERE assets_fts_zh MATCH '\"重 重\"'"),
              text("SELECT CAST(rowid AS TEXT) FROM assets"));

    // An English write leaves the Chinese column and its full-text row alone.
    ASSERT_TRUE(repo_->batch_write_desc({item("门/关门 slam.wav", "slam")}, true, false));
    EXPECT_EQ(zh("门/关门 slam.wav"), "重重地关门");
    EXPECT_EQ(text("SELECT zh_desc FROM assets_fts_zh"), "重 重 地 关 门");
    EXPECT_EQ(text("SELECT description FROM assets_fts"), "slam");
}

}  // namespace
}  // namespace quarn_core
