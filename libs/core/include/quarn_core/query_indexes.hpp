// Three indexes of no schema version that keep the set-based work (select all, duplicate
// groups, renames of marked files) from walking whole tables. A file stays at version 14 with
// or without them, readable by any build of that version. No statement names them, so every
// query answers the same without them, only slower: a catalogue an earlier build made opens
// at once, and the running program makes them afterwards in the background (Build).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "quarn_core/sqlite.hpp"

namespace quarn_core::query_indexes {

struct Index {
    std::string_view name;
    std::string_view sql;
};

// Select all pages through the first in listing order; the duplicate groups and the health
// check's duplicate counts read the second alone; a renamed file finds its marks through the
// third.
inline constexpr std::array<Index, 3> kAll{{
    {"idx_assets_path_volume", "CREATE INDEX IF NOT EXISTS idx_assets_path_volume ON assets(rel_path, volume_uuid)"},
    {"idx_assets_name_size",
     "CREATE INDEX IF NOT EXISTS idx_assets_name_size ON assets(file_name, size_bytes, volume_uuid)"},
    {"idx_ws_items_key", "CREATE INDEX IF NOT EXISTS idx_ws_items_key ON workspace_items(volume_uuid, rel_path)"},
}};

// Receives one line for the diagnostic log.
using Log = std::function<void(std::string_view)>;

// Makes on `conn` each index its file lacks, one statement (and transaction) each, so that one
// that cannot be made keeps none of the others from being made; each failure goes to `log`.
// Answers how many it made. For a connection nothing else waits on: a catalogue being created.
std::size_t make_missing(sqlite::Connection& conn, const Log& log);

// Makes the missing indexes of a catalogue file that the program is using, on a connection of
// its own to that file, the program's only other one: on the catalogue connection, behind the
// repository's lock, a build would hold every command for its seconds. In WAL mode the readers
// of the catalogue connection go on meanwhile. A writer of the program's own that has to wait
// for the build (sqlite::lock_waits) makes it give up the index under way within milliseconds
// and begin it again once the catalogue has been quiet for a while: at any catalogue size the
// user's writes wait for the build only that long. A writer of another program is waited for
// through its busy time-out for the one index being made, each index being its own
// transaction.
class Build {
public:
    explicit Build(std::filesystem::path file) : file_(std::move(file)) {}
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;

    // Runs on the calling thread until every missing index is made or has failed, or stop()
    // was called. When any is missing, `log` gets a line before the first and one at the end,
    // and one for each index that could not be made.
    void run(const Log& log);
    // From any thread: the index being made is given up (rolled back) within milliseconds and
    // no further one is begun. What is left is made by a later build.
    void stop() { stopped_.store(true); }

    // Runs on the build's thread every few thousand steps of an index being made, before the
    // build looks whether to give way: a test holds or slows the build here. Set before run().
    void set_step_for_testing(std::function<void()> step) { step_ = std::move(step); }

private:
    static int on_progress(void* self);
    bool made_one(sqlite::Connection& conn, const Index& index, const Log& log);
    bool wait_until_quiet(sqlite::Connection& conn);

    std::filesystem::path file_;
    std::atomic<bool> stopped_{false};
    std::function<void()> step_;
    std::int64_t attempt_started_ns_ = 0;  // build thread only
    bool gave_way_ = false;                // build thread only
};

}  // namespace quarn_core::query_indexes
