// The kept Pro Tools connection against the scripted stand-in: numbering, reuse without
// traffic, dropping after link errors, failures when nothing listens, and two first calls
// at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "corvane_desktop/ptsl_cache.hpp"
#include "diag_log.hpp"
#include "fake_ptsl.hpp"
#include "ptsl_test_support.hpp"

namespace corvane_test {
namespace {

using corvane_desktop::PtslCache;
using quarn_ptsl::PtslError;
using quarn_ptsl::fake::FakePtsl;
using quarn_ptsl::fake::Reply;
using namespace std::chrono_literals;

class PtslCacheTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fake_ = FakePtsl::start();
        ASSERT_TRUE(fake_) << "the stand-in service cannot listen on [::1]";
        // Held in an optional so a test can build the cache again with other options, as the
        // concurrency test does.
        cache_.emplace(corvane_desktop::PtslCacheOptions{fake_->endpoint(), 2s});
    }

    std::vector<std::string> lines() { return tagged_lines("ptsl"); }

    std::unique_ptr<FakePtsl> fake_;
    std::optional<PtslCache> cache_;
};

// The first call sends commands 70 and 55, in that order, and logs a success line that is also
// echoed to stderr. The second call reuses the kept client with no traffic at all, and its log
// line is not echoed.
TEST_F(PtslCacheTest, FirstCallConnectsLaterCallsReuseWithoutTraffic) {
    testing::internal::CaptureStderr();
    const auto before = std::chrono::steady_clock::now();
    auto first = cache_->ptsl_connect_logged("get_pt_session(底栏轮询)");
    const std::chrono::duration<double> call = std::chrono::steady_clock::now() - before;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(fake_->commands(), (std::vector<std::int32_t>{70, 55}));

    // Cleared so that the next check sees only the second call's traffic.
    fake_->clear_requests();
    auto second = cache_->ptsl_connect_logged("pt_send");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->session_id(), "fake-session");
    EXPECT_TRUE(fake_->commands().empty());

    auto log = lines();
    ASSERT_EQ(log.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log[0], m,
                                 std::regex(R"(#1 get_pt_session\(底栏轮询\) 连接\+注册成功 (\d+)ms（启动后 (\d+\.\d)s，已缓存复用）)")))
        << log[0];
    // The first attempt's time since start is the attempt itself: the start is this call, so
    // the seconds (rounded to a tenth) lie between the attempt's and the whole call's.
    const double since_start = std::stod(m[2]);
    // The 0.0501 margin allows for rounding to a tenth of a second. For example, an attempt of 120
    // ms logged as 0.1 s passes, since 0.1 ≥ 0.12 − 0.0501.
    EXPECT_GE(since_start, std::stod(m[1]) / 1000.0 - 0.0501);
    EXPECT_LE(since_start, call.count() + 0.0501);
    EXPECT_TRUE(std::regex_match(log[1], std::regex(R"(#2 pt_send 复用连接（未重新注册；启动后 \d+\.\ds）)"))) << log[1];
    EXPECT_EQ(err, "[Corvane][ptsl] " + log[0] + "\n");
}

TEST_F(PtslCacheTest, LinkErrorsDropTheKeptClientOthersKeepIt) {
    const std::string dropped = "  ★ 连接类错误：丢弃缓存的 PTSL 连接，下次重连重注册";
    struct Case {
        PtslError error;
        bool link;
    };
    // The first four are link errors, including a command error whose message asks for
    // registration first; the other four leave the connection in place.
    const Case cases[] = {
        {PtslError::Timeout{8s}, true},
        {PtslError::Rpc{14, "reset"}, true},
        {PtslError::ConnectFailed{"x"}, true},
        {PtslError::Command{"PT_Unknown", "Please call RegisterConnection first"}, true},
        {PtslError::NoOpenedSession{}, false},
        {PtslError::Command{"PT_Busy", "busy"}, false},
        {PtslError::BadResponse{"x"}, false},
        {PtslError::BadEndpoint{"x"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        // Each case starts with a client kept by the cache.
        ASSERT_TRUE(cache_->ptsl_connect_logged("pt_send").has_value());
        ASSERT_TRUE(cache_->kept().has_value());
        const auto before = lines().size();
        // ptsl_fail always answers the error's display text; only link errors also add the drop
        // line and clear the kept client.
        EXPECT_EQ(cache_->ptsl_fail(c.error), c.error.display());
        auto after = lines();
        if (c.link) {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), dropped);
            EXPECT_FALSE(cache_->kept().has_value());
        } else {
            EXPECT_EQ(after.size(), before);
            EXPECT_TRUE(cache_->kept().has_value());
        }
        // The next call connects again exactly when the client was dropped.
        fake_->clear_requests();
        ASSERT_TRUE(cache_->ptsl_connect_logged("pt_send").has_value());
        // There is traffic on the next call exactly when the client was dropped.
        EXPECT_EQ(!fake_->commands().empty(), c.link);
        EXPECT_THAT(lines().back(), testing::HasSubstr(c.link ? "连接+注册成功" : "复用连接"));
    }
}

// Nothing listens on the closed port, so both calls fail with the user's message. Each failed
// attempt still takes a number (#1, then #2), and no client is kept.
TEST_F(PtslCacheTest, NothingListeningFailsEveryCallAndKeepsNothing) {
    const int port = quarn_ptsl::test::closed_port();
    PtslCache cache(corvane_desktop::PtslCacheOptions{fmt::format("http://[::1]:{}", port), 2s});
    for (int n = 1; n <= 2; ++n) {
        auto client = cache.ptsl_connect_logged("drop_selection");
        ASSERT_FALSE(client.has_value());
        const std::string cause = fmt::format("connection to ipv6:[::1]:{} failed", port);
        EXPECT_EQ(client.error(), fmt::format("连不上 Pro Tools（{}）：请确认 Pro Tools 正在运行", cause));
        // regex_replace escapes the brackets and dots in the cause so that the pattern matches
        // them literally.
        EXPECT_TRUE(std::regex_match(
            lines().back(),
            std::regex(fmt::format(R"(#{} drop_selection 连接/注册失败 \d+ms（启动后 \d+\.\ds）：ConnectFailed\("{}"\))", n,
                                   std::regex_replace(cause, std::regex(R"([\[\].])"), R"(\$&)")))))
            << lines().back();
        EXPECT_FALSE(cache.kept().has_value());
    }
}

TEST_F(PtslCacheTest, RegistrationRefusedIsLoggedAndNotKept) {
    // The refusal of command 70 (the registration) is turned into the user's message, the log line
    // ends with the error's debug form, and no client is kept.
    fake_->set(70, Reply::failed(R"({"errors":[{"command_error_type":"PT_Denied","command_error_message":"no"}]})"));
    auto client = cache_->ptsl_connect_logged("pt_send");
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "Pro Tools 拒绝了该操作：PT_Denied（no）");
    EXPECT_THAT(lines().back(), testing::EndsWith(R"(：Command { kind: "PT_Denied", message: "no" })"));
    EXPECT_FALSE(cache_->kept().has_value());
}

TEST_F(PtslCacheTest, TwoFirstCallsAtOnceKeepTheOneThatFinishedFirst) {
    // The first registration is answered only once the second caller has its client, within
    // a time-out that only ends a failure.
    cache_.emplace(corvane_desktop::PtslCacheOptions{fake_->endpoint(), 30s});
    auto second_done = std::make_shared<quarn_ptsl::fake::Gate>();
    Reply slow = Reply::ok(R"({"session_id":"slow"})");
    slow.gate = second_done;
    // Queued replies are served in order: the first request for 70 gets the gated reply, the
    // second the quick one.
    fake_->queue(70, slow);
    fake_->queue(70, Reply::ok(R"({"session_id":"fast"})"));

    std::string slow_id, fast_id;
    std::thread a([&] { slow_id = cache_->ptsl_connect_logged("get_pt_session(底栏轮询)").value().session_id(); });
    // The second caller starts once the first one's registration is at the service.
    EXPECT_TRUE(eventually([&] { return !fake_->commands().empty(); }));
    std::thread b([&] { fast_id = cache_->ptsl_connect_logged("drop_selection").value().session_id(); });
    // Joined before the gate opens, so the second caller's registration finishes first and the
    // slower one cannot replace it afterwards.
    b.join();
    second_done->open();
    a.join();

    EXPECT_EQ(slow_id, "slow");
    EXPECT_EQ(fast_id, "fast");
    ASSERT_TRUE(cache_->kept().has_value());
    EXPECT_EQ(cache_->kept()->session_id(), "fast");
    auto log = lines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log, testing::UnorderedElementsAre(testing::StartsWith("#1 get_pt_session(底栏轮询) 连接+注册成功"),
                                                   testing::StartsWith("#2 drop_selection 连接+注册成功")));
    // A later call reuses the client that finished first.
    EXPECT_EQ(cache_->ptsl_connect_logged("pt_send").value().session_id(), "fast");
}

}  // namespace
}  // namespace corvane_test
