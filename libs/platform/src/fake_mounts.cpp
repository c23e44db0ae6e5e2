/*
 * Keeps every fake disk in one list under one mutex: mount and unmount edit the list, bump a
 * change counter and wake the waiter, and the MountSystem methods read the list back. fs_uuid
 * hands out queued answers first, in order, then falls back to the disk whose entry equals the one
 * asked for. wait_for_change returns once the counter differs from what the waiter last saw, so
 * changes made before the wait still count; after close every wait returns false.
 */
#include "corvane_platform/fake_mounts.hpp"

#include <algorithm>

namespace corvane_platform::mounts {

void FakeMountSystem::mount(const std::string& point, std::optional<std::string> uuid,
                            std::optional<std::string> label, const std::string& fs_type) {
    std::lock_guard lock(mu_);
    // Each mount gets a fresh minor number under major 8 and a source built from it, so two mounts
    // at the same point still compare unequal as entries.
    MountEntry e{point, "/dev/fake" + std::to_string(next_minor_), fs_type, 8, next_minor_};
    ++next_minor_;
    disks_.push_back(Disk{std::move(e), std::move(uuid), std::move(label)});
    ++changes_;
    cv_.notify_all();
}

void FakeMountSystem::unmount(const std::string& point) {
    std::lock_guard lock(mu_);
    // Searches from the back so the newest mount at that point is removed, leaving any older one
    // at the same point listed.
    auto it = std::find_if(disks_.rbegin(), disks_.rend(), [&](const Disk& d) { return d.entry.mount_point == point; });
    if (it == disks_.rend()) return;
    disks_.erase(std::next(it).base());
    ++changes_;
    cv_.notify_all();
}

void FakeMountSystem::queue_uuid_answers(std::vector<std::optional<std::string>> answers) {
    std::lock_guard lock(mu_);
    queued_uuids_ = std::move(answers);
}

void FakeMountSystem::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

int FakeMountSystem::uuid_lookups() const {
    std::lock_guard lock(mu_);
    return uuid_lookups_;
}

std::vector<std::chrono::milliseconds> FakeMountSystem::pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
}

std::shared_ptr<const MountTable> FakeMountSystem::mount_table() {
    std::lock_guard lock(mu_);
    auto table = std::make_shared<MountTable>();
    for (const auto& d : disks_)
        if (!is_pseudo_fs(d.entry.fs_type) || d.entry.mount_point == "/") table->push_back(d.entry);
    return table;
}

std::optional<std::string> FakeMountSystem::fs_uuid(const MountEntry& mount) {
    std::lock_guard lock(mu_);
    ++uuid_lookups_;
    if (!queued_uuids_.empty()) {
        auto answer = std::move(queued_uuids_.front());
        queued_uuids_.erase(queued_uuids_.begin());
        return answer;
    }
    for (const auto& d : disks_)
        if (d.entry == mount) return d.uuid;
    return std::nullopt;
}

std::optional<std::string> FakeMountSystem::fs_label(const MountEntry& mount) {
    std::lock_guard lock(mu_);
    for (const auto& d : disks_)
        if (d.entry == mount) return d.label;
    return std::nullopt;
}

void FakeMountSystem::pause(std::chrono::milliseconds duration) {
    std::lock_guard lock(mu_);
    pauses_.push_back(duration);
}

bool FakeMountSystem::wait_for_change() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || changes_ != seen_changes_; });
    if (closed_) return false;
    seen_changes_ = changes_;
    return true;
}

}  // namespace corvane_platform::mounts
