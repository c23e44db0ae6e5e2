// The catalogue's query indexes (quarn_core::query_indexes), made in the background once a
// session has started, in the window or headless mode: the first answers do not wait for them
// and the catalogue answers the same meanwhile, only slower. The "diag" log gets a line before
// and after, and one for each index that could not be made. A one-shot `call` makes none: on
// a catalogue that lacks them it would end long before they were made, and throw them away.
#pragma once

#include <filesystem>

#include "corvane_desktop/thread.hpp"
#include "quarn_core/query_indexes.hpp"

namespace corvane_desktop {

class QueryIndexJob {
public:
    explicit QueryIndexJob(std::filesystem::path catalogue) : build_(std::move(catalogue)) {}
    QueryIndexJob(const QueryIndexJob&) = delete;
    QueryIndexJob& operator=(const QueryIndexJob&) = delete;
    ~QueryIndexJob() { stop(); }

    // Starts the build on a thread of its own; once.
    void start();
    // Gives up the index being made (the next start makes it) and waits for the thread, which
    // takes milliseconds: the end of the program does not wait for a build.
    void stop();

private:
    quarn_core::query_indexes::Build build_;
    Thread thread_;
    bool started_ = false;
};

}  // namespace corvane_desktop
