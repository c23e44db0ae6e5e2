// Which listing answers a view, and the walk through its pages, over a real catalogue.
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_desktop/view_keys.hpp"
#include "quarn_core/sqlite_repository.hpp"

namespace {

namespace vk = corvane_desktop::view_keys;
using quarn_core::AssetFile;
using quarn_core::OptionalList;
using quarn_core::SearchScope;
using Strs = std::vector<std::string>;

// Turns a possibly null C string into an optional, so the cases below can write s("V") for a value
// and {} for an absent one; a null pointer gives nullopt, never an empty string.
std::optional<std::string> s(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

// Each case pairs a ViewArgs of query, folder volume, folder path, UCS filter and online volume
// list with the source choose() must pick. Read together, the cases say: a query counts as blank
// after trimming whitespace (tabs and a full-width space included) but passes on untrimmed; a
// blank UCS filter counts as absent; a folder path without its volume is ignored.
TEST(ViewSource, DecisionTable) {
    struct Case {
        const char* name;
        vk::ViewArgs args;
        vk::ViewSource want;
    };
    // One non-empty online list shared by the cases, so each can show whether that list or the
    // folder volume ends up in the chosen source.
    const OptionalList online = Strs{"A", "B"};
    const std::vector<Case> cases{
        {"query and UCS: the UCS listing with the query; the folder has no effect",
         {"door", s("V"), s("sfx"), s("DOORWood"), online},
         vk::ByUcs{"DOORWood", s("V"), online, s("door")}},
        {"query and UCS without anything else",
         {" door ", {}, {}, s(" DOOR "), {}},
         vk::ByUcs{" DOOR ", {}, {}, s(" door ")}},
        {"query, blank UCS counts as absent; the online list wins over the volume",
         {"door", s("V"), s("sfx"), s("  "), online},
         vk::BySearch{"door", SearchScope{"sfx", {}, online}}},
        {"query with an empty online list keeps the empty list",
         {"door", s("V"), {}, {}, Strs{}},
         vk::BySearch{"door", SearchScope{"", {}, Strs{}}}},
        {"query with only the folder volume: scoped to that volume",
         {"door", s("V"), {}, {}, {}},
         vk::BySearch{"door", SearchScope{"", s("V"), {}}}},
        {"query with volume and folder",
         {"door", s("V"), s("sfx/doors"), {}, {}},
         vk::BySearch{"door", SearchScope{"sfx/doors", s("V"), {}}}},
        {"query with a folder but no volume: the whole catalogue",
         {"door", {}, s("sfx"), {}, {}},
         vk::BySearch{"door", std::nullopt}},
        {"blank query with both folder filters: the folder, UCS and online ignored",
         {" \t", s("V"), s("sfx"), s("DOORWood"), online},
         vk::ByFolder{"V", "sfx"}},
        {"blank query with only the folder volume: the online volumes, not that volume",
         {"   ", s("V"), {}, {}, online},
         vk::ByListing{online}},
        {"blank query, nothing given: the whole catalogue",
         {"", {}, s("sfx"), {}, {}},
         vk::ByListing{{}}},
        {"blank query with both folder filters and a UCS filter: the folder",
         {"", s("V"), s("sfx"), s("DOORWood"), online},
         vk::ByFolder{"V", "sfx"}},
        {"blank query, no folder pair, UCS filter",
         {"", s("V"), {}, s("DOORWood"), online},
         vk::ByUcs{"DOORWood", s("V"), online, {}}},
        {"blank query and a blank UCS filter: nothing",
         {"\u3000", {}, {}, s(" "), online},
         vk::NoView{}},
    };
    // The case name goes into the failure message, so a failing row of the table can be found; the
    // comparison needs ViewSource to support ==.
    for (const Case& c : cases) EXPECT_EQ(vk::choose(c.args), c.want) << c.name;
}

// Each test gets a fresh temporary directory holding its own catalogue file, so rows never leak
// from one test into another.
class ViewKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the template sits in a
        // mutable std::string and is passed through data().
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-viewkeys-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        dir_ = tmpl;
        // value() is taken at once, so a catalogue that fails to open stops the test here.
        repo_ = quarn_core::SqliteRepository::open(dir_ / "quarn.db").value();
    }
    void TearDown() override {
        // The fixture's reference to the repository is dropped before the directory holding its
        // database file is removed.
        repo_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Builds a minimal row. file_name is the text after the last '/'; with no '/', rfind gives
    // npos and npos + 1 wraps to 0, so "x.wav" names itself. abs_path is only "/" plus the
    // relative path and points at no real file.
    static AssetFile asset(std::string volume, std::string rel, std::optional<std::string> zh = {}) {
        AssetFile a;
        a.id = {std::move(volume), std::move(rel)};
        a.file_name = a.id.rel_path.substr(a.id.rel_path.rfind('/') + 1);
        a.ext = "wav";
        a.description_zh = std::move(zh);
        a.abs_path = "/" + a.id.rel_path;
        return a;
    }
    // An ASSERT inside a helper only returns from the helper, so a failed upsert is reported here
    // but the calling test goes on.
    void add(const std::vector<AssetFile>& rows) { ASSERT_TRUE(repo_->upsert_assets(rows)); }

    std::filesystem::path dir_;
    std::shared_ptr<quarn_core::SqliteRepository> repo_;
};

// The expected request counts hold for a page of 10,000: 9,999 keys fit one short page, while
// exactly 10,000 need a second request that comes back empty before the walk can stop.
TEST_F(ViewKeys, PagesEndAfterTheFirstShortPage) {
    // x/a: 9,999 assets; x: 10,000; the volume: 10,001.
    std::vector<AssetFile> rows;
    // The six-digit names (100000 to 109998) sort in the same order as their numbers, so paging by
    // path never interleaves them.
    for (int i = 0; i < 9999; ++i) rows.push_back(asset("V", "x/a/" + std::to_string(100000 + i) + ".wav"));
    // One more asset under x but outside x/a brings x to 10,000, exactly one full page.
    rows.push_back(asset("V", "x/b/last.wav"));
    // A row outside x makes the whole volume, read with the empty dir, 10,001 rows: one full page
    // plus one.
    rows.push_back(asset("V", "y/other.wav"));
    add(rows);
    struct Case {
        std::string dir;
        std::size_t keys;
        int requests;
    };
    // Each case gives a folder, the keys the walk must return and how many page requests it may
    // make; "none" is a folder with no assets, which answers one empty page.
    for (const Case& c : std::vector<Case>{{"x/a", 9999, 1}, {"x", 10000, 2}, {"", 10001, 2}, {"none", 0, 1}}) {
        std::vector<std::uint32_t> offsets;
        // The fetch callback records each offset it is asked for, so the test can check how many
        // requests the walk made and where each one started.
        auto keys = vk::collect_pages([&](std::uint32_t limit, std::uint32_t offset) {
            EXPECT_EQ(limit, vk::kPageSize);
            offsets.push_back(offset);
            return repo_->list_assets_in_dir("V", c.dir, limit, offset);
        });
        ASSERT_TRUE(keys) << keys.error().display();
        EXPECT_EQ(keys->size(), c.keys) << c.dir;
        EXPECT_EQ(offsets.size(), static_cast<std::size_t>(c.requests)) << c.dir;
        // A second request must start right after the first full page, at offset kPageSize.
        if (offsets.size() == 2) {
            EXPECT_EQ(offsets[1], vk::kPageSize);
        }
    }
}

// collect() over a ByListing must return the same keys, in the same order, as a plain walk by
// offset over list_assets, whichever online list is used.
TEST_F(ViewKeys, SelectAllAnswersWhatTheListingPagesAnswer) {
    // Two volumes holding the same paths, so equal paths stand in volume order; 10,000 rows,
    // then one more.
    std::vector<AssetFile> rows;
    // i % 2 puts odd i on A and even i on B, and i / 2 gives each pair the same path, so 5,000
    // paths appear twice each: 10,000 rows, one full page.
    for (int i = 0; i < 10000; ++i) rows.push_back(asset(i % 2 ? "A" : "B", "x/" + std::to_string(100000 + i / 2)));
    add(rows);
    // The reference answer: collect_pages driven by plain offsets over list_assets for the same
    // online list.
    auto by_offset = [&](const OptionalList& online) {
        return vk::collect_pages([&](std::uint32_t limit, std::uint32_t offset) {
            return repo_->list_assets(std::nullopt, limit, offset, online);
        });
    };
    for (std::size_t total : {10000u, 10001u}) {
        // The second round adds a/first, which sorts before every x/ path, taking the catalogue to
        // 10,001 rows so the listing runs past one page.
        if (total == 10001u) add({asset("A", "a/first")});
        // The lists are: absent (the whole catalogue), B alone, and both volumes given in reverse
        // order.
        for (const OptionalList& online : {OptionalList{}, OptionalList{Strs{"B"}}, OptionalList{Strs{"B", "A"}}}) {
            auto keys = vk::collect(*repo_, vk::ByListing{online});
            ASSERT_TRUE(keys) << keys.error().display();
            EXPECT_EQ(*keys, by_offset(online).value()) << total;
            // The total is only checked where every volume is shown; B alone holds 5,000 rows, or
            // 5,000 in the second round too.
            if (!online || online->size() == 2) {
                EXPECT_EQ(keys->size(), total);
            }
        }
    }
}

// Runs the n-th of `writes` just before the (n + 2)-th statement of the reader's connection
// starts: between two pages of a walk that reads each page with one statement.
class WritesBetweenPages {
public:
    // Registers on_statement as a SQLite statement trace on the reader's connection, with this
    // object as its context; SQLITE_TRACE_STMT calls it as each statement starts.
    WritesBetweenPages(quarn_core::SqliteRepository& reader, std::vector<std::function<void()>> writes)
        : reader_(reader), writes_(std::move(writes)) {
        reader_.with_connection([this](quarn_core::sqlite::Connection& c) {
            return sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &on_statement, this);
        });
    }
    // Clears the trace (mask 0, no callback) so the reader's connection never calls into this
    // object after it is gone.
    ~WritesBetweenPages() {
        reader_.with_connection(
            [](quarn_core::sqlite::Connection& c) { return sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
    }
    // The registered trace keeps this object's address, so copies are not allowed.
    WritesBetweenPages(const WritesBetweenPages&) = delete;
    WritesBetweenPages& operator=(const WritesBetweenPages&) = delete;

    // How many of the writes have run so far; the test compares it with the number given to see
    // that the walk went on past them.
    std::size_t done() const { return next_; }

private:
    // The first statement runs nothing; each later one runs the next write until all have run.
    // With two writes: statement 1 nothing, statement 2 runs write 0, statement 3 runs write 1,
    // later statements nothing. The writes run inside the reader's trace callback but through
    // their own connection; returning 0 is what SQLite expects from a trace callback.
    static int on_statement(unsigned, void* self, void*, void*) {
        auto* w = static_cast<WritesBetweenPages*>(self);
        if (w->statements_++ > 0 && w->next_ < w->writes_.size()) w->writes_[w->next_++]();
        return 0;
    }
    quarn_core::SqliteRepository& reader_;
    std::vector<std::function<void()>> writes_;
    std::size_t statements_ = 0, next_ = 0;
};

// A walk of the whole listing must return each key that stayed through all writes exactly once,
// each key touched by a write at most once, no key from a volume that is not online, and no key
// that never existed.
TEST_F(ViewKeys, SelectAllNeitherRepeatsNorSkipsAKeyWhenWritesComeBetweenPages) {
    using quarn_core::StableId;
    // 21,000 paths on B, every fourth also on A, equal paths in volume order. The first page
    // of the whole catalogue ends at x/107999 of B and that of B alone at x/109999; the second
    // pages end about 8,000 and 10,000 paths further.
    std::vector<AssetFile> rows;
    // Every i divisible by 4 also goes on A: 5,250 rows on A and 21,000 on B, with shared paths in
    // volume order.
    for (int i = 0; i < 21000; ++i) {
        const std::string path = "x/" + std::to_string(100000 + i);
        if (i % 4 == 0) rows.push_back(asset("A", path));
        rows.push_back(asset("B", path));
    }
    // One batch of changes run between two pages: rows added, rows deleted by key, and rows
    // renamed to a new path on the same volume.
    struct Write {
        std::vector<StableId> added, deleted;
        std::vector<std::pair<StableId, std::string>> moved;  // renamed on its disk: a new key
    };
    const std::vector<Write> writes{
        // After the first page: rows before and after where it ended, the rows it ended on,
        // rows passed moved ahead and further back, a row ahead moved back.
        {.added = {{"A", "a/new"}, {"B", "x/102000b"}, {"A", "x/108500b"}, {"B", "x/115000b"}, {"B", "z/last"}},
         .deleted = {{"A", "x/100008"}, {"B", "x/107999"}, {"B", "x/109999"}, {"A", "x/112000"}, {"B", "x/111999"}},
         .moved = {{{"A", "x/100100"}, "x/113000c"}, {{"B", "x/100200"}, "a/moved"}, {{"B", "x/112000"}, "a/back"}}},
        // After the second.
        {.added = {{"B", "x/100300b"}, {"A", "x/120000b"}, {"B", "x/120500b"}},
         .deleted = {{"A", "x/105500"}, {"B", "x/115999"}, {"B", "x/120600"}},
         .moved = {{{"B", "x/106001"}, "y/moved"}}},
    };
    // The rows go into the fixture's catalogue once; each walk below works on its own copy of it.
    add(rows);
    // Three walks: the whole catalogue, both volumes listed, and B alone.
    for (const OptionalList& online : {OptionalList{}, OptionalList{Strs{"A", "B"}}, OptionalList{Strs{"B"}}}) {
        SCOPED_TRACE(online ? std::to_string(online->size()) + " online volumes" : "the whole catalogue");
        // A copy of the catalogue for each walk, read and written through connections of their own.
        const std::filesystem::path file = dir_ / ("walk-" + std::to_string(online ? online->size() : 0) + ".db");
        ASSERT_TRUE(repo_->with_connection([&](quarn_core::sqlite::Connection& c) -> quarn_core::Status {
            // VACUUM INTO writes a copy of the database to the given file, so the writes of one
            // walk never show up in the next.
            auto copy = c.prepare("VACUUM INTO ?1");
            if (!copy) return std::unexpected(copy.error());
            if (auto r = copy->bind(1, file.string()).execute(); !r) return std::unexpected(r.error());
            return {};
        }));
        // Reader and writer are separate repositories on the same file, so the writer's changes
        // land through another connection and can only be seen by the reader's next statement.
        auto reader = quarn_core::SqliteRepository::open(file).value();
        auto writer = quarn_core::SqliteRepository::open(file).value();

        // Every key there ever was, and whether it was there throughout.
        std::map<vk::ViewKey, bool> throughout;
        // Every original row starts as a key that must be seen exactly once.
        for (const AssetFile& a : rows) throughout[{a.id.volume_uuid, a.id.rel_path}] = true;
        std::vector<std::function<void()>> steps;
        for (const Write& w : writes) {
            // Any key a write adds, deletes, renames from or renames to may legitimately be seen
            // once or not at all, so it is marked false.
            for (const StableId& k : w.added) throughout[{k.volume_uuid, k.rel_path}] = false;
            for (const StableId& k : w.deleted) throughout[{k.volume_uuid, k.rel_path}] = false;
            for (const auto& [from, to] : w.moved) {
                throughout[{from.volume_uuid, from.rel_path}] = false;
                throughout[{from.volume_uuid, to}] = false;
            }
            // w refers to an element of writes, which outlives the walk, so capturing it by
            // reference is enough.
            steps.push_back([&writer, &w] {
                std::vector<AssetFile> added;
                for (const StableId& k : w.added) added.push_back(asset(k.volume_uuid, k.rel_path));
                ASSERT_TRUE(writer->upsert_assets(added));
                // A failed delete becomes 0 here, so the count check fails as well.
                ASSERT_EQ(writer->delete_asset_keys(w.deleted).value_or(0), w.deleted.size());
                ASSERT_TRUE(writer->with_connection([&](quarn_core::sqlite::Connection& c) -> quarn_core::Status {
                    // All renames of one batch go through sync_renamed_index on one connection
                    // inside one transaction; the first failure returns before commit.
                    auto tx = quarn_core::sqlite::Transaction::begin(c);
                    if (!tx) return std::unexpected(tx.error());
                    for (const auto& [from, to] : w.moved) {
                        const std::string name = to.substr(to.rfind('/') + 1);
                        if (auto r = quarn_core::SqliteRepository::sync_renamed_index(c, from, to, name, "/" + to); !r)
                            return r;
                    }
                    return tx->commit();
                }));
            });
        }

        // The trace is installed before the walk starts and removed when this object leaves scope
        // at the end of the iteration.
        WritesBetweenPages between(*reader, std::move(steps));
        auto keys = vk::collect(*reader, vk::ByListing{online});
        ASSERT_TRUE(keys) << keys.error().display();
        // If the walk took fewer statements than the writes need, they never came between pages
        // and the checks below would prove nothing.
        ASSERT_EQ(between.done(), writes.size()) << "the walk ended before the writes were made";

        std::map<vk::ViewKey, int> seen;
        for (const vk::ViewKey& k : *keys) ++seen[k];
        for (const auto& [key, stayed] : throughout) {
            const auto it = seen.find(key);
            const int times = it == seen.end() ? 0 : it->second;
            // A key counts as shown when no online list is given or its volume is in the list.
            const bool shown = !online || std::ranges::find(*online, key.first) != online->end();
            if (!shown) {
                EXPECT_EQ(times, 0) << key.first << ":" << key.second << " is not online";
            } else if (stayed) {
                EXPECT_EQ(times, 1) << key.first << ":" << key.second;
            } else {
                EXPECT_LE(times, 1) << key.first << ":" << key.second;
            }
        }
        // Catches keys the walk made up: anything returned must have existed at some point.
        for (const auto& [key, times] : seen)
            EXPECT_TRUE(throughout.contains(key)) << key.first << ":" << key.second << " never was";
    }
}

// collect_pages must drop a key already returned when a later page repeats it, and an error on any
// page must drop every key already gathered.
TEST_F(ViewKeys, KeysComeOnceAndErrorsDropEverything) {
    // A write between two pages shifts the second one back over rows already taken.
    std::vector<AssetFile> first, second;
    for (int i = 0; i < 10000; ++i) first.push_back(asset("V", "a/" + std::to_string(100000 + i)));
    // The second page starts with the last key of the first, as if rows shifted back between the
    // two reads.
    second.push_back(first.back());
    second.push_back(asset("V", "b/next"));
    int calls = 0;
    // The first call answers a full page of 10,000, so a second request is made; every later call
    // answers the two-row page, which is short and ends the walk.
    auto keys = vk::collect_pages([&](std::uint32_t, std::uint32_t) -> quarn_core::Result<std::vector<AssetFile>> {
        return ++calls == 1 ? first : second;
    });
    ASSERT_TRUE(keys);
    // 10,001 rather than 10,002: the repeated key is kept once.
    EXPECT_EQ(keys->size(), 10001u);
    EXPECT_EQ(keys->back(), (vk::ViewKey{"V", "b/next"}));

    calls = 0;
    auto failed = vk::collect_pages([&](std::uint32_t, std::uint32_t) -> quarn_core::Result<std::vector<AssetFile>> {
        if (++calls == 1) return first;
        // The second page fails after a full first page; the result must be that error alone, with
        // none of the first page's keys.
        return std::unexpected(quarn_core::Error::database("disk I/O error"));
    });
    ASSERT_FALSE(failed);
    // The error's display text is its kind followed by the message.
    EXPECT_EQ(failed.error().display(), "database error: disk I/O error");
}

// Each kind of ViewSource, passed to collect(), must give the keys that source selects.
TEST_F(ViewKeys, EachSourceAnswersItsKeys) {
    // Three rows on A and two on B; two of them carry a description_zh, so searches can match
    // through that text as well as through file names.
    add({asset("A", "sfx/door slam.wav", "关门"), asset("A", "sfx/door creak.wav"), asset("A", "amb/门.wav", "门"),
         asset("B", "sfx/door bell.wav"), asset("B", "x.wav")});
    // Turns the keys into "volume:path" strings; an error is reported and gives an empty list.
    auto keys = [&](const vk::ViewSource& src) {
        auto r = vk::collect(*repo_, src);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        std::vector<std::string> out;
        if (r)
            for (const auto& [v, p] : *r) out.push_back(v + ":" + p);
        return out;
    };
    // Only rows directly under A's sfx folder, in path order; amb/ and B's rows are left out.
    EXPECT_EQ(keys(vk::ByFolder{"A", "sfx"}), (Strs{"A:sfx/door creak.wav", "A:sfx/door slam.wav"}));
    EXPECT_EQ(keys(vk::ByListing{Strs{"B"}}), (Strs{"B:sfx/door bell.wav", "B:x.wav"}));
    // An empty online list gives no keys, unlike an absent list, which means the whole catalogue.
    EXPECT_EQ(keys(vk::ByListing{Strs{}}), Strs{});
    // NoView answers nothing and does not fail.
    EXPECT_EQ(keys(vk::NoView{}), Strs{});

    // The search answers every hit once, in relevance order, whatever the page size.
    auto all = repo_->search_in("door", 1000, 0, std::nullopt).value();
    Strs want;
    for (const auto& a : all) want.push_back(a.id.volume_uuid + ":" + a.id.rel_path);
    // The three rows with "door" in their file names.
    EXPECT_EQ(want.size(), 3u);
    EXPECT_EQ(keys(vk::BySearch{"door", std::nullopt}), want);
    // Narrowed to the sfx folder of volume B, only the bell remains.
    EXPECT_EQ(keys(vk::BySearch{"door", SearchScope{"sfx", std::string("B"), std::nullopt}}), Strs{"B:sfx/door bell.wav"});
    // Found through the Chinese and the English table alike, still once.
    const Strs zh = keys(vk::BySearch{"门", std::nullopt});
    EXPECT_EQ(std::set<std::string>(zh.begin(), zh.end()).size(), zh.size());
    EXPECT_FALSE(zh.empty());

    // A category, narrowed by a volume and a query.
    EXPECT_EQ(keys(vk::ByUcs{"__UNCLASSIFIED__", s("B"), {}, {}}), (Strs{"B:sfx/door bell.wav", "B:x.wav"}));
    // The online list keeps both volumes, and the query then narrows them to the one row matching
    // "bell".
    EXPECT_EQ(keys(vk::ByUcs{"__UNCLASSIFIED__", {}, Strs{"A", "B"}, s("bell")}), Strs{"B:sfx/door bell.wav"});
    // A category no row belongs to gives an empty list, not an error.
    EXPECT_EQ(keys(vk::ByUcs{"DOORWood", {}, {}, {}}), Strs{});
}

}  // namespace
