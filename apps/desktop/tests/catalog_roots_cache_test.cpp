// The catalogue-roots cache on a fake clock, over query functions the test holds back or
// lets go, so every timing case is decided by the test rather than by the machine's speed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_desktop/catalog_roots_cache.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_desktop::CacheClock;
using corvane_desktop::CatalogRoots;
using corvane_desktop::CatalogRootsAnswer;
using corvane_desktop::CatalogRootsCache;
using corvane_desktop::CatalogRootsSource;

// Time stands still until the test moves it; a wait that does not end within `patience`
// of real time counts as having run to its time-out on this clock.
class FakeClock final : public CacheClock {
public:
    time_point now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                  const std::function<bool()>& done) override {
        ++waits;
        if (cv.wait_for(lock, patience, done)) return true;
        advance(timeout);
        return done();
    }

    std::chrono::milliseconds patience{0};
    int waits = 0;

private:
    std::mutex mu_;
    time_point now_{std::chrono::hours(1000)};
};

CatalogRoots list(const std::string& tag) {
    quarn_core::CatalogRoot r;
    r.volume_uuid = tag;
    r.label = tag;
    return {r};
}

std::string tag_of(const CatalogRootsAnswer& a) {
    if (!a) return "error: " + a.error();
    if (a->empty()) return "(empty)";
    return a->front().label;
}

// Query functions whose probed variant answers from a queue and waits for a permit each
// time, so the test decides when each refresh ends.
class FakeSource {
public:
    CatalogRootsSource source() {
        return CatalogRootsSource{[this]() -> quarn_core::Result<CatalogRoots> {
                                      std::lock_guard lock(mu_);
                                      ++index_calls_;
                                      if (index_fails) return std::unexpected(quarn_core::Error::database("index"));
                                      return list(index_tag);
                                  },
                                  [this]() -> quarn_core::Result<CatalogRoots> {
                                      std::unique_lock lock(mu_);
                                      ++probed_calls_;
                                      ++running_;
                                      max_running_ = std::max(max_running_, running_);
                                      cv_.notify_all();
                                      cv_.wait(lock, [&] { return free_ || permits_ > 0; });
                                      if (!free_) --permits_;
                                      --running_;
                                      std::string next = answers_.empty() ? "probed" : answers_.front();
                                      if (!answers_.empty()) answers_.pop_front();
                                      if (next.starts_with("fail"))
                                          return std::unexpected(quarn_core::Error::database(next));
                                      return list(next);
                                  }};
    }
    // Lets `n` more refreshes end.
    void release(int n = 1) {
        std::lock_guard lock(mu_);
        permits_ += n;
        cv_.notify_all();
    }
    void let_all_run() {
        std::lock_guard lock(mu_);
        free_ = true;
        cv_.notify_all();
    }
    // From now on every refresh waits for a permit.
    void hold() {
        std::lock_guard lock(mu_);
        free_ = false;
        permits_ = 0;
    }
    void answer(std::string tag) {
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(tag));
    }
    // Waits (in real time) until `n` refreshes have started.
    bool started(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return probed_calls_ >= n; });
    }
    int probed_calls() {
        std::lock_guard lock(mu_);
        return probed_calls_;
    }
    int index_calls() {
        std::lock_guard lock(mu_);
        return index_calls_;
    }
    int max_running() {
        std::lock_guard lock(mu_);
        return max_running_;
    }

    bool index_fails = false;
    std::string index_tag = "index";

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool free_ = false;
    int permits_ = 0;
    std::deque<std::string> answers_;
    int index_calls_ = 0, probed_calls_ = 0, running_ = 0, max_running_ = 0;
};

class RootsCache : public ::testing::Test {
protected:
    void TearDown() override {
        // No refresh may outlive the fake source it reads.
        src_.let_all_run();
        for (int i = 0; i < 1000 && cache_.refresh_running(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(cache_.refresh_running());
    }
    CatalogRootsAnswer get() { return cache_.get(src_.source()); }
    void settle() {
        for (int i = 0; i < 1000 && cache_.refresh_running(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(cache_.refresh_running());
    }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    FakeSource src_;
    CatalogRootsCache cache_{clock_};
};

TEST_F(RootsCache, FirstCallAnswersTheIndexAtOnceAndRefreshesBehind) {
    EXPECT_EQ(tag_of(get()), "index");
    EXPECT_EQ(clock_->waits, 0);
    ASSERT_TRUE(src_.started(1));

    // Within 8 seconds of that refresh: from memory, no new query of either kind.
    clock_->advance(7999ms);
    EXPECT_EQ(tag_of(get()), "index");
    EXPECT_EQ(clock_->waits, 0);
    EXPECT_EQ(src_.probed_calls(), 1);
    EXPECT_EQ(src_.index_calls(), 1);

    src_.answer("probed-1");
    src_.release();
    settle();

    // The refresh has ended: the next call starts another and waits for it.
    src_.answer("probed-2");
    src_.release();
    clock_->patience = 10s;
    EXPECT_EQ(tag_of(get()), "probed-2");
    EXPECT_EQ(src_.probed_calls(), 2);
    EXPECT_EQ(src_.index_calls(), 1);
}

TEST(RootsCacheMarker, CountsWholeSeconds) {
    const struct {
        std::chrono::milliseconds age;
        bool from_memory;
    } cases[]{{7999ms, true}, {8000ms, false}};
    for (const auto& c : cases) {
        // A refresh that started `age` ago and still runs.
        auto clock = std::make_shared<FakeClock>();
        CatalogRootsCache cache(clock);
        FakeSource src;
        EXPECT_EQ(tag_of(cache.get(src.source())), "index");
        ASSERT_TRUE(src.started(1));
        clock->advance(c.age);
        EXPECT_EQ(tag_of(cache.get(src.source())), "index");
        EXPECT_EQ(clock->waits, c.from_memory ? 0 : 1) << c.age.count();
        src.let_all_run();
        for (int i = 0; i < 1000 && cache.refresh_running(); ++i) std::this_thread::sleep_for(5ms);
    }
}

TEST_F(RootsCache, SlowRefreshAnswersTheCachedListAfterTheWaitAndStillLands) {
    src_.let_all_run();
    get();
    settle();
    src_.hold();
    // Idle with a cached list; this refresh takes longer than the caller waits.
    const auto before = clock_->now();
    src_.answer("late");
    EXPECT_EQ(tag_of(get()), "probed");
    EXPECT_EQ(clock_->now() - before, CatalogRootsCache::kWaitForRefresh);
    src_.let_all_run();
    settle();
    // The late list replaced the cached one: a caller that times out now sees it.
    src_.hold();
    clock_->advance(10s);
    EXPECT_EQ(tag_of(get()), "late");
}

TEST_F(RootsCache, InvalidateMakesTheNextCallAskForAFreshQuery) {
    EXPECT_EQ(tag_of(get()), "index");
    ASSERT_TRUE(src_.started(1));
    cache_.invalidate();
    // One second later: not from memory, although the running refresh is young.
    clock_->advance(1s);
    EXPECT_EQ(tag_of(get()), "index");
    EXPECT_EQ(clock_->waits, 1);

    // The running refresh started before the change; another pass follows it, on the same
    // thread, and its list is the one that stays.
    src_.answer("before-change");
    src_.answer("after-change");
    src_.let_all_run();
    settle();
    EXPECT_EQ(src_.probed_calls(), 2);
    EXPECT_EQ(src_.max_running(), 1);
    src_.hold();
    EXPECT_EQ(tag_of(get()), "after-change");
}

TEST_F(RootsCache, HungRefreshNeverStartsASecondThread) {
    get();
    ASSERT_TRUE(src_.started(1));
    // A dead mount: the refresh never ends while callers keep coming, 8 seconds apart.
    for (int i = 0; i < 5; ++i) {
        clock_->advance(8s);
        EXPECT_EQ(tag_of(get()), "index");
    }
    EXPECT_EQ(clock_->waits, 5);
    EXPECT_EQ(src_.probed_calls(), 1);
    // Once it ends, one more pass covers every request made meanwhile.
    src_.let_all_run();
    settle();
    EXPECT_EQ(src_.probed_calls(), 2);
    EXPECT_EQ(src_.max_running(), 1);
}

TEST_F(RootsCache, AnOlderQueryNeverReplacesANewerList) {
    // Nothing cached and the index unreadable: a refresh starts and hangs.
    src_.index_fails = true;
    EXPECT_EQ(tag_of(get()), "(empty)");
    ASSERT_TRUE(src_.started(1));
    // The index is readable again: its list is newer than the hung refresh's query.
    src_.index_fails = false;
    src_.index_tag = "index-new";
    EXPECT_EQ(tag_of(get()), "index-new");

    src_.answer("stale");
    src_.answer("fresh");
    src_.release(1);  // the hung refresh ends with what it read before the index query
    ASSERT_TRUE(src_.started(2));
    EXPECT_EQ(tag_of(get()), "index-new");  // from memory: the follow-up pass is running
    src_.release(1);
    settle();
    clock_->advance(10s);
    EXPECT_EQ(tag_of(get()), "fresh");
}

TEST_F(RootsCache, FailuresOfTheQueries) {
    // Empty cache, failing index, failing refresh that ends in time: its error text.
    src_.index_fails = true;
    src_.answer("fail: disk");
    src_.release();
    clock_->patience = 10s;
    EXPECT_EQ(tag_of(get()), "error: database error: fail: disk");
    settle();
    // The same with a refresh that ends too late: the empty list.
    clock_->patience = 0ms;
    EXPECT_EQ(tag_of(get()), "(empty)");
    src_.answer("fail");
    src_.release();
    settle();

    // Once a list is cached, a failed refresh keeps it.
    src_.index_fails = false;
    EXPECT_EQ(tag_of(get()), "index");
    src_.answer("probed");
    src_.release();
    settle();
    src_.answer("fail: gone");
    src_.release();
    clock_->patience = 10s;
    EXPECT_EQ(tag_of(get()), "error: database error: fail: gone");
    settle();
    clock_->patience = 0ms;
    EXPECT_EQ(tag_of(get()), "probed");
}

}  // namespace
