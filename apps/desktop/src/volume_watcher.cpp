/*
 * Watches the system's mount table on a detached thread and emits one volumes-changed event for
 * each mount entry added or removed. install_volume_watcher posts the set-up to the main thread,
 * which takes the first table. The thread then compares each new table with the last one it saw.
 */
#include "corvane_desktop/volume_watcher.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "corvane_desktop/shell_texts.hpp"
#include "corvane_desktop/thread.hpp"
#include "quarn_core/scan_texts.hpp"

namespace corvane_desktop {

namespace mounts = corvane_platform::mounts;
namespace texts = quarn_core::scan_texts;

namespace {

// Counts entries of a that equal no entry of b; duplicates in a are each counted.
std::size_t missing_from(const mounts::MountTable& a, const mounts::MountTable& b) {
    std::size_t n = 0;
    for (const auto& e : a)
        if (std::find(b.begin(), b.end(), e) == b.end()) ++n;
    return n;
}

// Runs on the main thread: the table seen now is the starting point of the comparison.
void start_watching(const host::AppHandle& app) {
    auto system = mounts::system();
    auto seen = system->mount_table();
    auto watcher = Thread::spawn("corvane-volumes", [app, system, seen]() mutable {
        // The loop, and with it the thread, ends once wait_for_change returns false.
        while (system->wait_for_change()) {
            auto now = system->mount_table();
            // One disk swapped for another between wakes counts 2, so two events go out.
            for (std::size_t n = mount_changes(*seen, *now); n > 0; --n)
                app.emit(texts::VOLUMES_CHANGED_EVENT, Json(nullptr));
            seen = std::move(now);
        }
    });
    if (!watcher) {
        fmt::print(stderr, fmt::runtime(texts::WATCHER_INSTALL_FAILED), watcher.error());
        return;
    }
    watcher->detach();  // lasts as long as the process
    fmt::print(stderr, "{}", texts::WATCHER_INSTALLED);
}

}  // namespace

std::size_t mount_changes(const mounts::MountTable& before, const mounts::MountTable& after) {
    // Entries gone plus entries new: before {A,B} and after {B,C} give 1 + 1 = 2.
    return missing_from(before, after) + missing_from(after, before);
}

void install_volume_watcher(const host::AppHandle& app) {
    if (!app.main_thread().post([app] { start_watching(app); }))
        fmt::print(stderr, fmt::runtime(texts::WATCHER_INSTALL_FAILED), MAIN_THREAD_GONE);
}

}  // namespace corvane_desktop
