/*
 * Keeps one process-wide PtslCache behind a mutex, and inside it one PTSL client that calls share.
 * ptsl_connect_logged returns the kept client when there is one; otherwise it connects afresh and
 * stores the first client that succeeds. ptsl_fail and ptsl_invalidate_if_link drop the kept
 * client on a link error, so the next call reconnects. Each attempt is numbered and logged with
 * its duration and its seconds since the first attempt.
 */
#include "corvane_desktop/ptsl_cache.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "corvane_desktop/log_file.hpp"

namespace corvane_desktop {

namespace {

using Clock = std::chrono::steady_clock;

Mutex<std::shared_ptr<PtslCache>>& cache_slot() {
    static Mutex<std::shared_ptr<PtslCache>> slot(std::make_shared<PtslCache>());
    return slot;
}

long long whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// The shared pointer is copied under the lock, so a caller keeps its cache alive even after
// set_ptsl_cache swaps in another.
std::shared_ptr<PtslCache> ptsl_cache() {
    return cache_slot().with([](auto& c) { return c; });
}

void set_ptsl_cache(std::shared_ptr<PtslCache> cache) {
    cache_slot().with([&](auto& c) { c = std::move(cache); });
}

void ptsl_log(std::string_view line) {
    log_file::log_line(pt_texts::LOG_TAG, line);
    std::string out = fmt::format(fmt::runtime(pt_texts::STDERR_LINE), line);
    std::fwrite(out.data(), 1, out.size(), stderr);
}

double PtslCache::secs_since_t0(Clock::time_point now) const {
    return std::chrono::duration<double>(now - T0).count();
}

std::expected<quarn_ptsl::PtslClient, std::string> PtslCache::ptsl_connect_logged(std::string_view label) {
    // T0 is set once, by the first connect attempt; every later log time is measured from it.
    std::call_once(t0_once_, [this] { T0 = Clock::now(); });
    // fetch_add returns the old value, so attempts are numbered from 1.
    const std::uint64_t n = SEQ.fetch_add(1) + 1;

    if (auto kept = PTSL_CLIENT.with([](auto& c) { return c; })) {
        ptsl_log(fmt::format(fmt::runtime(pt_texts::REUSED), n, label, secs_since_t0(Clock::now())));
        return std::move(*kept);
    }

    const auto start = Clock::now();
    auto client = quarn_ptsl::PtslClient::connect(options_.endpoint, options_.timeout);
    const auto now = Clock::now();
    if (!client) {
        ptsl_log(fmt::format(fmt::runtime(pt_texts::CONNECT_FAILED), n, label, whole_ms(now - start),
                             secs_since_t0(now), client.error().debug()));
        return std::unexpected(client.error().display());
    }
    // The first caller to finish keeps its client; a later one serves only its own caller.
    PTSL_CLIENT.with([&](auto& c) {
        if (!c) c = *client;
    });
    ptsl_log(fmt::format(fmt::runtime(pt_texts::CONNECTED), n, label, whole_ms(now - start), secs_since_t0(now)));
    return std::move(*client);
}

void PtslCache::ptsl_invalidate_if_link(const quarn_ptsl::PtslError& error) {
    // Only link errors drop the kept client; any other error leaves it in place for reuse.
    if (!error.is_link_error()) return;
    ptsl_log(pt_texts::DROPPED);
    PTSL_CLIENT.with([](auto& c) { c.reset(); });
}

std::string PtslCache::ptsl_fail(const quarn_ptsl::PtslError& error) {
    ptsl_invalidate_if_link(error);
    return error.display();
}

}  // namespace corvane_desktop
