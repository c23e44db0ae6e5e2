/*
 * Tests volume handling. It finds a path's disk root from a mount table and reads a volume's
 * identity through a fake mount system installed for the test's scope. It makes paths relative by
 * whole components and escapes non-UTF-8 name bytes reversibly. It also decides whether a
 * registered root is online and stores seen and placeholder volumes.
 */
#include "quarn_core/volume.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "corvane_platform/fake_mounts.hpp"
#include "quarn_core/utf8.hpp"
#include "test_support.hpp"

namespace quarn_core::volume {
namespace {

namespace fs = std::filesystem;
using corvane_platform::mounts::FakeMountSystem;
using corvane_platform::mounts::MountEntry;
using corvane_platform::mounts::ScopedMountSystem;

// Any path under /Volumes/<name> has that folder as its root. Otherwise the deepest mount point
// matching whole components wins. So "/media/me/Sounds/innerX" stops at Sounds, and relative paths
// and strangers fall to "/".
TEST(DiskRoot, VolumesRuleAndDeepestMountPoint) {
    const corvane_platform::mounts::MountTable table = {
        {"/", "/dev/vda", "ext4", 254, 0},
        {"/media/me/Sounds", "/dev/sdb1", "exfat", 8, 17},
        {"/media/me/Sounds/inner", "/dev/sdc1", "ext4", 8, 33},
        {"/mnt", "server:/x", "nfs", 0, 50},
    };
    struct Case {
        std::string path, root;
    };
    const std::vector<Case> cases = {
        {"/Volumes/Effects/Lib/a.wav", "/Volumes/Effects"},
        {"/Volumes/Effects/", "/Volumes/Effects"},
        {"/Volumes/Effects", "/Volumes/Effects"},
        {"/Users/me/a.wav", "/"},
        {"/Volumes", "/"},
        {"/Volumes/", "/Volumes"},
        {"/VolumesX/a", "/"},
        {"relative/a.wav", "/"},
        {"/media/me/Sounds/Lib/a.wav", "/media/me/Sounds"},
        {"/media/me/Sounds", "/media/me/Sounds"},
        {"/media/me/Sounds/", "/media/me/Sounds"},
        {"/media/me/SoundsX/a.wav", "/"},
        {"/media/me/Sounds/inner/a.wav", "/media/me/Sounds/inner"},
        {"/media/me/Sounds/innerX", "/media/me/Sounds"},
        {"/mnt/share/a.wav", "/mnt"},
        {"/", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(disk_root_of(c.path, table), fs::path(c.root)) << c.path;
}

// The tmpfs mount at /run/media is not taken as a disk, so its files resolve to "/". After the USB
// mount is removed, its path falls back to "/" as well.
TEST(DiskRoot, PseudoFileSystemsAreNoDisks) {
    auto fake = std::make_shared<FakeMountSystem>();
    ScopedMountSystem scoped(fake);
    fake->mount("/");
    fake->mount("/run/media", std::nullopt, std::nullopt, "tmpfs");
    fake->mount("/run/media/usb", "U", "USB", "vfat");
    EXPECT_EQ(disk_root_of("/run/media/x.wav"), fs::path("/"));
    EXPECT_EQ(disk_root_of("/run/media/usb/x.wav"), fs::path("/run/media/usb"));
    fake->unmount("/run/media/usb");
    EXPECT_EQ(disk_root_of("/run/media/usb/x.wav"), fs::path("/"));
}

// fake_ is declared before scoped_, so it already exists when the scope installs it for the test's
// lifetime.
class Identity : public ::testing::Test {
protected:
    std::shared_ptr<FakeMountSystem> fake_ = std::make_shared<FakeMountSystem>();
    ScopedMountSystem scoped_{fake_};
};

// UUID and label are trimmed of spaces and line breaks. A UUID found at once costs one lookup and
// no pause.
TEST_F(Identity, FromUuidAndLabel) {
    fake_->mount("/media/a", "  4A3F-11C2 \n", " Effects ");
    const auto id = *detect_volume_identity("/media/a");
    EXPECT_EQ(id, (VolumeIdentity{"Effects", "4A3F-11C2"}));
    EXPECT_EQ(id.id_or_fallback(), "4A3F-11C2");
    EXPECT_EQ(fake_->uuid_lookups(), 1);
    EXPECT_TRUE(fake_->pauses().empty());
    EXPECT_EQ(disk_field("/media/a/", DiskField::Name), "Effects");
}

// A missing or blank UUID is looked up three times with two pauses, then the id becomes
// "fallback:" plus the name. The name is the label, else the root's last component, else "/".
TEST_F(Identity, MissingUuidIsTriedThreeTimesThenFallsBack) {
    struct Case {
        std::string root;
        std::optional<std::string> uuid, label;
        std::string name, id;
    };
    const std::vector<Case> cases = {
        {"/media/b", std::nullopt, "Library", "Library", "fallback:Library"},
        {"/media/c", "   ", std::nullopt, "c", "fallback:c"},  // blank counts as missing
        {"/", std::nullopt, std::nullopt, "/", "fallback:/"},
        {"/Volumes/Gone", std::nullopt, std::nullopt, "Gone", "fallback:Gone"},  // not mounted at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        // Each case gets its own fake, so pauses and mounts never carry over between cases.
        auto fake = std::make_shared<FakeMountSystem>();
        ScopedMountSystem scoped(fake);
        if (c.root != "/Volumes/Gone") fake->mount(c.root, c.uuid, c.label);
        const auto id = *detect_volume_identity(c.root);
        EXPECT_EQ(id.name, c.name);
        EXPECT_EQ(id.uuid, std::nullopt);
        EXPECT_EQ(id.id_or_fallback(), c.id);
        EXPECT_EQ(fake->pauses(), (std::vector<std::chrono::milliseconds>{UUID_RETRY_PAUSE, UUID_RETRY_PAUSE}));
    }
    EXPECT_EQ((VolumeIdentity{"N", " \t"}).id_or_fallback(), "fallback:N");
}

// The queued empty answer makes the first lookup miss, so the second finds LATE-1 after exactly
// one pause.
TEST_F(Identity, AUuidThatTurnsUpLateIsTaken) {
    fake_->mount("/media/late", "LATE-1", "Late");
    fake_->queue_uuid_answers({std::nullopt});
    EXPECT_EQ(detect_volume_identity("/media/late")->id_or_fallback(), "LATE-1");
    EXPECT_EQ(fake_->uuid_lookups(), 2);
    EXPECT_EQ(fake_->pauses().size(), 1u);
}

// A root must match whole components, so "/Volumes/Effect" does not hold "/Volumes/Effects/Lib". A
// backslash stays an ordinary character, and a byte like \xff comes back as U+FFFD followed by its
// hex digits.
TEST(RelativeTo, ComponentsNotCharacters) {
    struct Case {
        std::string root, path;
        std::optional<std::string> rel;
    };
    const std::vector<Case> cases = {
        {"/Volumes/Effects", "/Volumes/Effects/Lib/Sub/", "Lib/Sub"},
        {"/Volumes/Effects", "/Volumes/Effects", ""},
        {"/Volumes/Effects/", "/Volumes/Effects/", ""},
        {"/Volumes/Effect", "/Volumes/Effects/Lib", std::nullopt},
        {"/", "/home/me/a.wav", "home/me/a.wav"},
        {"/", "relative", std::nullopt},
        {"/m", "/m/a\\b/c", "a\\b/c"},
        {"/m", "/m/x\xff/y", "x\uFFFDFF/y"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_to(c.root, c.path), c.rel) << c.root << " " << c.path;
}

// A literal U+FFFD followed by two hex digits of a byte that cannot stand alone would read as an
// escape, so its own three bytes are escaped too. "41", "2F", lowercase "ff" or one digit never
// qualify.
TEST(NativeText, EveryNameGetsItsOwnTextAndItsBytesBack) {
    struct Case {
        std::string bytes, text;
    };
    const std::vector<Case> cases = {
        {"plain.wav", "plain.wav"},
        {"雷声.wav", "雷声.wav"},
        {"a\xff.wav", "a\uFFFDFF.wav"},
        {"a\xfe.wav", "a\uFFFDFE.wav"},
        {"\xe9t\xe9", "\uFFFDE9t\uFFFDE9"},  // Latin-1
        {"\xe9\x9b", "\uFFFDE9\uFFFD9B"},    // a cut sequence
        // A literal U+FFFD that no escape could be read into stays as it is (older builds
        // stored it so, and those rows still lead to their files)...
        {"lone \uFFFD.wav", "lone \uFFFD.wav"},
        {"\uFFFDZZ", "\uFFFDZZ"},
        {"\uFFFD41.wav", "\uFFFD41.wav"},  // "41" is never an escape: "A" is valid UTF-8
        {"\uFFFD2F\uFFFD2E", "\uFFFD2F\uFFFD2E"},
        {"\uFFFDff", "\uFFFDff"},
        {"\uFFFD8", "\uFFFD8"},
        // ...and one that would read as an escape is escaped byte by byte.
        {"x\uFFFDFF.wav", "x\uFFFDEF\uFFFDBF\uFFFDBDFF.wav"},
        {"\uFFFD80", "\uFFFDEF\uFFFDBF\uFFFDBD80"},
        {"\uFFFD\uFFFD8F", "\uFFFD\uFFFDEF\uFFFDBF\uFFFDBD8F"},
        // Mixed with raw bytes.
        {"\uFFFD\xff", "\uFFFD\uFFFDFF"},
        {"\xff\uFFFDA0", "\uFFFDFF\uFFFDEF\uFFFDBF\uFFFDBDA0"},
        {"\xef\xbf", "\uFFFDEF\uFFFDBF"},  // a cut U+FFFD
    };
    std::set<std::string> texts;
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::from_native(c.bytes), c.text) << c.text;
        EXPECT_TRUE(utf8::is_valid(c.text)) << c.text;
        EXPECT_EQ(utf8::to_native(c.text), c.bytes) << c.text;
        texts.insert(c.text);
    }
    // Equal counts mean no two byte strings in the table share a text.
    EXPECT_EQ(texts.size(), cases.size());
}

// Every string of up to four pieces drawn from bytes that meet at the edges of an escape.
TEST(NativeText, RoundTripsOverAllShortMixes) {
    const std::vector<std::string> pieces = {"\xEF\xBF\xBD", "8", "F", "4", "1", "\xff", "\xef", "\xbf",
                                             "\xc3", "\xa9", "/", "."};
    std::vector<std::string> level{""};
    for (int len = 1; len <= 4; ++len) {
        std::vector<std::string> next;
        for (const auto& s : level)
            for (const auto& p : pieces) next.push_back(s + p);
        for (const auto& bytes : next) {
            const std::string text = utf8::from_native(bytes);
            ASSERT_TRUE(utf8::is_valid(text));
            ASSERT_EQ(utf8::to_native(text), bytes) << text;
            // An escape never stands for a separator or a dot: a key cannot climb out of its volume.
            ASSERT_EQ(std::count(text.begin(), text.end(), '/'), std::count(bytes.begin(), bytes.end(), '/'));
            ASSERT_EQ(std::count(text.begin(), text.end(), '.'), std::count(bytes.begin(), bytes.end(), '.'));
        }
        level = std::move(next);
    }
}

// A disk identity is online only while its root is a mount point in the table. A folder identity
// is online while the directory exists, and an empty root is never online. TempDir makes those
// folders real.
TEST(RootOnline, ADiskOnlyWhileMountedAFolderWhileItExists) {
    const testing::TempDir dir;
    const std::string disk = (dir / "media/Disk").native(), unplugged = (dir / "media/Gone").native(),
                      folder = (dir / "Lib").native();
    for (const auto& p : {disk, unplugged, folder}) fs::create_directories(p);
    const corvane_platform::mounts::MountTable table = {{"/", "/dev/vda", "ext4", 254, 0},
                                                        {disk, "/dev/sdb1", "ext4", 8, 17}};
    const std::string uuid = "0f3c2a9e-7d41-4b8e-9a52-3c1d5e6f7a80";
    struct Case {
        std::string id, root;
        bool disk_id, online;
    };
    const std::vector<Case> cases = {
        {uuid, disk, true, true},
        {uuid, disk + "/", true, true},
        // An unplugged disk leaves its empty mount-point folder behind.
        {uuid, unplugged, true, false},
        {"4A3F-11C2", unplugged, true, false},
        {"01D8F5A2B3C4E5F6", unplugged, true, false},
        {"fallback:Field Recs", unplugged, true, false},
        {"fallback:Field Recs", disk, true, true},
        // The start-up disk is mounted for as long as anything runs.
        {uuid, "/", true, true},
        // Volumes registered on a folder.
        {"manual:Lib", folder, false, true},
        {"V", folder, false, true},
        {"UUID-ONE", folder, false, true},
        {"ABC-123", folder, false, true},
        {"V", (dir / "nowhere").native(), false, false},
        {"V", "", false, false},
        {uuid, "", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_disk_identity(c.id), c.disk_id) << c.id;
        EXPECT_EQ(root_online(c.id, c.root, table), c.online) << c.id << " at " << c.root;
    }
}

class SeenVolumes : public testing::RepoTest {};

// A later sighting updates path and trailing fields but keeps the label stored through
// upsert_volume.
TEST_F(SeenVolumes, AStoredLabelIsKept) {
    ASSERT_TRUE(upsert_seen_volume(*repo_, Volume{"U", "Disk", "/media/d", true, 5}));
    EXPECT_EQ(**repo_->get_volume("U"), (Volume{"U", "Disk", "/media/d", true, 5}));
    ASSERT_TRUE(repo_->upsert_volume(Volume{"U", "My sounds", std::nullopt, false, 6}));
    ASSERT_TRUE(upsert_seen_volume(*repo_, Volume{"U", "Disk", "/media/e", true, 7}));
    EXPECT_EQ(**repo_->get_volume("U"), (Volume{"U", "My sounds", "/media/e", true, 7}));
}

// The name is trimmed, including the ideographic space U+3000, and prefixed with "manual:" for the
// id. A blank name gives no volume.
TEST(Placeholder, TrimmedNameOrNothing) {
    EXPECT_EQ(placeholder_volume("  Field Recordings \t", 9),
              (Volume{"manual:Field Recordings", "Field Recordings", std::nullopt, false, 9}));
    EXPECT_EQ(placeholder_volume(" \u3000 ", 9), std::nullopt);
    EXPECT_EQ(placeholder_volume("", 9), std::nullopt);
}

}  // namespace
}  // namespace quarn_core::volume
