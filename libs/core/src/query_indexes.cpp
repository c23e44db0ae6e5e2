#include "quarn_core/query_indexes.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/try.hpp"

namespace quarn_core::query_indexes {

namespace {

// How many virtual machine steps a statement of the build runs between two looks at the stop
// flag: some microseconds.
constexpr int kStepsBetweenStopChecks = 1000;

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

struct Outcome {
    std::size_t made = 0;
    bool stopped = false;  // an index was given up or never begun
};

// Each index is its own statement: execute_batch would stop at the first that fails.
Outcome make_each(sqlite::Connection& conn, const std::vector<const Index*>& todo, const Log& log,
                  const std::atomic<bool>* stop) {
    Outcome out;
    for (const Index* index : todo) {
        if (stop && stop->load()) {
            out.stopped = true;
            break;
        }
        if (auto made = conn.execute(index->sql); made) {
            ++out.made;
        } else if (stop && stop->load()) {
            out.stopped = true;
            break;
        } else if (log) {
            log(fmt::format("query index {} not made: {}", index->name, made.error().display()));
        }
    }
    return out;
}

int stop_requested(void* stop) { return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0; }

// Waits for another writer for as long as it writes, unless stopped: nothing waits on the
// build, and giving up would leave the index for the next start.
int wait_unless_stopped(void* stop, int) {
    if (stop_requested(stop)) return 0;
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
    return make_each(conn, missing(conn), log, nullptr).made;
}

void Build::run(const Log& log) {
    if (stopped_.load()) return;
    auto conn = sqlite::Connection::open(file_);
    if (!conn) {
        if (log) log(fmt::format("query indexes not made: {}", conn.error().display()));
        return;
    }
    // A statement under way ends with SQLITE_INTERRUPT (and its index is rolled back) soon
    // after stop(), also while it waits for another writer.
    sqlite3_progress_handler(conn->handle(), kStepsBetweenStopChecks, &stop_requested, &stopped_);
    sqlite3_busy_handler(conn->handle(), &wait_unless_stopped, &stopped_);
    const std::vector<const Index*> todo = missing(*conn);
    if (todo.empty()) return;
    if (log) log(fmt::format("making query indexes {}", names(todo)));
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome out = make_each(*conn, todo, log, &stopped_);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!log) return;
    if (out.stopped)
        log(fmt::format("query indexes stopped after {} ms, {} of {} made; the rest at the next start", ms, out.made,
                        todo.size()));
    else
        log(fmt::format("query indexes done in {} ms, {} of {} made", ms, out.made, todo.size()));
}

}  // namespace quarn_core::query_indexes
