#include "quarn_core/query_indexes.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/try.hpp"

namespace quarn_core::query_indexes {

namespace {

// How many virtual machine steps a statement of the build runs between two looks at whether to
// stop or give way: some microseconds, at most some milliseconds while a large index is sorted.
constexpr int kStepsBetweenChecks = 1000;

// A build that gave way begins its index again once the catalogue has gone this long without a
// commit of another connection or a waiting writer of the program's own.
constexpr auto kQuietBeforeRetry = std::chrono::milliseconds(500);
constexpr auto kQuietPoll = std::chrono::milliseconds(20);

constexpr std::int64_t kNoAttempt = std::numeric_limits<std::int64_t>::max();

Result<bool> index_exists(sqlite::Connection& conn, std::string_view name) {
    auto st = QC_TRY(conn.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1)"));
    st.bind(1, name);
    if (!QC_TRY(st.step())) return false;
    return QC_TRY(st.get_bool(0));
}

// An index whose presence cannot be read counts as missing: making it then says why.
std::vector<const Index*> missing(sqlite::Connection& conn) {
    std::vector<const Index*> out;
    for (const Index& index : kAll)
        if (auto exists = index_exists(conn, index.name); !exists || !*exists) out.push_back(&index);
    return out;
}

// Waits for another writer for as long as it writes, unless stopped: nothing waits on the
// build, and giving up would leave the index for the next start.
int wait_unless_stopped(void* stop, int) {
    if (static_cast<std::atomic<bool>*>(stop)->load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
}

std::string names(const std::vector<const Index*>& indexes) {
    std::string out;
    for (const Index* index : indexes) out += (out.empty() ? "" : ", ") + std::string(index->name);
    return out;
}

}  // namespace

std::size_t make_missing(sqlite::Connection& conn, const Log& log) {
    std::size_t made = 0;
    // Each index is its own statement: execute_batch would stop at the first that fails.
    for (const Index* index : missing(conn)) {
        if (auto r = conn.execute(index->sql); r)
            ++made;
        else if (log)
            log(fmt::format("query index {} not made: {}", index->name, r.error().display()));
    }
    return made;
}

int Build::on_progress(void* self_ptr) {
    auto* self = static_cast<Build*>(self_ptr);
    if (self->step_) self->step_();
    if (self->stopped_.load()) return 1;
    if (sqlite::lock_waits::last() > self->attempt_started_ns_) {
        self->gave_way_ = true;
        return 1;
    }
    return 0;
}

bool Build::wait_until_quiet(sqlite::Connection& conn) {
    // data_version moves with every commit of another connection, another program's included.
    auto version = [&] { return conn.query_i64("PRAGMA data_version").value_or(-1); };
    std::int64_t seen_version = version();
    std::int64_t seen_wait = sqlite::lock_waits::last();
    auto quiet_since = std::chrono::steady_clock::now();
    while (!stopped_.load()) {
        std::this_thread::sleep_for(kQuietPoll);
        const std::int64_t v = version();
        const std::int64_t w = sqlite::lock_waits::last();
        if (v != seen_version || w != seen_wait) {
            seen_version = v;
            seen_wait = w;
            quiet_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet_since >= kQuietBeforeRetry) {
            return true;
        }
    }
    return false;
}

// False when the index was not made: it failed (and `log` says why), or the build was stopped.
bool Build::made_one(sqlite::Connection& conn, const Index& index, const Log& log) {
    for (;;) {
        gave_way_ = false;
        attempt_started_ns_ = sqlite::lock_waits::now();
        auto made = conn.execute(index.sql);
        attempt_started_ns_ = kNoAttempt;
        if (made) return true;
        if (stopped_.load()) return false;
        if (!gave_way_) {
            if (log) log(fmt::format("query index {} not made: {}", index.name, made.error().display()));
            return false;
        }
        if (!wait_until_quiet(conn)) return false;
    }
}

void Build::run(const Log& log) {
    if (stopped_.load()) return;
    auto conn = sqlite::Connection::open(file_);
    if (!conn) {
        if (log) log(fmt::format("query indexes not made: {}", conn.error().display()));
        return;
    }
    attempt_started_ns_ = kNoAttempt;
    // A statement under way ends with SQLITE_INTERRUPT (and its index is rolled back) soon
    // after stop() or a writer's wait, also while it waits for another writer.
    sqlite3_progress_handler(conn->handle(), kStepsBetweenChecks, &Build::on_progress, this);
    sqlite3_busy_handler(conn->handle(), &wait_unless_stopped, &stopped_);
    // The commit of a large index need not wait for the disk: one lost to a power cut is made
    // again at the next start, and WAL keeps the file whole either way.
    (void)conn->execute_batch("PRAGMA synchronous = NORMAL");
    const std::vector<const Index*> todo = missing(*conn);
    if (todo.empty()) return;
    if (log) log(fmt::format("making query indexes {}", names(todo)));
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t made = 0;
    bool stopped = false;
    for (const Index* index : todo) {
        if (!stopped_.load() && made_one(*conn, *index, log))
            ++made;
        else if (stopped_.load())
            stopped = true;
        if (stopped) break;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!log) return;
    if (stopped)
        log(fmt::format("query indexes stopped after {} ms, {} of {} made; the rest at the next start", ms, made,
                        todo.size()));
    else
        log(fmt::format("query indexes done in {} ms, {} of {} made", ms, made, todo.size()));
}

}  // namespace quarn_core::query_indexes
