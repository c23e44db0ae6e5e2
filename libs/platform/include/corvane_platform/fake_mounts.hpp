// A MountSystem of made-up disks for tests: mount and unmount at will, identities that turn
// up late, recorded pauses instead of sleeps, and changes a waiting watcher sees.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "corvane_platform/mounts.hpp"

namespace corvane_platform::mounts {

class FakeMountSystem final : public MountSystem {
public:
    // Adds a mount (a disk with the given UUID and label, each may be missing) or takes one
    // away; either is a change the waiter sees.
    void mount(const std::string& point, std::optional<std::string> uuid = std::nullopt,
               std::optional<std::string> label = std::nullopt, const std::string& fs_type = "ext4");
    void unmount(const std::string& point);
    // The answers of the next UUID lookups, before the mounted disk's own UUID counts again.
    void queue_uuid_answers(std::vector<std::optional<std::string>> answers);
    // Ends the waiter's wait for good.
    void close();

    int uuid_lookups() const;
    std::vector<std::chrono::milliseconds> pauses() const;

    std::shared_ptr<const MountTable> mount_table() override;
    std::optional<std::string> fs_uuid(const MountEntry& mount) override;
    std::optional<std::string> fs_label(const MountEntry& mount) override;
    void pause(std::chrono::milliseconds duration) override;
    bool wait_for_change() override;

private:
    struct Disk {
        MountEntry entry;
        std::optional<std::string> uuid, label;
    };
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Disk> disks_;
    std::vector<std::optional<std::string>> queued_uuids_;
    int uuid_lookups_ = 0;
    std::vector<std::chrono::milliseconds> pauses_;
    std::uint64_t changes_ = 0, seen_changes_ = 0;
    bool closed_ = false;
    unsigned next_minor_ = 1;
};

// Puts a system in for the lifetime of the object and the previous one back afterwards.
class ScopedMountSystem {
public:
    explicit ScopedMountSystem(std::shared_ptr<MountSystem> system) : previous_(set_system(std::move(system))) {}
    ~ScopedMountSystem() { set_system(std::move(previous_)); }
    ScopedMountSystem(const ScopedMountSystem&) = delete;
    ScopedMountSystem& operator=(const ScopedMountSystem&) = delete;

private:
    std::shared_ptr<MountSystem> previous_;
};

}  // namespace corvane_platform::mounts
