// The batch description writer on a real catalogue: which rows it fills or replaces, what it
// answers, the full-text rows it keeps in step, and that a failing item leaves nothing.
#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

using testing::make_asset;

// Helpers that write rows on volume V and read one column back as text, so tests can compare
// column values and full-text rows directly.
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
        // The path is pasted into the SQL between single quotes, so test paths must hold no single
        // quote.
        return text("SELECT description FROM assets WHERE rel_path = '" + rel + "'");
    }
    std::string zh(const std::string& rel) {
        return text("SELECT description_zh FROM assets WHERE rel_path = '" + rel + "'");
    }
    // The row is upserted first and the lock set afterwards by a plain UPDATE; the fixed category
    // shows up as zh_cat in the Chinese full-text row.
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
    // Read together, the cases give the rule: without overwrite only a NULL or empty column is
    // filled, even under the lock; with overwrite English is replaced regardless of the lock while
    // locked Chinese is kept; text that is blank after trimming, U+3000 included, writes nothing.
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
        // A new path per case keeps rows of earlier cases, which share this catalogue, out of the
        // way.
        const std::string rel = "d/" + std::to_string(n++) + ".wav";
        add(rel, c.en, c.zh, c.locked);
        auto w = repo_->batch_write_desc({item(rel, c.text)}, c.overwrite, c.zh_column);
        ASSERT_TRUE(w) << w.error().display();
        EXPECT_EQ(c.zh_column ? zh(rel) : en(rel), c.want);
        // The writer answers with each item it wrote, carrying the trimmed text as stored, and
        // with nothing for a skipped item.
        if (c.written) EXPECT_EQ(*w, (std::vector<KeyedText>{item(rel, c.want)}));
        else EXPECT_TRUE(w->empty());
    }
}

TEST_F(DescWriter, WrappersCountWhatTheWriterWrote) {
    add("a.wav", std::nullopt, "旧", 1);
    add("b.wav", "kept", std::nullopt);
    // With overwrite, a.wav's locked Chinese is kept, b.wav's empty Chinese takes the trimmed 门,
    // and missing.wav has no row, so only b.wav is returned.
    const std::vector<KeyedText> zh_items{item("a.wav", "新"), item("b.wav", " 门 "), item("missing.wav", "x")};
    auto tracked = repo_->batch_set_description_zh_tracked(zh_items, true);
    ASSERT_TRUE(tracked);
    EXPECT_EQ(*tracked, (std::vector<KeyedText>{item("b.wav", "门")}));
    // Without overwrite a.wav's 旧 stays, so the count is 0.
    EXPECT_EQ(repo_->batch_set_description_zh({item("a.wav", "新")}, false).value(), 0u);
    // Only a.wav's NULL English is filled: b.wav keeps its text and nope has no row, so the count
    // is 1.
    EXPECT_EQ(repo_->batch_set_description({item("a.wav", "x"), item("b.wav", "y"), item("nope", "z")}, false).value(),
              1u);
    EXPECT_EQ(en("b.wav"), "kept");
    EXPECT_EQ(repo_->batch_set_description({}, true).value(), 0u);
    EXPECT_TRUE(repo_->batch_set_description_zh_tracked({}, true).value().empty());
}

// Without overwrite the second item finds the column just filled and is skipped; with overwrite
// both are written in order, so the last text wins in the row and in assets_fts.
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
    // A temporary trigger aborts any update writing boom to either column, so the second item
    // fails after the first has been written.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF description, description_zh ON assets "
         "WHEN NEW.description = 'boom' OR NEW.description_zh = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");

    auto one = repo_->batch_write_desc({item("a.wav", "fine"), item("b.wav", "boom")}, true, false);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), Error::database("refused"));
    // a.wav is back to NULL and no full-text row carries a description, so the first item's write
    // was rolled back with the batch.
    EXPECT_EQ(en("a.wav"), "<null>");
    EXPECT_EQ(text("SELECT description FROM assets_fts WHERE description IS NOT NULL"), "<none>");

    // Both languages in one transaction: a failing Chinese item takes the English back too.
    auto both = repo_->batch_set_descriptions({item("a.wav", "fine")}, {item("b.wav", "boom")}, true);
    ASSERT_FALSE(both);
    EXPECT_EQ(en("a.wav"), "<null>");

    // Without overwrite both empty columns are filled, and the answer lists the English and
    // Chinese writes separately.
    auto ok = repo_->batch_set_descriptions({item("a.wav", "fine")}, {item("b.wav", "好")}, false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->en, (std::vector<KeyedText>{item("a.wav", "fine")}));
    EXPECT_EQ(ok->zh, (std::vector<KeyedText>{item("b.wav", "好")}));
}

TEST_F(DescWriter, ChineseWriteRebuildsTheChineseFullTextRow) {
    add("门/关门 slam.wav", "door", std::nullopt);
    // A row that lost its Chinese full-text entry gets one again.
    exec("DELETE FROM assets_fts_zh");
    // Per the expected value, the recreated row spaces out the Han characters of the file name and
    // description, and copies the category unchanged.
    ASSERT_TRUE(repo_->batch_write_desc({item("门/关门 slam.wav", "  重重地关门 ")}, false, true));
    EXPECT_EQ(text("SELECT zh_name || '|' || zh_desc || '|' || zh_cat FROM assets_fts_zh"),
              "关 门 slam.wav|重 重 地 关 门|DOORS 门");
    EXPECT_EQ(text("SELECT description_zh FROM assets_fts"), "重重地关门");
    // The phrase 重 重 finds the row, and its rowid is the asset's rowid, the catalogue's only row.
    EXPECT_EQ(text("SELECT CAST(rowid AS TEXT) FROM assets_fts_zh WHERE assets_fts_zh MATCH '\"重 重\"'"),
              text("SELECT CAST(rowid AS TEXT) FROM assets"));

    // An English write leaves the Chinese column and its full-text row alone.
    ASSERT_TRUE(repo_->batch_write_desc({item("门/关门 slam.wav", "slam")}, true, false));
    EXPECT_EQ(zh("门/关门 slam.wav"), "重重地关门");
    EXPECT_EQ(text("SELECT zh_desc FROM assets_fts_zh"), "重 重 地 关 门");
    EXPECT_EQ(text("SELECT description FROM assets_fts"), "slam");
}

TEST_F(DescWriter, ClearEmptiesBothDescriptionsAndTheirFullTextRows) {
    add("a.wav", "door", "门", 1);
    add("b.wav", std::nullopt, std::nullopt);
    add("c.wav", "", "雨");
    EXPECT_EQ(repo_->clear_descriptions({}).value(), 0u);
    // a.wav has both descriptions and the lock, b.wav none, c.wav an empty English and Chinese 雨,
    // gone.wav no row; the count covers a.wav and c.wav, and all three end with empty strings
    // rather than NULL, the lock ignored yet left set.
    auto n = repo_->clear_descriptions({StableId{"V", "a.wav"}, StableId{"V", "b.wav"}, StableId{"V", "gone.wav"},
                                        StableId{"V", "c.wav"}});
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 2u);  // b.wav had nothing, yet its rows are rewritten
    for (const char* rel : {"a.wav", "b.wav", "c.wav"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(en(rel), "");
        EXPECT_EQ(zh(rel), "");
    }
    EXPECT_EQ(text("SELECT COUNT(*) || '' FROM assets_fts WHERE description = '' AND description_zh = ''"), "3");
    // a.wav's Chinese full-text row keeps its name and category with an empty description between
    // them.
    EXPECT_EQ(text("SELECT zh_name || '|' || zh_desc || '|' || zh_cat FROM assets_fts_zh WHERE rowid = "
                   "(SELECT rowid FROM assets WHERE rel_path = 'a.wav')"),
              "a.wav||DOORS 门");
    EXPECT_EQ(text("SELECT desc_locked || '' FROM assets WHERE rel_path = 'a.wav'"), "1");
}

TEST_F(DescWriter, GarbageClearKeepsALockedChineseDescription) {
    add("a.wav", "© Vendor", "手写的门", 1);
    add("b.wav", "© Vendor", "译文", 0);
    // English is cleared on both rows but Chinese only on the unlocked b.wav, and both rows count;
    // a.wav's full-text rows still hold its kept Chinese.
    auto n = repo_->clear_garbage_descriptions({StableId{"V", "a.wav"}, StableId{"V", "b.wav"}});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(en("a.wav"), "");
    EXPECT_EQ(zh("a.wav"), "手写的门");
    EXPECT_EQ(zh("b.wav"), "");
    EXPECT_EQ(text("SELECT zh_desc FROM assets_fts_zh WHERE rowid = (SELECT rowid FROM assets WHERE rel_path = 'a.wav')"),
              "手 写 的 门");
    EXPECT_EQ(text("SELECT description_zh FROM assets_fts WHERE rowid = (SELECT rowid FROM assets WHERE rel_path = "
                   "'a.wav')"),
              "手写的门");
}

// Rows for the target listers: lookalike folders (Sfx, sfx2, a_b beside axb), a row named sfx
// itself, a row with both descriptions empty, and volume W holding sfx/h.wav.
class DescTargets : public DescWriter {
protected:
    void SetUp() override {
        DescWriter::SetUp();
        struct Row {
            const char* volume;
            const char* rel;
            std::optional<std::string> en, zh;
        };
        // Insertion order sets rowid order, which the listings follow; sfx/b.wav, with both
        // descriptions empty, appears in no listing, while sfx/sub/c.wav, with only Chinese, does.
        for (const Row& r : std::vector<Row>{{"V", "sfx/a.wav", "door", std::nullopt},
                                             {"V", "sfx/b.wav", "", ""},
                                             {"V", "sfx/sub/c.wav", std::nullopt, "雨"},
                                             {"V", "Sfx/d.wav", "wind", std::nullopt},
                                             {"V", "sfx", "the folder's own name", std::nullopt},
                                             {"V", "sfx2/e.wav", "car", std::nullopt},
                                             {"V", "a_b/f.wav", "fire", std::nullopt},
                                             {"V", "axb/g.wav", "gun", std::nullopt},
                                             {"W", "sfx/h.wav", "horn", std::nullopt}}) {
            auto a = make_asset(r.volume, r.rel);
            a.description = r.en;
            a.description_zh = r.zh;
            ASSERT_TRUE(repo_->upsert_asset(a));
        }
        exec("UPDATE assets SET desc_locked = 1 WHERE rel_path = 'sfx/sub/c.wav'");
    }
    // Returns volume:path strings; an error result is recorded as a failure and gives an empty
    // list.
    static std::vector<std::string> rels(const Result<std::vector<DescTarget>>& r) {
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        std::vector<std::string> out;
        if (r)
            for (const auto& t : *r) out.push_back(t.id.volume_uuid + ":" + t.id.rel_path);
        return out;
    }
};

TEST_F(DescTargets, ScopeFolderAndPaging) {
    using Strs = std::vector<std::string>;
    using Online = OptionalList;
    struct Case {
        const char* name;
        std::optional<std::string> volume, dir;
        Online online;
        Strs want;
    };
    // After the paging pair come a volume, a folder matched strictly below and case-sensitively,
    // and an online list; an absent list filters nothing, an empty one selects nothing, and a
    // given volume overrides the list.
    const std::vector<Case> cases{
        {"everything with a description", {}, {}, {},
         {"V:sfx/a.wav", "V:sfx/sub/c.wav", "V:Sfx/d.wav", "V:sfx", "V:sfx2/e.wav", "V:a_b/f.wav", "V:axb/g.wav",
          "W:sfx/h.wav"}},
        {"strictly below, case-sensitive", "V", "sfx", {}, {"V:sfx/a.wav", "V:sfx/sub/c.wav"}},
        {"wildcards are plain characters", "V", "a_b", {}, {"V:a_b/f.wav"}},
        {"a trailing slash matches nothing", "V", "sfx/", {}, {}},
        {"an empty folder is no filter", "W", "", {}, {"W:sfx/h.wav"}},
        {"the folder on every listed volume", {}, "sfx", Online{Strs{"V", "W"}},
         {"V:sfx/a.wav", "V:sfx/sub/c.wav", "W:sfx/h.wav"}},
        {"an empty online list selects nothing", {}, {}, Online{Strs{}}, {}},
        {"the volume wins over the list", "W", {}, Online{Strs{"V"}}, {"W:sfx/h.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 0 returns every match in these cases.
        EXPECT_EQ(rels(repo_->desc_tail_targets(0, 0, c.volume, c.dir, c.online)), c.want);
    }

    // A page of two from rowid 0; the next page starts after the last rowid returned and passes
    // over sfx/b.wav.
    auto first = repo_->desc_tail_targets(0, 2, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(rels(first), (Strs{"V:sfx/a.wav", "V:sfx/sub/c.wav"}));
    EXPECT_TRUE((*first)[1].desc_locked);
    EXPECT_FALSE((*first)[0].desc_locked);
    // c.wav's English is NULL and comes back as nullopt, not as an empty string.
    EXPECT_EQ((*first)[1].description, std::nullopt);
    EXPECT_EQ(rels(repo_->desc_tail_targets((*first)[1].rowid, 2, std::nullopt, std::nullopt, std::nullopt)),
              (Strs{"V:Sfx/d.wav", "V:sfx"}));

    // The vendor finder's rows: a non-empty English description only.
    EXPECT_EQ(rels(repo_->vendor_desc_targets(0, 3, "V", std::nullopt)), (Strs{"V:sfx/a.wav", "V:Sfx/d.wav", "V:sfx"}));
}

}  // namespace
}  // namespace quarn_core
