// The Linux stand-in for moving files to the Trash: the freedesktop.org Trash layout. An item
// on the disk of the home trash goes to "$XDG_DATA_HOME/Trash"; an item on another disk to
// that disk's "$topdir/.Trash/$uid" (when "$topdir/.Trash" is a real folder with the sticky
// bit) or "$topdir/.Trash-$uid". Each item gets "files/<name>" and "info/<name>.trashinfo"
// with its original path and deletion time; a name already taken gets " (2)", " (3)", ...
// before its extension. Items are renamed, never copied across disks, and nothing in a trash
// is ever replaced. Callers reach the trash through one replaceable Trash, so tests can use a
// fake.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_platform/file_ops.hpp"

namespace corvane_platform::trash {

class Trash {
public:
    virtual ~Trash() = default;
    // Moves the item at `path` (a symbolic link itself, never its target) into the trash of
    // its disk. Answers where it went ("…/files/<name>"), or the reason it could not.
    virtual std::expected<std::filesystem::path, std::string> trash_item(const std::filesystem::path& path) = 0;
};

class FreedesktopTrash final : public Trash {
public:
    // The device a path lies on (not following a final symbolic link); nothing when it
    // cannot be read.
    using DeviceOf = std::function<std::optional<dev_t>(const std::filesystem::path&)>;

    // `home_trash`: the home trash folder; `uid`: the user of the per-disk trash folders.
    FreedesktopTrash(std::filesystem::path home_trash, uid_t uid, DeviceOf device_of = {});

    std::expected<std::filesystem::path, std::string> trash_item(const std::filesystem::path& path) override;

private:
    std::optional<std::filesystem::path> disk_top(const std::filesystem::path& item, dev_t dev) const;

    std::filesystem::path home_trash_;
    uid_t uid_;
    DeviceOf device_of_;
};

// "$XDG_DATA_HOME/Trash" when that variable holds an absolute path, else
// "$HOME/.local/share/Trash".
std::filesystem::path home_trash_dir();

// The ".trashinfo" text for an original path (absolute, or relative to a disk's top folder)
// and a deletion time: the path percent-encoded, the time in local time.
std::string trashinfo_text(const std::string& original, std::time_t deleted);

// The n-th candidate name for `name` in a trash: the name itself for n = 1, else " (n)"
// put before the extension ("rain (2).wav").
std::string candidate_name(const std::string& name, int n);

// A trash for tests: moves items out of the way (they are removed) unless told to refuse
// them, and remembers what it was given.
class FakeTrash final : public Trash {
public:
    void refuse(const std::filesystem::path& path, std::string reason);
    std::vector<std::filesystem::path> trashed() const;

    std::expected<std::filesystem::path, std::string> trash_item(const std::filesystem::path& path) override;

private:
    mutable std::mutex mu_;
    std::map<std::filesystem::path, std::string> refusals_;
    std::vector<std::filesystem::path> trashed_;
};

// The trash that deletion uses: a FreedesktopTrash over home_trash_dir() unless one was put in.
std::shared_ptr<Trash> system();
// Puts in another trash (tests; nullptr restores the default) and answers the one it replaces.
std::shared_ptr<Trash> set_system(std::shared_ptr<Trash> replacement);

class ScopedTrash {
public:
    explicit ScopedTrash(std::shared_ptr<Trash> trash) : previous_(set_system(std::move(trash))) {}
    ~ScopedTrash() { set_system(std::move(previous_)); }
    ScopedTrash(const ScopedTrash&) = delete;
    ScopedTrash& operator=(const ScopedTrash&) = delete;

private:
    std::shared_ptr<Trash> previous_;
};

}  // namespace corvane_platform::trash
