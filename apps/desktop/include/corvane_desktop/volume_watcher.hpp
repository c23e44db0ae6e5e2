// Tells the front end about mounts and unmounts: the event "volumes-changed" (payload null)
// once for every file system mounted or unmounted. On Linux a thread waits on the kernel's
// mount table (/proc/self/mountinfo) and compares it with the table it saw before.
#pragma once

#include <cstddef>

#include "corvane_desktop/host/app_handle.hpp"
#include "corvane_platform/mounts.hpp"

namespace corvane_desktop {

// File systems present in one table and not in the other, counted both ways.
std::size_t mount_changes(const corvane_platform::mounts::MountTable& before,
                          const corvane_platform::mounts::MountTable& after);

// Called once by the start-up setup step: starts watching from the main thread. A failure
// is reported on standard error and start-up goes on without events.
void install_volume_watcher(const host::AppHandle& app);

}  // namespace corvane_desktop
