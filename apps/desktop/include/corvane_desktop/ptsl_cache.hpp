// The kept connection to Pro Tools: one registered client for the whole process, handed out
// as copies, numbered and timed in the "ptsl" log, and dropped when an error shows that the
// link is broken. The lock is held only to copy, store or drop the client, never while
// waiting for Pro Tools.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_desktop/pt_texts.hpp"
#include "corvane_desktop/sync.hpp"
#include "quarn_ptsl/client.hpp"

namespace corvane_desktop {

struct PtslCacheOptions {
    std::string endpoint = std::string(pt_texts::ENDPOINT);
    quarn_ptsl::Duration timeout = std::chrono::seconds(8);
};

class PtslCache {
public:
    explicit PtslCache(PtslCacheOptions options = {}) : options_(std::move(options)) {}
    PtslCache(const PtslCache&) = delete;
    PtslCache& operator=(const PtslCache&) = delete;

    // A copy of the kept client, or a newly connected and registered one (then kept unless
    // another caller kept one first); the error is the text for the front end. Every call
    // writes one numbered line.
    std::expected<quarn_ptsl::PtslClient, std::string> ptsl_connect_logged(std::string_view label);
    // Drops the kept client when the error is a link error, with a line saying so.
    void ptsl_invalidate_if_link(const quarn_ptsl::PtslError& error);
    // ptsl_invalidate_if_link, then the error's text for the front end.
    std::string ptsl_fail(const quarn_ptsl::PtslError& error);

    const PtslCacheOptions& options() const { return options_; }
    // The kept client, if any.
    std::optional<quarn_ptsl::PtslClient> kept() { return PTSL_CLIENT.with([](auto& c) { return c; }); }

private:
    double secs_since_t0(std::chrono::steady_clock::time_point now) const;

    PtslCacheOptions options_;
    Mutex<std::optional<quarn_ptsl::PtslClient>> PTSL_CLIENT;
    std::once_flag t0_once_;
    std::chrono::steady_clock::time_point T0;
    std::atomic<std::uint64_t> SEQ{0};
};

// The cache the commands use: the fixed endpoint and 8 seconds unless replaced.
std::shared_ptr<PtslCache> ptsl_cache();
// Points the commands at another cache (tests use their own stand-in service).
void set_ptsl_cache(std::shared_ptr<PtslCache> cache);

// One Pro Tools line: to the "ptsl" day file and, prefixed, to standard error.
void ptsl_log(std::string_view line);

}  // namespace corvane_desktop
