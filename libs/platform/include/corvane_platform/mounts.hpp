// The Linux stand-in for the macOS disk tool and mount notifications: the mount table of
// /proc/self/mountinfo, a file system's UUID and label from /dev/disk/by-uuid and
// /dev/disk/by-label, and a wait for the next mount or unmount. The volume rules read all of
// it through one replaceable MountSystem, so tests run them over fake disks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_platform::mounts {

struct MountEntry {
    std::string mount_point;  // as the kernel names it, escapes decoded
    std::string source;       // the mounted device or resource, e.g. "/dev/sdb1"
    std::string fs_type;
    unsigned dev_major = 0;
    unsigned dev_minor = 0;

    bool operator==(const MountEntry&) const = default;
};

using MountTable = std::vector<MountEntry>;

// The entries of mountinfo text in the kernel's order; lines that do not parse are skipped.
MountTable parse_mountinfo(std::string_view text);

// Kernel and memory file systems that hold nothing of the user's (proc, sysfs, tmpfs,
// cgroup, ...): they are never disk roots.
bool is_pseudo_fs(std::string_view fs_type);

// udev's escapes in /dev/disk link names ("\x20" for a blank) decoded.
std::string decode_udev_name(std::string_view name);

class MountSystem {
public:
    virtual ~MountSystem() = default;
    // The file systems mounted now, pseudo ones left out, in mount order (a later entry for
    // the same mount point hides the earlier one).
    virtual std::shared_ptr<const MountTable> mount_table() = 0;
    // The UUID or label of the file system of a mount; nothing when it has none.
    virtual std::optional<std::string> fs_uuid(const MountEntry& mount) = 0;
    virtual std::optional<std::string> fs_label(const MountEntry& mount) = 0;
    // Waits between two tries of a lookup.
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // Blocks until the mount table may have changed. False when changes cannot be waited for
    // (any more); one caller at a time.
    virtual bool wait_for_change() = 0;
};

class LinuxMountSystem final : public MountSystem {
public:
    explicit LinuxMountSystem(std::filesystem::path mountinfo = "/proc/self/mountinfo",
                              std::filesystem::path disk_dir = "/dev/disk");
    ~LinuxMountSystem() override;
    LinuxMountSystem(const LinuxMountSystem&) = delete;
    LinuxMountSystem& operator=(const LinuxMountSystem&) = delete;

    std::shared_ptr<const MountTable> mount_table() override;
    std::optional<std::string> fs_uuid(const MountEntry& mount) override;
    std::optional<std::string> fs_label(const MountEntry& mount) override;
    void pause(std::chrono::milliseconds duration) override;
    bool wait_for_change() override;

private:
    std::optional<std::string> link_naming(std::string_view subdir, const MountEntry& mount) const;

    std::filesystem::path mountinfo_;
    std::filesystem::path disk_dir_;
    std::mutex mu_;
    int table_fd_ = -1;  // polled for a change before the cached table is reused
    std::shared_ptr<const MountTable> table_;
    int watch_fd_ = -1;  // the one waiter's own view of the changes
};

// The system the volume rules read: a LinuxMountSystem unless one was put in.
std::shared_ptr<MountSystem> system();
// Puts in another system (tests) and answers the one it replaces.
std::shared_ptr<MountSystem> set_system(std::shared_ptr<MountSystem> replacement);

}  // namespace corvane_platform::mounts
