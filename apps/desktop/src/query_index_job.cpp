#include "corvane_desktop/query_index_job.hpp"

#include <utility>

#include <fmt/format.h>

#include "corvane_desktop/log_file.hpp"

namespace corvane_desktop {

namespace {

void diag(std::string_view line) { log_file::log_line("diag", fmt::format("[query_indexes] {}", line)); }

}  // namespace

void QueryIndexJob::start() {
    if (std::exchange(started_, true)) return;
    auto thread = Thread::spawn("corvane-index", [this] { build_.run(diag); });
    // Without the thread the catalogue still answers everything; the next start tries again.
    if (!thread) return diag(fmt::format("query indexes not made: {}", thread.error()));
    thread_ = std::move(*thread);
}

void QueryIndexJob::stop() {
    build_.stop();
    thread_.join();
}

}  // namespace corvane_desktop
