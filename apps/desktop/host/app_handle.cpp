/*
 * Keeps the main thread, runtime, window and event sink in one shared block, and hands events to
 * the sink one at a time.
 */
#include "corvane_desktop/host/app_handle.hpp"

namespace corvane_desktop::host {

AppHandle::AppHandle(std::shared_ptr<MainThread> main, std::shared_ptr<Runtime> runtime, EventSink sink,
                     std::shared_ptr<MainWindow> window)
    : shared_(std::make_shared<Shared>()) {
    shared_->main = std::move(main);
    shared_->runtime = std::move(runtime);
    shared_->window = std::move(window);
    shared_->sink = std::move(sink);
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
    std::lock_guard lock(shared_->sink_mu);
    if (!shared_->sink) return;
    // A sink that throws is swallowed, so emit never throws. With no sink set, the event is
    // dropped.
    try {
        shared_->sink(event, payload);
    } catch (...) {
    }
}

}  // namespace corvane_desktop::host
