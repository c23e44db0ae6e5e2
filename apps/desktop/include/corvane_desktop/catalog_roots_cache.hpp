// The process-wide cache of catalogue roots behind the `catalog_roots` command. The first
// answer of a run comes from the index alone; after that the roots are refreshed with the
// disks probed, on a background thread that a caller waits for at most 1.2 seconds. While a
// refresh younger than 8 seconds runs, callers are answered from memory.
//
// Two faults of a naive cache are kept out:
// - Only one refresh thread runs at a time. A probe of a dead mount can hang for minutes;
//   a request meanwhile asks for one more pass after the running one instead of starting a
//   thread of its own, so hung threads never pile up.
// - Every list is stamped with the generation of the query that made it, taken when the
//   query started; a list never replaces one whose query started later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/catalog.hpp"
#include "quarn_core/repository.hpp"

namespace corvane_desktop {

using CatalogRoots = std::vector<quarn_core::CatalogRoot>;
// The roots, or the display text of the error that stopped the query.
using CatalogRootsAnswer = std::expected<CatalogRoots, std::string>;

// The cache's sense of time, so that tests can run its timing on a fake clock.
class CacheClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~CacheClock() = default;
    virtual time_point now() = 0;
    // Waits on `cv` (with `lock` held on entry and on return) until `done()` holds or
    // `timeout` has passed on this clock; answers `done()`.
    virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::nanoseconds timeout, const std::function<bool()>& done) = 0;
};

// The monotonic clock of the machine.
std::shared_ptr<CacheClock> steady_cache_clock();

// Where the roots come from: the index alone (fast, no disk access) and with the disks
// probed (may block on a mount). Each owns what it needs, the repository handle included,
// so a refresh can outlive the call that started it.
struct CatalogRootsSource {
    std::function<quarn_core::Result<CatalogRoots>()> from_index;
    std::function<quarn_core::Result<CatalogRoots>()> probed;

    static CatalogRootsSource of(quarn_core::RepositoryPtr repo);
};

class CatalogRootsCache {
public:
    static constexpr std::chrono::seconds kFreshFor{8};
    static constexpr std::chrono::milliseconds kWaitForRefresh{1200};

    explicit CatalogRootsCache(std::shared_ptr<CacheClock> clock = steady_cache_clock());
    ~CatalogRootsCache();
    CatalogRootsCache(const CatalogRootsCache&) = delete;
    CatalogRootsCache& operator=(const CatalogRootsCache&) = delete;

    // The roots for the tree. Panics only when a refresh thread cannot be started.
    CatalogRootsAnswer get(const CatalogRootsSource& source);
    // The next get() starts a fresh query even while an older refresh still runs; the
    // cached list stays as the fallback.
    void invalidate();

    // Whether a refresh thread is alive (for tests and diagnostics).
    bool refresh_running() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The one cache of the process.
CatalogRootsCache& catalog_roots_state();
// catalog_roots_state().get() over the repository; takes its own handle on it.
CatalogRootsAnswer catalog_roots_cached(quarn_core::RepositoryPtr repo);
// Called by every operation that adds, renames or removes volumes or indexed folders.
void catalog_roots_invalidate();

}  // namespace corvane_desktop
