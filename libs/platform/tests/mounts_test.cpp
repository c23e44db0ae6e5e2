/*
 * Tests the mount-table reader. It checks the text parser for the kernel's mountinfo format, the
 * pseudo file system filter and udev name decoding. It then feeds LinuxMountSystem from files in a
 * temporary folder, where links under disk/by-uuid and disk/by-label give a device its identity,
 * and finally reads the live process table.
 */
#include "corvane_platform/mounts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace corvane_platform::mounts {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder that mkdtemp makes from the template, and removes it with everything inside
// when the object goes out of scope.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/corvane-mounts-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempFolder() {
        // The error_code overload keeps the removal from throwing inside a destructor; a failed
        // removal is ignored.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates missing parent folders first; binary mode writes the text byte for byte.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(Mountinfo, ParsesFieldsEscapesAndOptionalTags) {
    // Seven lines go in and four come out: the line without fields, the one whose device number is
    // not numeric (x:1) and the one without the lone - separator are dropped. \040 decodes to a
    // space and \134 to a backslash, optional tags such as shared:1 or master:3 are skipped, and a
    // source holding a colon (server:/export) is kept whole.
    const auto table = parse_mountinfo(
        "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "40 27 8:17 / /media/me/My\\040Sounds rw master:3 shared:7 - exfat /dev/sdb1 rw\n"
        "41 27 0:44 /sub /mnt/back\\134slash rw - btrfs /dev/sdc2 rw\n"
        "garbage line\n"
        "42 27 x:1 / /bad rw - ext4 /dev/x rw\n"
        "43 27 0:45 / /no-dash rw ext4 /dev/y rw\n"
        "44 27 0:46 / /mnt/last rw - nfs server:/export rw");
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0], (MountEntry{"/", "/dev/vda", "ext4", 254, 0}));
    EXPECT_EQ(table[1], (MountEntry{"/media/me/My Sounds", "/dev/sdb1", "exfat", 8, 17}));
    EXPECT_EQ(table[2].mount_point, "/mnt/back\\slash");
    EXPECT_EQ(table[3], (MountEntry{"/mnt/last", "server:/export", "nfs", 0, 46}));
}

TEST(Mountinfo, PseudoFileSystemsAndUdevNames) {
    for (auto t : {"proc", "sysfs", "tmpfs", "cgroup2", "devpts", "autofs"}) EXPECT_TRUE(is_pseudo_fs(t)) << t;
    for (auto t : {"ext4", "exfat", "vfat", "nfs", "btrfs", "fuse.sshfs", "overlay"}) EXPECT_FALSE(is_pseudo_fs(t)) << t;
    EXPECT_EQ(decode_udev_name("My\\x20Sounds"), "My Sounds");
    // A complete \x2F escape is decoded, while an escape with non-hex digits or fewer than two
    // digits stays as written.
    EXPECT_EQ(decode_udev_name("a\\x2Fb\\xZZ\\x2"), "a/b\\xZZ\\x2");
}

TEST(LinuxMounts, TableAndIdentityFromFiles) {
    TempFolder tmp;
    const fs::path dev = tmp.path() / "dev";
    write(dev / "sdb1", "");
    write(dev / "sdc1", "");
    fs::create_directories(dev / "disk/by-uuid");
    fs::create_directories(dev / "disk/by-label");
    // Relative links resolve against disk/by-uuid and reach dev/sdb1; the dangling link must be
    // skipped without failing the lookup.
    fs::create_symlink("../../sdb1", dev / "disk/by-uuid/4A3F-11C2");
    fs::create_symlink("../../sdb1", dev / "disk/by-label/My\\x20Sounds");
    fs::create_symlink("../../missing", dev / "disk/by-uuid/dangling");
    const fs::path info = tmp.path() / "mountinfo";
    write(info, "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                "28 27 0:20 / /proc rw - proc proc rw\n"
                "29 27 0:21 / /tmp rw - tmpfs tmpfs rw\n"
                "30 27 8:17 / /media/sounds rw - exfat " + (dev / "sdb1").string() + " rw\n"
                "31 27 8:33 / /media/other rw - ext4 " + (dev / "sdc1").string() + " rw\n");

    // The first argument is the mountinfo file to read, the second the folder holding by-uuid and
    // by-label.
    LinuxMountSystem sys(info, dev / "disk");
    const auto table = sys.mount_table();
    ASSERT_EQ(table->size(), 3u);  // proc and tmpfs left out
    EXPECT_EQ((*table)[1].mount_point, "/media/sounds");
    // The table keeps file order once the pseudo entries are removed, so index 1 is the sdb1
    // mount; both of its links decode, and the label's \x20 becomes a space.
    EXPECT_EQ(sys.fs_uuid((*table)[1]), "4A3F-11C2");
    EXPECT_EQ(sys.fs_label((*table)[1]), "My Sounds");
    // No link points to sdc1 or to /dev/vda, so neither has an identity.
    EXPECT_EQ(sys.fs_uuid((*table)[2]), std::nullopt);
    EXPECT_EQ(sys.fs_label((*table)[0]), std::nullopt);
    // A plain file cannot announce changes: the wait gives up instead of spinning.
    EXPECT_FALSE(sys.wait_for_change());
}

TEST(LinuxMounts, MissingFilesGiveAnEmptyTableAndNoIdentity) {
    // Unreadable paths are not errors: the table is simply empty.
    LinuxMountSystem sys("/nonexistent/mountinfo", "/nonexistent/disk");
    EXPECT_TRUE(sys.mount_table()->empty());
    EXPECT_EQ(sys.fs_uuid(MountEntry{"/", "/dev/vda", "ext4", 254, 0}), std::nullopt);
    EXPECT_FALSE(sys.wait_for_change());
}

TEST(LinuxMounts, TheProcessTableHoldsTheRoot) {
    // The default constructor reads the running system's own table, and the test expects a root
    // mount in it.
    LinuxMountSystem sys;
    const auto table = sys.mount_table();
    EXPECT_TRUE(std::any_of(table->begin(), table->end(), [](const MountEntry& e) { return e.mount_point == "/"; }));
    EXPECT_EQ(sys.mount_table(), table);  // unchanged: the cached table is reused
}

}  // namespace
}  // namespace corvane_platform::mounts
