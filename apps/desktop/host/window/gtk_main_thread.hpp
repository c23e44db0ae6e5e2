// The main thread of window mode: the GTK main loop runs the posted closures.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "corvane_desktop/host/main_thread.hpp"

namespace corvane_desktop::host {

// Made on the thread that runs the GTK main loop.
class GtkMainThread final : public MainThread, public std::enable_shared_from_this<GtkMainThread> {
public:
    GtkMainThread();

    bool post(Task task) override;
    bool is_current() const override;

    // No further task is taken and the queued ones are dropped (their waiters see a refusal).
    void stop();

private:
    static int drain(void* self);
    void run_queued();

    std::thread::id owner_;
    std::mutex mu_;
    std::deque<Task> queue_;
    bool scheduled_ = false;
    bool stopped_ = false;
};

}  // namespace corvane_desktop::host
