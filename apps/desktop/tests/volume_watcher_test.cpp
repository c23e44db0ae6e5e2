/*
 * Tests the mount watcher. mount_changes counts the mount entries that differ between two
 * snapshots. install_volume_watcher emits a "volumes-changed" event with a null payload on the
 * harness's main thread for each change it notices. The fixture swaps in a fake mount system for
 * its own lifetime and closes it at tear-down. The harness is built inside each test, after the
 * fake is in place. Events are collected by running main-thread tasks until the expected count
 * arrives.
 */
#include "corvane_desktop/volume_watcher.hpp"

#include <gtest/gtest.h>

#include "corvane_platform/fake_mounts.hpp"
#include "test_support.hpp"

namespace corvane_test {
namespace {

namespace mounts = corvane_platform::mounts;

TEST(MountChanges, CountsWhatCameAndWent) {
    const mounts::MountEntry a{"/media/a", "/dev/sdb1", "ext4", 8, 17}, b{"/media/b", "/dev/sdc1", "vfat", 8, 33};
    mounts::MountEntry a_again = a;
    a_again.dev_minor = 18;  // the same place, another disk
    EXPECT_EQ(corvane_desktop::mount_changes({a}, {a}), 0u);
    EXPECT_EQ(corvane_desktop::mount_changes({a}, {a, b}), 1u);
    EXPECT_EQ(corvane_desktop::mount_changes({a, b}, {}), 2u);
    // Same path but a different dev_minor counts as one entry gone and one come, which makes 2.
    EXPECT_EQ(corvane_desktop::mount_changes({a}, {a_again}), 2u);
}

class Watcher : public TempHome {
protected:
    void TearDown() override {
        mounts_->close();  // ends the watcher thread
        TempHome::TearDown();
    }
    std::size_t events_seen() {
        std::size_t n = 0;
        for (const auto& [name, payload] : harness_->events()) {
            EXPECT_EQ(name, "volumes-changed");
            EXPECT_TRUE(payload.is_null());
            ++n;
        }
        return n;
    }
    // Waits (on the main thread) until `n` events arrived.
    bool wait_for_events(std::size_t n) {
        // Waits at most 500 rounds of 10 ms. The result requires exactly n events, so an extra
        // event also fails.
        for (int i = 0; i < 500 && events_seen() < n; ++i) harness_->main().run_one(std::chrono::milliseconds(10));
        return events_seen() == n;
    }

    std::shared_ptr<mounts::FakeMountSystem> mounts_ = std::make_shared<mounts::FakeMountSystem>();
    // Declared after mounts_ so that the fake exists when it is installed.
    mounts::ScopedMountSystem scoped_{mounts_};
    // Kept optional so each test can construct the harness after scoped_ has installed the fake.
    std::optional<Harness> harness_;
};

TEST_F(Watcher, OneEventPerMountAndUnmountOnceInstalled) {
    harness_.emplace(data_dir());
    mounts_->mount("/");
    corvane_desktop::install_volume_watcher(harness_->app());
    // Posted to the main thread: nothing is watched before that task runs.
    mounts_->mount("/media/early", "E");
    EXPECT_EQ(events_seen(), 0u);
    // Runs the posted task, which starts the watching.
    harness_->main().run_one(std::chrono::milliseconds(100));

    mounts_->mount("/media/usb", "U", "USB");
    EXPECT_TRUE(wait_for_events(1));
    mounts_->unmount("/media/usb");
    EXPECT_TRUE(wait_for_events(2));
    mounts_->mount("/run/user/1000", std::nullopt, std::nullopt, "tmpfs");  // no disk
    mounts_->unmount("/media/early");
    // The third event comes from unmounting /media/early, which was mounted before watching began,
    // and not from the tmpfs mount.
    EXPECT_TRUE(wait_for_events(3));
}

}  // namespace
}  // namespace corvane_test
