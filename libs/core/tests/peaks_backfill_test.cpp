// The peak backfill over a real catalogue and a real peak cache in a temporary folder; only
// the decoder is replaced, by a computer that answers from the file name and can be held
// inside a computation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "catalog_fixture.hpp"
#include "quarn_core/peaks_backfill.hpp"

namespace quarn_core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::make_asset;
using testing::TempCatalog;
namespace fs = std::filesystem;
using peaks::backfill_peaks;

// Distinct peaks for every file, from its path.
PeakData peaks_of(const fs::path& p) {
    const auto h = static_cast<std::int16_t>(std::hash<std::string>{}(p.string()) % 30000);
    return PeakData{44100, 1, 100, {{peaks::dequantise(static_cast<std::int16_t>(-h)), peaks::dequantise(h)}}};
}

// Answers by file name: "missing*" is not found, "bad*" does not decode, anything else has
// peaks_of(path). A gate can hold the next computation until the test opens it.
class FakeComputer final : public PeakComputer {
public:
    Result<PeakData> compute(const fs::path& path) const override {
        std::unique_lock lock(mu_);
        calls_.push_back(path.filename().string());
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        const std::string name = path.filename().string();
        if (name.starts_with("missing")) return std::unexpected(Error::not_found("文件不存在：" + path.string()));
        if (name.starts_with("bad")) return std::unexpected(Error::other("格式探测失败: Invalid data"));
        return peaks_of(path);
    }

    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Waits until `n` computations have begun.
    void wait_for_calls(std::size_t n) const {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return calls_.size() >= n; });
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable std::vector<std::string> calls_;
    bool held_ = false;
};

class Recorder final : public PeakBackfillObserver {
public:
    bool on_progress(const PeakBackfillProgress& p) override {
        std::lock_guard lock(mu);
        last = p;
        ++reports;
        return stop_after == 0 || reports < stop_after;
    }
    std::mutex mu;
    PeakBackfillProgress last;
    std::size_t reports = 0;
    std::size_t stop_after = 0;  // answer false from this report on
};

class Backfill : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(repo().upsert_volume(Volume{"A", "Disk A", "/mnt/A", true, 1}));
        ASSERT_TRUE(repo().upsert_volume(Volume{"B", "Disk B", "/mnt/B", false, 1}));
        ASSERT_TRUE(repo().upsert_volume(Volume{"Z", "Disk Z", "/mnt/Z", true, 1}));
        auto s = PeakStore::open(cat_.dir() / "quarn.peaks");
        ASSERT_TRUE(s) << s.error().display();
        store_ = *s;
    }
    SqliteRepository& repo() { return cat_.repo(); }
    void add(std::vector<StableId> ids) {
        std::vector<AssetFile> rows;
        for (auto& id : ids) rows.push_back(make_asset(id.volume_uuid, id.rel_path));
        ASSERT_TRUE(repo().upsert_assets(rows));
    }
    Result<PeakBackfillStats> run(const PeakBackfillOptions& o) {
        std::atomic<bool> cancel{false};
        return backfill_peaks(repo(), *store_, computer_, o, queue_, recorder_, cancel);
    }
    std::vector<StableId> cached() const {
        std::vector<StableId> out;
        for (auto& [id, d] : store_->entries()) out.push_back(id);
        std::sort(out.begin(), out.end());
        return out;
    }

    TempCatalog cat_;
    std::shared_ptr<PeakStore> store_;
    FakeComputer computer_;
    PeakPriorityQueue queue_;
    Recorder recorder_;
};

TEST_F(Backfill, EveryAssetIsCountedByWhatBecameOfIt) {
    // C's volume is not registered; B is offline.
    add({{"A", "a1.wav"}, {"A", "b2/missing.wav"}, {"A", "c3/bad.wav"}, {"A", "d4.wav"}, {"B", "e5.wav"},
         {"C", "f6.wav"}, {"A", "g7.wav"}});
    ASSERT_TRUE(store_->put({"A", "d4.wav"}, peaks_of("cached")));

    PeakBackfillOptions o;
    o.page_size = 2;  // several pages
    auto stats = run(o);
    ASSERT_TRUE(stats) << stats.error().display();
    EXPECT_EQ(*stats, (PeakBackfillStats{2, 1, 1, 2, 1}));
    const PeakBackfillProgress& p = recorder_.last;
    EXPECT_EQ((PeakBackfillStats{p.computed, p.skipped, p.errors, p.offline, p.missing}), *stats);
    EXPECT_EQ(p.last_error, "格式探测失败: Invalid data");
    EXPECT_EQ(p.current, (StableId{"A", "g7.wav"}));
    EXPECT_FALSE(p.done);  // the thread's end sets it, not the worker
    EXPECT_EQ(store_->get({"A", "a1.wav"}), peaks_of("/mnt/A/a1.wav"));
    EXPECT_EQ(store_->get({"A", "d4.wav"}), peaks_of("cached"));
    EXPECT_THAT(cached(), ElementsAre(StableId{"A", "a1.wav"}, StableId{"A", "d4.wav"}, StableId{"A", "g7.wav"}));
    // Offline and cached assets never reach the decoder.
    EXPECT_THAT(computer_.calls(), ElementsAre("a1.wav", "missing.wav", "bad.wav", "g7.wav"));
}

TEST_F(Backfill, TheScopeChoosesTheVolumes) {
    add({{"A", "1.wav"}, {"Z", "2.wav"}, {"B", "3.wav"}});
    struct Case {
        const char* name;
        std::optional<std::string> volume;
        OptionalList online;
        std::vector<std::string> computed;
        std::uint64_t offline;
    };
    const std::vector<Case> cases{
        {"volume wins over the list", "Z", std::vector<std::string>{"A"}, {"2.wav"}, 0},
        {"listed volumes", std::nullopt, std::vector<std::string>{"A", "B"}, {"1.wav"}, 1},
        {"empty list", std::nullopt, std::vector<std::string>{}, {}, 0},
        {"whole catalogue", std::nullopt, std::nullopt, {"1.wav", "2.wav"}, 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store_->clear_scoped(std::nullopt, std::nullopt));
        FakeComputer computer;
        Recorder rec;
        std::atomic<bool> cancel{false};
        PeakBackfillOptions o;
        o.volume = c.volume;
        o.online_volumes = c.online;
        auto stats = backfill_peaks(repo(), *store_, computer, o, queue_, rec, cancel);
        ASSERT_TRUE(stats) << c.name;
        EXPECT_EQ(computer.calls(), c.computed) << c.name;
        EXPECT_EQ(stats->computed, c.computed.size()) << c.name;
        EXPECT_EQ(stats->offline, c.offline) << c.name;
    }
}

TEST_F(Backfill, RequestsAreWorkedNewestFirstBeforeTheCatalogue) {
    add({{"A", "1.wav"}, {"A", "2.wav"}, {"A", "3.wav"}, {"A", "4.wav"}, {"A", "5.wav"}, {"A", "6.wav"}});
    ASSERT_TRUE(store_->put({"A", "6.wav"}, peaks_of("cached")));

    computer_.hold();
    PeakBackfillOptions o;
    o.volume = "A";
    std::thread worker([&] { ASSERT_TRUE(run(o)); });
    computer_.wait_for_calls(1);  // busy with 1.wav
    queue_.request({"A", "4.wav"});
    queue_.request({"A", "6.wav"});  // cached: dropped without being counted
    queue_.request({"A", "5.wav"});
    queue_.request({"Z", "outside.wav"});  // outside the scope: computed all the same
    computer_.release();
    worker.join();

    EXPECT_THAT(computer_.calls(), ElementsAre("1.wav", "outside.wav", "5.wav", "4.wav", "2.wav", "3.wav"));
    // 4 and 5 are met again on their page, as is 6: each counts as skipped there, once.
    EXPECT_EQ(recorder_.last.computed, 6u);
    EXPECT_EQ(recorder_.last.skipped, 3u);
    EXPECT_TRUE(store_->contains({"Z", "outside.wav"}));
}

TEST_F(Backfill, ALimitOrAStopEndsTheRunAfterTheCurrentAsset) {
    add({{"A", "1.wav"}, {"A", "2.wav"}, {"A", "3.wav"}, {"A", "4.wav"}});
    PeakBackfillOptions o;
    o.limit = 2;
    auto stats = run(o);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->computed, 2u);

    // An observer that answers false stops the run once it has heard of the next asset.
    ASSERT_TRUE(store_->clear_scoped(std::nullopt, std::nullopt));
    Recorder stopping;
    stopping.stop_after = 1;
    std::atomic<bool> cancel{false};
    stats = backfill_peaks(repo(), *store_, computer_, PeakBackfillOptions{}, queue_, stopping, cancel);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->computed, 1u);
    EXPECT_TRUE(cancel.load());

    // Cancelled before it starts: one report, nothing done.
    Recorder idle;
    stats = backfill_peaks(repo(), *store_, computer_, PeakBackfillOptions{}, queue_, idle, cancel);
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, PeakBackfillStats{});
    EXPECT_EQ(idle.reports, 1u);
    EXPECT_EQ(idle.last, PeakBackfillProgress{});
}

TEST_F(Backfill, AFailedStoreIsCountedWithItsReason) {
    const std::string long_volume(70000, 'v');
    ASSERT_TRUE(repo().upsert_volume(Volume{long_volume, "Long", "/mnt/L", true, 1}));
    add({{long_volume, "1.wav"}, {"A", "2.wav"}});
    auto stats = run(PeakBackfillOptions{});
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->errors, 1u);
    EXPECT_EQ(stats->computed, 1u);
    EXPECT_EQ(recorder_.last.last_error,
              "写入波形失败：database error: 写峰值失败: 卷标识超过 65535 字节（70000 字节）");
}

TEST_F(Backfill, AFailedCataloguePageEndsTheRunAndSaysWhy) {
    add({{"A", "1.wav"}});
    cat_.exec("ALTER TABLE assets RENAME TO assets_gone");
    auto handle = peaks::spawn_backfill(cat_.shared(), store_, std::make_shared<FakeComputer>(), PeakBackfillOptions{});
    while (!handle.progress().done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto p = handle.progress();
    ASSERT_TRUE(p.last_error);
    EXPECT_THAT(*p.last_error, ::testing::StartsWith("database error: no such table: assets"));
    EXPECT_EQ(p.errors, 0u);
}

TEST_F(Backfill, ASpawnedRunReportsProgressAndEnds) {
    add({{"A", "1.wav"}, {"A", "2.wav"}, {"B", "3.wav"}});
    auto computer = std::make_shared<FakeComputer>();
    computer->hold();
    auto handle = peaks::spawn_backfill(cat_.shared(), store_, computer, PeakBackfillOptions{});
    computer->wait_for_calls(1);
    handle.request_now({"Z", "now.wav"});
    EXPECT_FALSE(handle.progress().done);
    computer->release();
    while (!handle.progress().done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto p = handle.progress();
    EXPECT_EQ(p.computed, 3u);
    EXPECT_EQ(p.offline, 1u);
    EXPECT_EQ(p.current, (StableId{"B", "3.wav"}));
    EXPECT_THAT(computer->calls(), ElementsAre("1.wav", "now.wav", "2.wav"));
}

// A worker held inside a computation is cancelled, the cache possibly cleared, and then let
// go: after a pause or a stop its asset is stored, after a clear it never is.
TEST_F(Backfill, PeaksComputedBeforeAClearNeverLandAfterIt) {
    for (bool clear : {false, true}) {
        ASSERT_TRUE(store_->clear_scoped(std::nullopt, std::nullopt));
        add({{"A", "1.wav"}, {"A", "2.wav"}});
        auto computer = std::make_shared<FakeComputer>();
        computer->hold();
        auto handle = peaks::spawn_backfill(cat_.shared(), store_, computer, PeakBackfillOptions{});
        computer->wait_for_calls(1);
        handle.cancel();
        if (clear) {
            ASSERT_TRUE(store_->clear_scoped(std::nullopt, std::nullopt));
        }
        computer->release();
        while (!handle.progress().done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(store_->contains({"A", "1.wav"}), !clear) << (clear ? "clear" : "pause");
        EXPECT_FALSE(store_->contains({"A", "2.wav"}));
        EXPECT_EQ(handle.progress().computed, clear ? 0u : 1u);
        auto reopened = PeakStore::open(store_->path());
        ASSERT_TRUE(reopened);
        EXPECT_EQ((*reopened)->entries().size(), clear ? 0u : 1u);
    }
}

// A process writing the cache through the backfill is killed outright; whatever it left,
// the cache opens with every record that was written whole, and only those.
TEST_F(Backfill, KillingTheWriterLeavesEveryWholeRecord) {
    std::vector<StableId> ids;
    for (int i = 0; i < 400; ++i) ids.push_back({"A", fmt::format("{:04}.wav", i)});
    add(ids);
    const fs::path file = cat_.dir() / "killed.peaks";
    // Large records, so that the kill is likely to fall inside one.
    class BigComputer final : public PeakComputer {
    public:
        Result<PeakData> compute(const fs::path& p) const override {
            PeakData d = peaks_of(p);
            d.buckets.assign(50000, d.buckets[0]);
            return d;
        }
    };

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto repo = SqliteRepository::open(cat_.dir() / "quarn.db");
        auto store = PeakStore::open(file);
        if (!repo || !store) ::_exit(2);
        BigComputer computer;
        PeakPriorityQueue queue;
        Recorder rec;
        std::atomic<bool> cancel{false};
        (void)backfill_peaks(**repo, **store, computer, PeakBackfillOptions{}, queue, rec, cancel);
        ::_exit(0);
    }
    // Killed once a good part of the run is on disk.
    struct stat st{};
    while (::stat(file.c_str(), &st) != 0 || st.st_size < 20 * 200000) std::this_thread::yield();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer finished before it was killed";

    // The whole records, read by their lengths alone.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    std::size_t end = 8, whole = 0;
    for (;;) {
        if (end + 4 > bytes.size()) break;
        std::uint32_t n = 0;
        std::memcpy(&n, bytes.data() + end, 4);
        if (end + 4 + n > bytes.size()) break;
        end += 4 + n;
        ++whole;
    }
    ASSERT_GT(whole, 0u);

    auto reopened = PeakStore::open(file);
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_EQ(fs::file_size(file), end);
    auto entries = (*reopened)->entries();
    std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.first < y.first; });
    ASSERT_EQ(entries.size(), whole);
    // The run goes in catalogue order: the first `whole` assets, each with its own peaks.
    for (std::size_t i = 0; i < whole; ++i) {
        EXPECT_EQ(entries[i].first, ids[i]);
        EXPECT_EQ(entries[i].second.buckets.size(), 50000u);
        EXPECT_EQ(entries[i].second.buckets.back(), peaks_of("/mnt/A/" + ids[i].rel_path).buckets[0]);
    }
}

}  // namespace
}  // namespace quarn_core
