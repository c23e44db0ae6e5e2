// The browse and search commands through the dispatcher, with a real catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "match_recorder.hpp"
#include "quarn_core/translate.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::Answer;
using Strs = std::vector<std::string>;

// Builds an asset record with only the fields that listing and search need. The file name is the
// text after the last '/', and the absolute path is "/Volumes/<volume>/<relPath>".
quarn_core::AssetFile asset(std::string volume, std::string rel, std::optional<std::string> description = {}) {
    quarn_core::AssetFile a;
    a.id = {std::move(volume), std::move(rel)};
    a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
    a.ext = "wav";
    a.size_bytes = 10;
    a.description = std::move(description);
    a.abs_path = "/Volumes/" + a.id.volume_uuid + "/" + a.id.rel_path;
    return a;
}

// Seven assets over volumes A, B and C. A has both "sfx" and "SFX" folders, so folder scopes are
// checked for case. B's other.wav holds "door" only in its description, so it is found by text and
// not by name.
class BrowseCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // The harness sits in an optional so that it can be destroyed before the temporary home is
        // removed.
        h_.emplace(data_dir());
        ASSERT_TRUE(h_->repo()->upsert_assets({
            asset("A", "sfx/door slam.wav"),
            asset("A", "sfx/Door knock.wav"),
            asset("A", "amb/door wind.wav"),
            asset("A", "SFX/door upper.wav"),
            asset("B", "sfx/door bell.wav"),
            asset("B", "x/other.wav", "a door far away"),
            asset("C", "sfx/door hinge.wav"),
        }));
    }
    void TearDown() override {
        // The harness is reset first, so nothing holds the catalogue while TempHome::TearDown
        // removes the directory.
        h_.reset();
        TempHome::TearDown();
    }

    Answer call(const std::string& name, std::string_view payload) { return h_->call_json(name, payload); }

    // "volume:relPath" of every asset record of an answer.
    static Strs ids(const Answer& a) {
        EXPECT_TRUE(a) << (a ? "" : a.error());
        Strs out;
        if (a)
            for (const auto& r : *a) out.push_back(r["id"]["volumeUuid"].get<std::string>() + ":" +
                                                   r["id"]["relPath"].get<std::string>());
        return out;
    }
    static Strs sorted(Strs v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    std::optional<Harness> h_;
};

TEST_F(BrowseCommands, SearchScopeFollowsTheArguments) {
    struct Case {
        const char* name;
        const char* payload;
        Strs want;
    };
    // Results are sorted, so only the set of assets counts. An empty online list gives nothing
    // even with a volume. A folder without a volume or an online list is ignored. "/sfx/" with its
    // slashes still matches "sfx" but not "SFX". Null values act as absent keys.
    const std::vector<Case> cases{
        {"no scope", R"({"query":"door","limit":50,"offset":0})",
         {"A:SFX/door upper.wav", "A:amb/door wind.wav", "A:sfx/Door knock.wav", "A:sfx/door slam.wav",
          "B:sfx/door bell.wav", "B:x/other.wav", "C:sfx/door hinge.wav"}},
        {"empty online list wins over the volume", R"({"query":"door","limit":50,"offset":0,"volumeUuid":"A",
          "onlineVolumes":[]})", {}},
        {"a folder without a volume is ignored", R"({"query":"door","limit":50,"offset":0,"dir":"sfx"})",
         {"A:SFX/door upper.wav", "A:amb/door wind.wav", "A:sfx/Door knock.wav", "A:sfx/door slam.wav",
          "B:sfx/door bell.wav", "B:x/other.wav", "C:sfx/door hinge.wav"}},
        {"the folder within every listed volume", R"({"query":"door","limit":50,"offset":0,"dir":"sfx",
          "onlineVolumes":["A","B"]})", {"A:sfx/Door knock.wav", "A:sfx/door slam.wav", "B:sfx/door bell.wav"}},
        {"volume and folder", R"({"query":"door","limit":50,"offset":0,"volumeUuid":"A","dir":"/sfx/"})",
         {"A:sfx/Door knock.wav", "A:sfx/door slam.wav"}},
        {"null volume is no volume", R"({"query":"door","limit":50,"offset":0,"volumeUuid":null,"dir":"sfx",
          "onlineVolumes":null})",
         {"A:SFX/door upper.wav", "A:amb/door wind.wav", "A:sfx/Door knock.wav", "A:sfx/door slam.wav",
          "B:sfx/door bell.wav", "B:x/other.wav", "C:sfx/door hinge.wav"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sorted(ids(call("search_assets", c.payload))), c.want) << c.name;
}

// A pasted query hands the full-text tables only what the query's bounds keep, through every
// command that searches the catalogue's text, and answers what those words answer.
TEST_F(BrowseCommands, PastedQueriesSearchWhatTheirBoundsKeep) {
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // many_words is "w0 w1 … w19999 ", and kept_words holds its first 64 words, "w0 … w63", with
    // no trailing space. The 256 KiB word is kept as 254 'k's followed by "*".
    std::string many_words, kept_words;
    for (int i = 0; i < 20000; ++i) many_words += fmt::format("w{} ", i);
    for (int i = 0; i < 64; ++i) kept_words += fmt::format("{}w{}", i ? " " : "", i);
    struct Query {
        const char* name;
        std::string pasted;
        std::string typed;  // what the bounds keep of it
    };
    const Query queries[] = {
        {"one word 20,000 times", repeat("door ", 20000), "door"},
        {"20,000 different words", many_words, kept_words},
        {"a word of 256 KiB", std::string(256 << 10, 'k'), std::string(254, 'k') + "*"},
        {"a Chinese word 20,000 times", repeat("门 ", 20000), "门"},
    };
    // QUERY stands for the query as a JSON string.
    const std::pair<const char*, const char*> commands[] = {
        {"search_assets", R"({"query":QUERY,"limit":50,"offset":0})"},
        {"search_assets", R"({"query":QUERY,"limit":50,"offset":0,"sort":{"key":"name","desc":false}})"},
        {"list_assets_by_ucs", R"({"key":"__UNCLASSIFIED__","limit":50,"offset":0,"query":QUERY})"},
        {"collect_view_keys", R"({"query":QUERY})"},
        {"collect_view_keys", R"({"query":QUERY,"ucsFilter":"__UNCLASSIFIED__"})"},
    };
    // Records the full-text MATCH texts of the statements run on the harness's repository. They
    // are taken after every call, so the typed and pasted runs are compared separately.
    quarn_core::testing::MatchRecorder fts(*h_->repo());
    for (const auto& [command, payload] : commands)
        for (const Query& q : queries) {
            // The answer, and the MATCH texts of every statement the command ran.
            auto ask = [&](const std::string& query) {
                std::string p = payload;
                // "QUERY" is 5 characters long. The query is put in JSON-encoded, so its quotes
                // and Chinese text arrive escaped.
                p.replace(p.find("QUERY"), 5, Json(query).dump());
                const Answer a = call(command, p);
                // An error becomes "ERR " plus its text, so an error in both runs is compared like
                // an answer.
                return std::pair{a ? a->dump() : "ERR " + a.error(), fts.take()};
            };
            const auto typed = ask(q.typed);
            // If the typed query ran no MATCH statement, the comparison below would pass without
            // anything being searched.
            ASSERT_FALSE(typed.second.empty()) << command << ": " << q.name;
            const auto pasted = ask(q.pasted);
            // The longest MATCH text is worked out only for the failure message.
            std::size_t longest = 0;
            for (const auto& texts : pasted.second)
                for (const std::string& t : texts) longest = std::max(longest, t.size());
            // The pair compares both the answer and every MATCH text the pasted query ran against
            // the typed one.
            EXPECT_TRUE(pasted == typed) << command << " " << payload << ": " << q.name << " ran "
                                         << pasted.second.size() << " statements, the longest MATCH text "
                                         << longest << " bytes";
        }
}

TEST_F(BrowseCommands, SortRequestsInBothShapes) {
    // Names compared regardless of case: other, door wind, door upper, door slam, Door knock, door
    // hinge, door bell. The object form ignores the extra key "x", and the array form is [key,
    // desc].
    const Strs by_name_desc{"B:x/other.wav", "A:amb/door wind.wav", "A:SFX/door upper.wav", "A:sfx/door slam.wav",
                            "A:sfx/Door knock.wav", "C:sfx/door hinge.wav", "B:sfx/door bell.wav"};
    EXPECT_EQ(ids(call("list_assets", R"({"limit":50,"offset":0,"sort":{"key":"name","desc":true,"x":1}})")),
              by_name_desc);
    EXPECT_EQ(ids(call("list_assets", R"({"limit":50,"offset":0,"sort":["name",true]})")), by_name_desc);
    // An unknown key keeps the default order.
    EXPECT_EQ(ids(call("list_assets", R"({"limit":2,"offset":0,"sort":{"key":"size","desc":true}})")),
              (Strs{"A:SFX/door upper.wav", "A:amb/door wind.wav"}));
    // In ascending name order, door bell and door hinge come before every other match.
    EXPECT_EQ(ids(call("search_assets", R"({"query":"door","limit":2,"offset":0,"sort":["name",false]})")),
              (Strs{"B:sfx/door bell.wav", "C:sfx/door hinge.wav"}));

    struct Bad {
        const char* sort;
        const char* cause;
    };
    // A duplicate key is rejected even when both values are equal. Duplicates of the unknown key
    // "x" are not reported, but "desc" is. When a bad type comes before a duplicate, the type
    // error is the one reported.
    for (const Bad& b : std::vector<Bad>{
             {R"({"key":"name"})", "missing field `desc`"},
             {R"({"key":"name","desc":true,"key":"name"})", "duplicate field `key`"},
             {R"({"desc":false,"x":1,"x":2,"key":"name","desc":false})", "duplicate field `desc`"},
             {R"({"key":"name","desc":"yes","desc":true})", "invalid type: string \"yes\", expected a boolean"},
             {R"({"desc":true})", "missing field `key`"},
             {R"({"key":1,"desc":true})", "invalid type: integer `1`, expected a string"},
             {R"({"key":"name","desc":"yes"})", "invalid type: string \"yes\", expected a boolean"},
             {R"(["name"])", "invalid length 1, expected struct SearchSort with 2 elements"},
             {R"("name")", "invalid type: string \"name\", expected struct SearchSort"},
         }) {
        // Each bad sort is placed into otherwise valid list_assets args.
        auto r = call("list_assets", std::string(R"({"limit":5,"offset":0,"sort":)") + b.sort + "}");
        ASSERT_FALSE(r) << b.sort;
        EXPECT_EQ(r.error(), std::string("invalid args `sort` for command `list_assets`: ") + b.cause);
    }
}

TEST_F(BrowseCommands, ListingsPassTheirScopeOn) {
    // An explicit volume wins over the online list, so B's assets come back although only A is
    // listed.
    EXPECT_EQ(ids(call("list_assets", R"({"volume":"B","limit":50,"offset":0,"onlineVolumes":["A"]})")),
              (Strs{"B:sfx/door bell.wav", "B:x/other.wav"}));
    EXPECT_EQ(ids(call("list_assets", R"({"limit":50,"offset":0,"onlineVolumes":[]})")), Strs{});
    EXPECT_EQ(ids(call("list_assets_in_dir", R"({"volumeUuid":"A","dir":"sfx","limit":50,"offset":0})")),
              (Strs{"A:sfx/Door knock.wav", "A:sfx/door slam.wav"}));
    // The empty folder covers all of A. In name order that is knock, slam, upper, wind, and offset
    // 1 with limit 2 leaves slam and upper.
    EXPECT_EQ(ids(call("list_assets_in_dir",
                       R"({"volumeUuid":"A","dir":"","limit":2,"offset":1,"sort":{"key":"name","desc":false}})")),
              (Strs{"A:sfx/door slam.wav", "A:SFX/door upper.wav"}));
    // A negative limit is rejected while the args are read, with the field named in the error.
    auto bad = call("list_assets", R"({"limit":-1,"offset":0})");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), ::testing::StartsWith("invalid args `limit` for command `list_assets`: "));
}

TEST_F(BrowseCommands, ViewKeysFollowTheDecisionTable) {
    // Each key must be a [volume, relPath] pair. It is joined as "volume:relPath" for comparison.
    auto keys = [&](std::string_view payload) {
        auto a = call("collect_view_keys", payload);
        EXPECT_TRUE(a) << (a ? "" : a.error());
        Strs out;
        if (a)
            for (const auto& k : *a) {
                EXPECT_EQ(k.size(), 2u);
                out.push_back(k[0].get<std::string>() + ":" + k[1].get<std::string>());
            }
        return out;
    };
    // Blank query, only the folder volume: the online volumes, not that volume.
    EXPECT_EQ(keys(R"({"query":"  ","dirFilterVolume":"A","onlineVolumes":["B"]})"),
              (Strs{"B:sfx/door bell.wav", "B:x/other.wav"}));
    // With no online list, the blank query gives all seven assets.
    EXPECT_EQ(keys(R"({"query":"","dirFilterVolume":"A"})").size(), 7u);
    // Blank query with the folder pair: that folder.
    EXPECT_EQ(keys(R"({"query":"","dirFilterVolume":"A","dirFilterDir":"sfx","onlineVolumes":["B"]})"),
              (Strs{"A:sfx/Door knock.wav", "A:sfx/door slam.wav"}));
    // A query with only the folder volume: the search within that volume.
    EXPECT_EQ(sorted(keys(R"({"query":"door","dirFilterVolume":"C"})")), Strs{"C:sfx/door hinge.wav"});
    // An empty online list gives nothing, even for a search inside the folder volume.
    EXPECT_EQ(keys(R"({"query":"door","dirFilterVolume":"C","onlineVolumes":[]})"), Strs{});
    // Blank query and blank UCS filter: nothing.
    EXPECT_EQ(keys(R"({"query":"","ucsFilter":"  "})"), Strs{});
}

TEST_F(BrowseCommands, TreeCommands) {
    ASSERT_TRUE(h_->repo()->upsert_import_root("A", "sfx", "Effects"));
    ASSERT_TRUE(h_->repo()->upsert_import_root("B", "x", "Other"));
    // "SFX" and "sfx" are separate folders here, with "SFX" listed first.
    auto children = call("catalog_children", R"({"volumeUuid":"A","dir":""})");
    ASSERT_TRUE(children) << children.error();
    EXPECT_EQ(children->dump(),
              R"({"dirs":[{"name":"SFX","dir":"SFX","count":1},{"name":"amb","dir":"amb","count":1},)"
              R"({"name":"sfx","dir":"sfx","count":2}],"files":0})");
    auto roots = call("catalog_import_roots", R"({"volumeUuids":["B"]})");
    ASSERT_TRUE(roots) << roots.error();
    EXPECT_EQ(roots->dump(), R"([{"volume_uuid":"B","dir":"x","name":"Other","assets":0,"online":false}])");
    // Without volumeUuids, the import roots of both volumes are answered.
    EXPECT_EQ(call("catalog_import_roots", "{}")->size(), 2u);
    // dir is required even when the volume is given.
    auto missing = call("catalog_children", R"({"volumeUuid":"A"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `dir` for command `catalog_children`: command catalog_children missing required key dir");
}

TEST_F(BrowseCommands, CatalogueErrorsArriveAsTheirDisplayText) {
    // Dropping the assets table makes every listed command meet a database error.
    h_->repo()->with_connection([](quarn_core::sqlite::Connection& c) { return c.execute_batch("DROP TABLE assets"); });
    for (auto [name, payload] : std::vector<std::pair<std::string, std::string>>{
             {"list_assets", R"({"limit":5,"offset":0})"},
             {"list_assets_in_dir", R"({"volumeUuid":"A","dir":"sfx","limit":5,"offset":0})"},
             {"collect_view_keys", R"({"query":""})"},
             {"catalog_children", R"({"volumeUuid":"A","dir":""})"},
             {"rebuild_search_index", R"({})"},
         }) {
        auto r = call(name, payload);
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(r.error(), ::testing::StartsWith("database error: ")) << name;
    }
}

TEST_F(BrowseCommands, RebuildReportsProgressAndTheCount) {
    // The online volumes A and C hold 4 + 1 assets, hence 5. Progress is sent as two events:
    // before any row is rebuilt and once every row is done.
    auto r = call("rebuild_search_index", R"({"onlineVolumes":["A","C"]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "5");
    auto events = h_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "search-index-rebuild");
    EXPECT_EQ(events[0].second.dump(), R"({"done":0,"total":5})");
    EXPECT_EQ(events[1].second.dump(), R"({"done":5,"total":5})");
    // The rebuilt rows are found again.
    EXPECT_EQ(ids(call("search_assets", R"({"query":"hinge","limit":5,"offset":0})")), Strs{"C:sfx/door hinge.wav"});
    // An empty volume string rebuilds no assets, although A is listed online.
    EXPECT_EQ(call("rebuild_search_index", R"({"volume":"","onlineVolumes":["A"]})")->dump(), "0");
}

TEST_F(BrowseCommands, SingleTextTranslations) {
    // Blank text and English queries give null. Other answers must equal the library's own
    // translations of the same text.
    EXPECT_EQ(call("en_to_zh", R"({"text":"   "})")->dump(), "null");
    EXPECT_EQ(call("translate_query", R"({"query":"door"})")->dump(), "null");
    auto zh = call("en_to_zh", R"({"text":"door"})");
    ASSERT_TRUE(zh && zh->is_string()) << (zh ? zh->dump() : zh.error());
    EXPECT_EQ(zh->get<std::string>(), *quarn_core::translate::en_to_zh("door"));
    auto en = call("translate_query", R"({"query":"雷声"})");
    ASSERT_TRUE(en && en->is_string()) << (en ? en->dump() : en.error());
    EXPECT_EQ(en->get<std::string>(), *quarn_core::translate::zh_to_en("雷声"));
    // A number in place of the text is rejected, with the serde-style type message.
    auto bad = call("en_to_zh", R"({"text":5})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `text` for command `en_to_zh`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace corvane_test
