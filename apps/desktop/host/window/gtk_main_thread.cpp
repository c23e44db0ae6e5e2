#include "gtk_main_thread.hpp"

#include <glib.h>

#include "corvane_desktop/panic.hpp"

namespace corvane_desktop::host {

GtkMainThread::GtkMainThread() : owner_(std::this_thread::get_id()) {}

bool GtkMainThread::post(Task task) {
    bool schedule = false;
    {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        queue_.push_back(std::move(task));
        schedule = !std::exchange(scheduled_, true);
    }
    if (schedule) {
        // The idle source holds the queue weakly: a loop that outlives it finds nothing to run.
        auto* weak = new std::weak_ptr<GtkMainThread>(weak_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&GtkMainThread::drain), weak,
                        [](gpointer p) { delete static_cast<std::weak_ptr<GtkMainThread>*>(p); });
    }
    return true;
}

bool GtkMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

int GtkMainThread::drain(void* self) {
    if (auto me = static_cast<std::weak_ptr<GtkMainThread>*>(self)->lock()) me->run_queued();
    return G_SOURCE_REMOVE;
}

void GtkMainThread::run_queued() {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(queue_);
        scheduled_ = false;
    }
    // Tasks posted while this batch runs schedule the next one, so posting order holds.
    for (auto& task : batch) (void)catch_panic(task);
}

void GtkMainThread::stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        dropped.swap(queue_);
    }
}

}  // namespace corvane_desktop::host
