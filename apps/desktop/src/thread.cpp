/*
 * Starts a POSIX thread that runs a move-only body, and wraps its handle in a movable owner. spawn
 * hands a heap Start record to thread_entry, which takes ownership of it, sets the thread's name
 * and runs the body under catch_panic. The joinable_ flag decides whether join or detach still has
 * work to do, and a move clears it in the source. Destruction and move-assignment detach rather
 * than join, so dropping a Thread does not wait for it.
 */
#include "corvane_desktop/thread.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "corvane_desktop/panic.hpp"

namespace corvane_desktop {

namespace {

struct Start {
    std::string name;
    std::move_only_function<void()> body;
};

void* thread_entry(void* arg) {
    ensure_signal_stack();
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) {
        // Linux thread names hold at most 15 bytes plus the terminator, and a longer one makes
        // pthread_setname_np fail, so a 20-byte name keeps only its first 15 bytes.
        std::string name = start->name.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
    }
    // A panic ends this thread only; the hook has already logged it.
    (void)catch_panic(start->body);
    return nullptr;
}

}  // namespace

std::expected<Thread, std::string> Thread::spawn(std::string name, std::move_only_function<void()> body,
                                                 std::size_t stack_size) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
            pthread_attr_destroy(&attr);
            return std::unexpected(std::string(std::strerror(rc)));
        }
    }
    // The new thread takes ownership through thread_entry; it is deleted here only when
    // pthread_create fails, because then no thread ever receives it.
    auto* start = new Start{std::move(name), std::move(body)};
    Thread t;
    int rc = pthread_create(&t.id_, &attr, thread_entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return std::unexpected(std::string(std::strerror(rc)));
    }
    t.joinable_ = true;
    return t;
}

Thread::Thread(Thread&& o) noexcept : id_(o.id_), joinable_(std::exchange(o.joinable_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        detach();
        id_ = o.id_;
        joinable_ = std::exchange(o.joinable_, false);
    }
    return *this;
}

Thread::~Thread() { detach(); }

void Thread::join() {
    if (!joinable_) return;
    pthread_join(id_, nullptr);
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) return;
    pthread_detach(id_);
    joinable_ = false;
}

}  // namespace corvane_desktop
