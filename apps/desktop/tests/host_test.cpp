/*
 * Exercises two threading helpers of the desktop host. run_on_main runs a closure inline on the
 * thread that drives the main queue, makes other threads wait while the queue runs it, turns a
 * panic into an error, and refuses work once the queue has stopped. A channel delivers values in
 * send order, tells a timeout apart from the loss of every sender, and refuses sends once its
 * receiver is gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "corvane_desktop/channel.hpp"
#include "corvane_desktop/host/app_handle.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

using namespace corvane_desktop;

class RunOnMain : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        ensure_panic_hook();
    }
};

TEST_F(RunOnMain, RunsInlineOnTheMainThreadAndWaitsFromOthers) {
    auto main = std::make_shared<host::QueueMainThread>();
    auto runtime = std::make_shared<Runtime>(Runtime::Options{1, 1});
    host::AppHandle app(main, runtime, nullptr);

    // Inline: nothing is queued, so no loop needs to run.
    auto inline_result = app.run_on_main([] { return 5; });
    ASSERT_TRUE(inline_result.has_value());
    EXPECT_EQ(*inline_result, 5);

    std::expected<std::thread::id, std::string> from_other, panicked;
    // Both calls block this thread until main->run() executes their closures, so the id that comes
    // back is the test thread's; stop() is called only after both answers are back.
    std::thread other([&] {
        from_other = app.run_on_main([] { return std::this_thread::get_id(); });
        panicked = app.run_on_main([]() -> std::thread::id { panic("on main"); });
        main->stop();
    });
    main->run();
    other.join();
    ASSERT_TRUE(from_other.has_value());
    EXPECT_EQ(*from_other, std::this_thread::get_id());
    ASSERT_FALSE(panicked.has_value());
    EXPECT_EQ(panicked.error(), "task panicked: on main");

    // Once the main thread has stopped, a closure is refused instead of waiting forever.
    std::expected<void, std::string> refused;
    std::thread late([&] { refused = app.run_on_main([] {}); });
    late.join();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "main thread is not running");
    runtime->shutdown();
}

TEST(Channel, SendsFailWithoutReceiverAndReceiveEndsWithoutSenders) {
    auto [tx, rx] = make_channel<int>();
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
    EXPECT_EQ(rx.recv(), 1);
    RecvStatus status{};
    // The second value is already queued and comes back at once; the call after it finds the queue
    // empty while senders are still alive, hence Timeout.
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1), &status), 2);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1), &status), std::nullopt);
    EXPECT_EQ(status, RecvStatus::Timeout);
    {
        // Moving both senders into this block destroys them at its end, so the next receive
        // reports Disconnected instead of Timeout.
        auto gone = std::move(tx);
        auto gone2 = std::move(tx2);
    }
    EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5), &status), std::nullopt);
    EXPECT_EQ(status, RecvStatus::Disconnected);

    auto [tx3, rx3] = make_channel<int>();
    { auto dropped = std::move(rx3); }
    EXPECT_FALSE(tx3.send(3));
}

}  // namespace
}  // namespace corvane_test
