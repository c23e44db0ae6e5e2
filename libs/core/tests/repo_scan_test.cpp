/*
 * Tests lookup_scanned_files. For each candidate of a scan on one volume, it returns either the
 * stored size, modification time and a flag for the asset's row, or the id of a row elsewhere that
 * holds the candidate's absolute path. Answers come back in candidate order. A folder's files must
 * get the same answers whether the folder holds few rows or hundreds, with look-alike rows beside
 * it and on another volume.
 */
#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"
#include "test_support.hpp"

namespace quarn_core {
namespace {

class ScanLookups : public testing::RepoTest {};

TEST_F(ScanLookups, StoredStateOrTheKeyHoldingThePath) {
    // probed has a duration, and its stored flag comes back true. bare has none, and its flag is
    // false. Its size 7 and negative mtime -1500 come back as stored, with no clamping.
    AssetFile probed = testing::make_asset("V", "a.wav");
    probed.duration_sec = 2.0;
    AssetFile bare = testing::make_asset("V", "b.wav");
    bare.size_bytes = 7;
    bare.mtime_ms = -1500;
    // This row lives on volume OLD. Candidate c.wav on V with the same absolute path finds it by
    // path, and the answer is OLD's StableId with no stored state.
    AssetFile elsewhere = testing::make_asset("OLD", "c.wav");
    elsewhere.abs_path = "/disk/c.wav";
    ASSERT_TRUE(repo_->upsert_assets({probed, bare, elsewhere}));

    // d.wav's path matches no row, and e.wav has no path and no row, so both answers are fully
    // empty.
    const auto got = repo_->lookup_scanned_files(
        "V", {{"a.wav", "/x/a.wav"}, {"b.wav", ""}, {"c.wav", "/disk/c.wav"}, {"d.wav", "/disk/d.wav"}, {"e.wav", ""}});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (std::vector<ScanLookup>{
                        {StoredFileState{1000, 1700000000000, true}, std::nullopt},
                        {StoredFileState{7, -1500, false}, std::nullopt},
                        {std::nullopt, StableId{"OLD", "c.wav"}},
                        {std::nullopt, std::nullopt},
                        {std::nullopt, std::nullopt},
                    }));
    // An empty candidate list returns an empty vector, not an error.
    EXPECT_TRUE(repo_->lookup_scanned_files("V", {})->empty());
}

// Many files of one folder are read in one pass when the folder holds few rows, by seeks
// otherwise; the answers are the same either way.
TEST_F(ScanLookups, AWholeFolderAnswersLikeSingleSeeks) {
    // 200 extra rows under F/deep make the folder large, so the two passes go down both lookup
    // strategies named above.
    for (int extra_rows : {0, 200}) {
        SCOPED_TRACE(extra_rows);
        const auto folder = dir_ / std::to_string(extra_rows);
        std::filesystem::create_directories(folder);
        // Each pass opens a fresh database, so the first pass's rows cannot affect the second.
        repo_ = *SqliteRepository::open(folder / "quarn.db");
        std::vector<AssetFile> rows;
        // Only even-numbered files 0,2,…,10 are stored, with size_bytes equal to the number, so
        // each stored answer can be checked by its own index.
        for (int i = 0; i < 12; i += 2) {
            rows.push_back(testing::make_asset("V", "F/" + std::to_string(i) + ".wav"));
            rows.back().size_bytes = i;
        }
        for (int i = 0; i < extra_rows; ++i) rows.push_back(testing::make_asset("V", "F/deep/" + std::to_string(i) + ".wav"));
        // These two rows must not answer for F/1.wav and the other odd candidates. F0/0.wav shares
        // the prefix "F" but lies outside folder "F/", and W:F/1.wav is on another volume.
        rows.push_back(testing::make_asset("V", "F0/0.wav"));    // next to the folder, not in it
        rows.push_back(testing::make_asset("W", "F/1.wav"));     // another volume
        ASSERT_TRUE(repo_->upsert_assets(rows));

        std::vector<std::string> rels;
        // Candidates go in descending order (11 down to 0), so the answers must follow the input
        // order, not the row order.
        for (int i = 11; i >= 0; --i) rels.push_back("F/" + std::to_string(i) + ".wav");
        std::vector<ScanCandidate> files;
        for (const auto& r : rels) files.push_back({r, ""});
        const auto got = repo_->lookup_scanned_files("V", files);
        ASSERT_TRUE(got);
        for (std::size_t k = 0; k < rels.size(); ++k) {
            const int i = 11 - static_cast<int>(k);
            // k maps back to i = 11 - k. Even i gets its stored state with size i, and odd i gets
            // a default ScanLookup.
            if (i % 2 == 0) EXPECT_EQ((*got)[k].stored, (StoredFileState{i, 1700000000000, false})) << rels[k];
            else EXPECT_EQ((*got)[k], ScanLookup{}) << rels[k];
        }
    }
}

}  // namespace
}  // namespace quarn_core
