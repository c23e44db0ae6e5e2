#include "corvane_desktop/catalog_roots_cache.hpp"

#include <utility>

#include <fmt/format.h>

#include "corvane_desktop/panic.hpp"
#include "corvane_desktop/thread.hpp"

namespace corvane_desktop {

namespace {

class SteadyClock final : public CacheClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                  const std::function<bool()>& done) override {
        return cv.wait_for(lock, timeout, done);
    }
};

CatalogRootsAnswer answer_of(quarn_core::Result<CatalogRoots> r) {
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

}  // namespace

std::shared_ptr<CacheClock> steady_cache_clock() { return std::make_shared<SteadyClock>(); }

CatalogRootsSource CatalogRootsSource::of(quarn_core::RepositoryPtr repo) {
    return CatalogRootsSource{[repo] { return repo->catalog_roots_from_index(); },
                              [repo] { return repo->catalog_roots(); }};
}

struct CatalogRootsCache::Shared {
    explicit Shared(std::shared_ptr<CacheClock> c) : clock(std::move(c)) {}

    std::shared_ptr<CacheClock> clock;
    mutable std::mutex mu;
    std::condition_variable cv;

    std::optional<CatalogRoots> roots;
    std::uint64_t roots_generation = 0;
    // When the running refresh started; cleared when a refresh ends and by invalidate().
    std::optional<CacheClock::time_point> refresh_started_at;

    // Generations are taken when a query starts, so a higher one has seen a later catalogue.
    std::uint64_t last_generation = 0;
    bool running = false;
    std::uint64_t running_generation = 0;
    // One more pass wanted after the running one, with the newest caller's source.
    std::optional<CatalogRootsSource> rerun;
    // The outcome of the last refresh that ended, for the callers waiting on it.
    std::uint64_t finished_generation = 0;
    CatalogRootsAnswer last_outcome = CatalogRoots{};

    void store_locked(std::uint64_t generation, const CatalogRoots& list) {
        if (roots && generation <= roots_generation) return;
        roots = list;
        roots_generation = generation;
    }

    CatalogRoots cached_locked() const { return roots.value_or(CatalogRoots{}); }

    // Asks for a refresh that starts now or, when one is running, right after it. Answers
    // the lowest generation whose end satisfies the request.
    std::uint64_t request_refresh_locked(const std::shared_ptr<Shared>& self, const CatalogRootsSource& source) {
        if (running) {
            rerun = source;
            return running_generation + 1;
        }
        running = true;
        running_generation = ++last_generation;
        auto started = Thread::spawn("", [self, source, generation = running_generation] {
            run(self, source, generation);
        });
        if (!started) {
            running = false;
            panic(fmt::format("cannot start the catalogue roots refresh: {}", started.error()));
        }
        return running_generation;
    }

    static void run(std::shared_ptr<Shared> self, CatalogRootsSource source, std::uint64_t generation) {
        for (;;) {
            // A panic in the query must still end this refresh, or no other would ever start.
            auto probed = catch_panic([&] { return answer_of(source.probed()); });
            CatalogRootsAnswer outcome =
                probed ? std::move(*probed) : std::unexpected(task_failure_text(probed.error()));
            std::unique_lock lock(self->mu);
            if (outcome) self->store_locked(generation, *outcome);
            self->refresh_started_at.reset();
            self->last_outcome = std::move(outcome);
            self->finished_generation = generation;
            if (self->rerun) {
                source = std::move(*self->rerun);
                self->rerun.reset();
                generation = self->running_generation = ++self->last_generation;
                self->refresh_started_at = self->clock->now();
                lock.unlock();
                self->cv.notify_all();
                continue;
            }
            self->running = false;
            lock.unlock();
            self->cv.notify_all();
            return;
        }
    }
};

CatalogRootsCache::CatalogRootsCache(std::shared_ptr<CacheClock> clock)
    : shared_(std::make_shared<Shared>(std::move(clock))) {}

CatalogRootsCache::~CatalogRootsCache() = default;

CatalogRootsAnswer CatalogRootsCache::get(const CatalogRootsSource& source) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mu);
    if (!s.roots) {
        // Under the lock, so that concurrent first calls make one index query and start one
        // refresh. A failure is dropped: the call goes on as if nothing were cached.
        const std::uint64_t generation = ++s.last_generation;
        if (auto listed = source.from_index()) {
            s.store_locked(generation, *listed);
            s.refresh_started_at = s.clock->now();
            s.request_refresh_locked(shared_, source);
            return std::move(*listed);
        }
    }
    if (s.refresh_started_at &&
        std::chrono::duration_cast<std::chrono::seconds>(s.clock->now() - *s.refresh_started_at) < kFreshFor)
        return s.cached_locked();

    s.refresh_started_at = s.clock->now();
    const std::uint64_t wanted = s.request_refresh_locked(shared_, source);
    if (s.clock->wait_for(s.cv, lock, kWaitForRefresh, [&] { return s.finished_generation >= wanted; }))
        return s.last_outcome;
    return s.cached_locked();
}

void CatalogRootsCache::invalidate() {
    std::lock_guard lock(shared_->mu);
    shared_->refresh_started_at.reset();
}

bool CatalogRootsCache::refresh_running() const {
    std::lock_guard lock(shared_->mu);
    return shared_->running;
}

CatalogRootsCache& catalog_roots_state() {
    static CatalogRootsCache cache;
    return cache;
}

CatalogRootsAnswer catalog_roots_cached(quarn_core::RepositoryPtr repo) {
    return catalog_roots_state().get(CatalogRootsSource::of(std::move(repo)));
}

void catalog_roots_invalidate() { catalog_roots_state().invalidate(); }

}  // namespace corvane_desktop
