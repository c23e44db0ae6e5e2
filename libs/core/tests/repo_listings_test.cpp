/*
 * Exercises the repository's read-only listing queries on a TempCatalog: paged asset listings and
 * their sorted forms, key pages resumed after the last key, folder listings and counts,
 * absolute-path lookups, a volume's relative paths and root name, and the errors once the assets
 * table is gone. Rows go in through upsert_assets or upsert_asset built with make_asset, and
 * answers are flattened to "volume:rel_path" strings so a whole answer compares in one EXPECT_EQ.
 * One scope rule runs through the file: a named volume overrides the online list, an empty online
 * list selects nothing, and no list selects every volume.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "test_support.hpp"

namespace {

using quarn_core::AbsPathPair;
using quarn_core::AssetFile;
using quarn_core::OptionalList;
using quarn_core::SearchSort;
using quarn_core::StableId;
using quarn_core::testing::make_asset;
using quarn_core::testing::TempCatalog;
using Keys = std::vector<std::string>;

// Fixture owning a TempCatalog; add and add_one assert each write and print the error text when it
// fails.
class Listings : public ::testing::Test {
protected:
    void add(const std::vector<std::pair<std::string, std::string>>& rows) {
        std::vector<AssetFile> assets;
        for (const auto& [volume, rel] : rows) assets.push_back(make_asset(volume, rel));
        auto r = cat_.repo().upsert_assets(assets);
        ASSERT_TRUE(r) << r.error().display();
    }
    void add_one(const AssetFile& a) {
        auto r = cat_.repo().upsert_asset(a);
        ASSERT_TRUE(r) << r.error().display();
    }

    // "volume:rel_path" of every row, in answer order.
    static Keys keys(const quarn_core::Result<std::vector<AssetFile>>& r) {
        // A failed query is reported here and answers an empty list, so the caller's comparison
        // fails too.
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        Keys out;
        if (r)
            for (const AssetFile& a : *r) out.push_back(a.id.volume_uuid + ":" + a.id.rel_path);
        return out;
    }
    Keys in_dir(const std::string& volume, const std::string& dir) {
        return keys(cat_.repo().list_assets_in_dir(volume, dir, 100, 0));
    }
    // Every key of the scope, in pages of `page` each taken from where the last one ended.
    Keys key_pages(const OptionalList& online, std::uint32_t page) {
        Keys out;
        std::optional<StableId> after;
        // The guard caps the walk at 5000 pages, so a query that never answers an empty page ends
        // instead of looping forever.
        for (int guard = 0; guard < 5000; ++guard) {
            auto r = cat_.repo().list_asset_keys_after(online, after, page);
            EXPECT_TRUE(r) << (r ? "" : r.error().display());
            // An empty page marks the end; an error also stops the walk after being reported.
            if (!r || r->empty()) break;
            for (const StableId& k : *r) out.push_back(k.volume_uuid + ":" + k.rel_path);
            // The next request resumes after this page's last key, never by offset.
            after = r->back();
        }
        return out;
    }

    TempCatalog cat_;
};

TEST_F(Listings, CatalogueScopeTakesTheVolumeFirstThenTheList) {
    add({{"A", "a1.wav"}, {"A", "a2.wav"}, {"B", "b1.wav"}, {"C", "c1.wav"}});
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        OptionalList online;
        Keys want;
    };
    // Duplicate ids in the list still give each row once (C:c1.wav), and an empty volume text
    // matches no row rather than meaning no volume.
    const std::vector<Case> cases{
        {"volume wins over the list", "B", Keys{"A", "C"}, {"B:b1.wav"}},
        {"volume wins over an empty list", "B", Keys{}, {"B:b1.wav"}},
        {"neither: everything", std::nullopt, std::nullopt, {"A:a1.wav", "A:a2.wav", "B:b1.wav", "C:c1.wav"}},
        {"empty list: nothing", std::nullopt, Keys{}, {}},
        {"list of two", std::nullopt, Keys{"C", "A"}, {"A:a1.wav", "A:a2.wav", "C:c1.wav"}},
        {"duplicate ids bound as they come", std::nullopt, Keys{"C", "C"}, {"C:c1.wav"}},
        {"empty volume text matches nothing", "", std::nullopt, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys(cat_.repo().list_assets(c.volume, 100, 0, c.online)), c.want) << c.name;
}

// Default order is byte-wise, so y/BOOM.wav precedes y/boom.wav because upper-case letters sort
// first, and A:x/same.wav precedes B:x/same.wav.
TEST_F(Listings, RowsEqualUnderTheOrderStandInVolumeThenPathOrder) {
    add({{"B", "x/same.wav"}, {"A", "x/same.wav"}, {"A", "a.wav"}, {"B", "y/boom.wav"}, {"A", "z/boom.wav"},
         {"A", "y/BOOM.wav"}});
    // Default order: the relative path, then the volume.
    EXPECT_EQ(keys(cat_.repo().list_assets(std::nullopt, 100, 0, std::nullopt)),
              (Keys{"A:a.wav", "A:x/same.wav", "B:x/same.wav", "A:y/BOOM.wav", "B:y/boom.wav", "A:z/boom.wav"}));
    // By name (no regard to case): equal names by volume, then by path.
    EXPECT_EQ(keys(cat_.repo().list_assets_sorted(std::nullopt, 100, 0, std::nullopt, SearchSort{"name", false})),
              (Keys{"A:a.wav", "A:y/BOOM.wav", "A:z/boom.wav", "B:y/boom.wav", "A:x/same.wav", "B:x/same.wav"}));
    // Descending by name reverses only the names; ties within same.wav and boom.wav still run
    // volume then path ascending: A:y/BOOM, A:z/boom, B:y/boom.
    EXPECT_EQ(keys(cat_.repo().list_assets_sorted(std::nullopt, 100, 0, std::nullopt, SearchSort{"name", true})),
              (Keys{"A:x/same.wav", "B:x/same.wav", "A:y/BOOM.wav", "A:z/boom.wav", "B:y/boom.wav", "A:a.wav"}));
}

TEST_F(Listings, KeyPagesFollowTheListingOrderFromWhereTheLastEnded) {
    add({{"B", "x/same.wav"}, {"A", "x/same.wav"}, {"A", "a.wav"}, {"B", "y/boom.wav"}, {"A", "z/boom.wav"},
         {"A", "y/BOOM.wav"}, {"C", "c.wav"}});
    // Scopes: none, two volumes in reverse order, a repeated id, an empty list and an unknown id;
    // each must page to exactly what one listing gives.
    for (const OptionalList& online : {OptionalList{}, OptionalList{Keys{"B", "A"}}, OptionalList{Keys{"C", "C"}},
                                       OptionalList{Keys{}}, OptionalList{Keys{"none"}}}) {
        const Keys listed = keys(cat_.repo().list_assets(std::nullopt, 100, 0, online));
        // Page sizes 1 and 2 cut inside runs of equal paths; 100 takes everything in one page.
        for (std::uint32_t page : {1u, 2u, 100u})
            EXPECT_EQ(key_pages(online, page), listed) << ::testing::PrintToString(online) << ", pages of " << page;
    }
    // A key that is gone still marks a place: the next page starts after it.
    auto next = cat_.repo().list_asset_keys_after(std::nullopt, StableId{"C", "x/same.wav"}, 1);
    ASSERT_TRUE(next);
    // C:x/same.wav has no row, yet it sorts after A and B at x/same.wav, so the next key is the
    // following path, A:y/BOOM.wav.
    EXPECT_EQ(*next, (std::vector<StableId>{{"A", "y/BOOM.wav"}}));
    // A page size of 0 answers nothing.
    EXPECT_TRUE(cat_.repo().list_asset_keys_after(std::nullopt, std::nullopt, 0).value().empty());
}

TEST_F(Listings, KeyPagesAreTheSameWhetherTheScopeIsWalkedOrMerged) {
    // Equal paths on four volumes, the empty volume id among them, and beside them a volume
    // with more rows among their paths than the walk passes over outside a scope: a scope
    // without it merges its volumes, a scope with it walks.
    add({{"B", "x/same.wav"}, {"A", "x/same.wav"}, {"A", "a.wav"}, {"B", "y/boom.wav"}, {"A", "z/boom.wav"},
         {"A", "y/BOOM.wav"}, {"C", "c.wav"}, {"", "x/same.wav"}, {"AA", "x/same.wav"}});
    std::vector<std::pair<std::string, std::string>> large;
    // Paths from x/f10000 upward sort after a.wav and before x/same.wav, so F's rows fall among
    // the small volumes' paths.
    for (std::int64_t i = 0; i < quarn_core::SqliteRepository::kKeyWalkOutsideRows; ++i)
        large.emplace_back("F", "x/f" + std::to_string(10000 + i) + ".wav");
    add(large);
    // Repeated, empty and unknown ids are included; only the last scope holds F.
    const OptionalList scopes[] = {
        OptionalList{Keys{"A"}},           OptionalList{Keys{"B", "A"}},      OptionalList{Keys{"C", "A", "C"}},
        OptionalList{Keys{"", "B"}},       OptionalList{Keys{"AA", "A", "B"}}, OptionalList{Keys{"A", "none"}},
        OptionalList{Keys{"F", "A"}}};
    for (const OptionalList& online : scopes) {
        // A limit of 10000 takes every row of these scopes in one listing, the reference each
        // paging must match.
        const Keys listed = keys(cat_.repo().list_assets(std::nullopt, 10000, 0, online));
        for (std::uint32_t page : {1u, 2u, 3u, 10000u})
            EXPECT_EQ(key_pages(online, page), listed) << ::testing::PrintToString(online) << ", pages of " << page;
    }
    // The same before the path index is made (an older catalogue's first minutes).
    cat_.exec("DROP INDEX idx_assets_path_volume");
    for (const OptionalList& online : scopes)
        EXPECT_EQ(key_pages(online, 2), keys(cat_.repo().list_assets(std::nullopt, 10000, 0, online)))
            << ::testing::PrintToString(online) << ", no path index";
    // A key of a volume outside the scope still marks a place.
    auto next = cat_.repo().list_asset_keys_after(Keys{"B", "A", "C"}, StableId{"AA", "x/same.wav"}, 2);
    ASSERT_TRUE(next) << next.error().display();
    // At x/same.wav the volumes run "", A, AA, B, so after AA the scope's next key is
    // B:x/same.wav, and A:y/BOOM.wav fills the page of 2.
    EXPECT_EQ(*next, (std::vector<StableId>{{"B", "x/same.wav"}, {"A", "y/BOOM.wav"}}));
}

TEST_F(Listings, UnknownOrMissingSortKeepsTheDefaultOrder) {
    add({{"A", "b/2.wav"}, {"A", "a/9.wav"}, {"A", "c/1.wav"}});
    const Keys by_path{"A:a/9.wav", "A:b/2.wav", "A:c/1.wav"};
    for (const std::optional<SearchSort>& sort :
         {std::optional<SearchSort>{}, std::optional<SearchSort>{SearchSort{"size", true}},
          std::optional<SearchSort>{SearchSort{"Name", true}}}) {
        // "size" is unknown and "Name" differs in case from "name", so both, like no sort, keep
        // path order.
        EXPECT_EQ(keys(cat_.repo().list_assets_sorted("A", 100, 0, std::nullopt, sort)), by_path);
        EXPECT_EQ(keys(cat_.repo().list_assets_in_dir_sorted("A", "", 100, 0, sort)), by_path);
    }
    // Ascending by name the files read 1.wav, 2.wav, 9.wav, which reverses their folders' order.
    EXPECT_EQ(keys(cat_.repo().list_assets_in_dir_sorted("A", "", 100, 0, SearchSort{"name", false})),
              (Keys{"A:c/1.wav", "A:b/2.wav", "A:a/9.wav"}));
}

TEST_F(Listings, PagesAreCutInTheDatabase) {
    add({{"A", "1.wav"}, {"A", "2.wav"}, {"A", "3.wav"}, {"A", "d/4.wav"}});
    // Limit 2 from offset 1 of 1, 2, 3, d/4 gives 2 and 3.
    EXPECT_EQ(keys(cat_.repo().list_assets(std::nullopt, 2, 1, std::nullopt)), (Keys{"A:2.wav", "A:3.wav"}));
    // A limit of 0 gives no rows, not all of them.
    EXPECT_EQ(keys(cat_.repo().list_assets(std::nullopt, 0, 0, std::nullopt)), Keys{});
    EXPECT_EQ(keys(cat_.repo().list_assets(std::nullopt, 10, 4, std::nullopt)), Keys{});
    // The largest uint32 offset gives an empty page, not an error.
    EXPECT_EQ(keys(cat_.repo().list_assets(std::nullopt, 10, 4294967295u, Keys{"A"})), Keys{});
    // The root folder "" lists every row of the volume, here from offset 2.
    EXPECT_EQ(keys(cat_.repo().list_assets_in_dir("A", "", 2, 2)), (Keys{"A:3.wav", "A:d/4.wav"}));
    EXPECT_EQ(keys(cat_.repo().list_assets_in_dir("A", "d", 0, 0)), Keys{});
}

TEST_F(Listings, FolderListingTakesOnlyPathsBelowTheFolderByteForByte) {
    add({{"V", "Rain/a.wav"}, {"V", "Rain/Heavy/b.wav"}, {"V", "Rain.wav"}, {"V", "Rainfall/c.wav"}, {"V", "Rain"},
         {"V", "rain/d.wav"}, {"V", "Été/e.wav"}, {"V", "été/f.wav"}, {"W", "Rain/w.wav"}, {"V", "Rain0/g.wav"}});
    // Only paths under "Rain/" are taken: Rain.wav, Rainfall, the Rain row itself and Rain0 stay
    // out, Rain0 because '0' is the byte right after '/'; Rain/Heavy comes first since 'H' sorts
    // before 'a'.
    EXPECT_EQ(in_dir("V", "Rain"), (Keys{"V:Rain/Heavy/b.wav", "V:Rain/a.wav"}));
    // Different folders on a case-sensitive file system, ASCII or not.
    EXPECT_EQ(in_dir("V", "rain"), (Keys{"V:rain/d.wav"}));
    EXPECT_EQ(in_dir("V", "été"), (Keys{"V:été/f.wav"}));
    // A trailing slash matches nothing.
    EXPECT_EQ(in_dir("V", "Rain/"), Keys{});
    // The empty folder lists all nine rows of V, leaving W's row out.
    EXPECT_EQ(in_dir("V", "").size(), 9u);
}

TEST_F(Listings, WildcardsInFolderNamesMatchOnlyThemselves) {
    add({{"V", "50%_off/a.wav"}, {"V", "50%_off/x/b.wav"}, {"V", "50Xoff/c.wav"}, {"V", "50%Aoff/d.wav"},
         {"V", "a\\b/e.wav"}, {"V", "aXb/f.wav"}});
    // % and _ are LIKE wildcards, yet 50Xoff and 50%Aoff, which they would match, stay out, and
    // the backslash matches only itself.
    EXPECT_EQ(in_dir("V", "50%_off"), (Keys{"V:50%_off/a.wav", "V:50%_off/x/b.wav"}));
    EXPECT_EQ(in_dir("V", "a\\b"), (Keys{"V:a\\b/e.wav"}));
    // The count matches folder names just as literally.
    EXPECT_EQ(cat_.repo().count_assets_in_dir("V", "50%_off").value_or(-1), 2);
}

TEST_F(Listings, FolderCountTakesTheFolderRowAndEverythingBelow) {
    add({{"V", "Rain"}, {"V", "Rain/a.wav"}, {"V", "Rain/x/b.wav"}, {"V", "Rainfall/c.wav"}, {"V", "rain/d.wav"},
         {"W", "Rain/e.wav"}, {"V", "top.wav"}});
    struct Case {
        std::string volume, dir;
        std::int64_t want;
    };
    // The count takes the folder's own row: Rain gives 3 (Rain, Rain/a.wav, Rain/x/b.wav), while
    // the empty folder and a trailing slash count 0, unlike the listing of "", which returns every
    // row.
    for (const Case& c : std::vector<Case>{{"V", "Rain", 3}, {"V", "rain", 1}, {"V", "Rain/x", 1},
                                           {"V", "", 0}, {"V", "Rain/", 0}, {"X", "Rain", 0}}) {
        auto n = cat_.repo().count_assets_in_dir(c.volume, c.dir);
        ASSERT_TRUE(n) << n.error().display();
        EXPECT_EQ(*n, c.want) << c.volume << " " << c.dir;
    }
}

TEST_F(Listings, AbsolutePathsUnderAFolder) {
    add({{"V", "Rain"}, {"V", "Rain/a.wav"}, {"V", "rain/b.wav"}, {"V", "top.wav"}, {"W", "Rain/c.wav"}});
    // A NULL abs_path comes back as empty text.
    cat_.exec("UPDATE assets SET abs_path = NULL WHERE rel_path = 'top.wav'");
    auto sorted = [](quarn_core::Result<std::vector<AbsPathPair>> r) {
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        std::vector<std::string> out;
        if (r)
            for (const auto& [id, abs] : *r) out.push_back(id.volume_uuid + ":" + id.rel_path + "=" + abs);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Unlike the listing, this lookup includes the Rain row itself; make_asset's paths lie under
    // /Volumes/<volume>.
    EXPECT_EQ(sorted(cat_.repo().assets_abs_in_dir("V", "Rain")),
              (Keys{"V:Rain/a.wav=/Volumes/V/Rain/a.wav", "V:Rain=/Volumes/V/Rain"}));
    // The empty folder takes every row of V, top.wav with empty text.
    EXPECT_EQ(sorted(cat_.repo().assets_abs_in_dir("V", "")),
              (Keys{"V:Rain/a.wav=/Volumes/V/Rain/a.wav", "V:Rain=/Volumes/V/Rain", "V:rain/b.wav=/Volumes/V/rain/b.wav",
                    "V:top.wav="}));
    EXPECT_EQ(sorted(cat_.repo().assets_abs_in_dir("X", "")), Keys{});
}

TEST_F(Listings, AbsolutePathsOfKeysFollowTheKeys) {
    add({{"V", "a.wav"}, {"V", "c.wav"}, {"V", "n.wav"}});
    // An empty key list answers an empty list.
    EXPECT_EQ(cat_.repo().assets_abs_by_keys({}).value(), std::vector<AbsPathPair>{});

    const StableId a{"V", "a.wav"}, missing{"V", "b.wav"}, c{"V", "c.wav"};
    // Pairs follow the key order, a repeated key repeats its pair, a missing key is skipped, and
    // volume ids compare case-sensitively, so "v" finds nothing.
    auto r = cat_.repo().assets_abs_by_keys({c, missing, a, c, StableId{"v", "a.wav"}});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (std::vector<AbsPathPair>{{c, "/Volumes/V/c.wav"}, {a, "/Volumes/V/a.wav"}, {c, "/Volumes/V/c.wav"}}));

    // A row without a path gives no pair and keeps none of the others out.
    cat_.exec("UPDATE assets SET abs_path = NULL WHERE rel_path = 'n.wav'");
    auto pathless = cat_.repo().assets_abs_by_keys({a, StableId{"V", "n.wav"}, c});
    ASSERT_TRUE(pathless) << pathless.error().display();
    EXPECT_EQ(*pathless, (std::vector<AbsPathPair>{{a, "/Volumes/V/a.wav"}, {c, "/Volumes/V/c.wav"}}));
}

TEST_F(Listings, RelativePathsOfAVolume) {
    add({{"V", "a.wav"}, {"V", "d/b.wav"}, {"W", "c.wav"}});
    auto r = cat_.repo().volume_rel_paths("V");
    ASSERT_TRUE(r) << r.error().display();
    // Sorted so only the set of paths is compared.
    std::sort(r->begin(), r->end());
    EXPECT_EQ(*r, (Keys{"a.wav", "d/b.wav"}));
    EXPECT_EQ(cat_.repo().volume_rel_paths("X").value(), Keys{});
}

TEST_F(Listings, RootNameIsTheLastComponentOfTheDiskRoot) {
    struct Case {
        const char* volume;
        const char* abs;  // nullptr: NULL
        const char* rel;
        const char* want;
    };
    // The root is abs_path with rel_path cut off the end: /Volumes/SFX/ gives SFX; home's root is
    // /, which has no last component; moved's path does not end with its rel_path; the doubled
    // slash is skipped to give Lib; and a relative Lib/ also gives Lib.
    const std::vector<Case> cases{
        {"sfx", "/Volumes/SFX/Rain/r1.wav", "Rain/r1.wav", "SFX"},
        {"home", "/Users/ann/Sounds/a.wav", "Users/ann/Sounds/a.wav", ""},
        {"moved", "/Volumes/Old/x.wav", "Rain/x.wav", ""},
        {"slashes", "/media/Lib//a.wav", "a.wav", "Lib"},
        {"bare", "Lib/a.wav", "a.wav", "Lib"},
        {"empty", "", "a.wav", ""},
        {"null", nullptr, "a.wav", ""},
    };
    for (const Case& c : cases) {
        AssetFile a = make_asset(c.volume, c.rel);
        a.abs_path = c.abs ? c.abs : "";
        add_one(a);
        // NULL can only be set afterwards, since the asset's field holds text.
        if (!c.abs) cat_.exec(std::string("UPDATE assets SET abs_path = NULL WHERE volume_uuid = '") + c.volume + "'");
    }
    for (const Case& c : cases) EXPECT_EQ(cat_.repo().volume_root_name(c.volume), c.want) << c.volume;
    // An unknown volume gives an empty name.
    EXPECT_EQ(cat_.repo().volume_root_name("none"), "");
}

TEST_F(Listings, DatabaseFailuresAreDatabaseErrors) {
    add({{"V", "a.wav"}});
    cat_.exec("DROP TABLE assets");
    // Both listings report the dropped table as a Database error rather than an empty answer.
    for (auto r : {cat_.repo().list_assets(std::nullopt, 10, 0, std::nullopt),
                   cat_.repo().list_assets_in_dir("V", "d", 10, 0)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), quarn_core::Error::Kind::Database);
    }
    EXPECT_FALSE(cat_.repo().list_asset_keys_after(std::nullopt, StableId{"V", "a.wav"}, 10));
    EXPECT_FALSE(cat_.repo().count_assets_in_dir("V", "d"));
    EXPECT_FALSE(cat_.repo().volume_rel_paths("V"));
    // volume_root_name has no error result and answers empty text instead.
    EXPECT_EQ(cat_.repo().volume_root_name("V"), "");
}

}  // namespace
