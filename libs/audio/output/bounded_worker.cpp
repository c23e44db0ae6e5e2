#include "bounded_worker.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quarn_audio/playback_texts.hpp"

namespace quarn_audio::output {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct BoundedWorker::State : std::enable_shared_from_this<State> {
    // What a caller waits for.
    struct Slot {
        bool started = false;
        bool done = false;
        bool given_up = false;  // the caller left; the work is skipped when it has not begun
        std::uint64_t thread = 0;  // the thread that runs the work, once it has begun
        Clock::time_point started_at;
        std::optional<std::string> failure;
    };

    struct Job {
        std::function<void()> work;
        std::shared_ptr<Slot> slot;  // none: posted
    };

    State(Options o, Limit l) : options(std::move(o)), limit(std::move(l)) {}

    // Gives up on the serving thread when it is inside a call: it is left to it, and a fresh
    // one serves while no more than `spare` are left.
    void give_up_locked() {
        if (!serving || !busy) return;
        serving.reset();
        ++left;
        if (left <= options.spare) start_thread_locked();
    }

    void give_up_if_overrun_locked(std::chrono::milliseconds bound) {
        if (serving && busy && Clock::now() - busy_since >= bound) give_up_locked();
    }

    void start_thread_locked() {
        const std::uint64_t id = next_thread++;
        try {
            std::thread([self = shared_from_this(), id] { self->serve(id); }).detach();
            serving = id;
            busy = false;
        } catch (const std::system_error&) {
            // No thread to be had: calls answer that the system does not answer.
        }
    }

    void serve(std::uint64_t id) {
        pthread_setname_np(pthread_self(), options.thread_name);
        std::unique_lock lock(mu);
        for (;;) {
            auto has_work = [&] { return !jobs.empty() || closing || (options.idle && idle_wanted); };
            if (options.idle) work.wait_until(lock, next_idle, has_work);
            else work.wait(lock, has_work);
            Job job;
            if (!jobs.empty()) {
                job = std::move(jobs.front());
                jobs.pop_front();
                if (job.slot && job.slot->given_up) {
                    lock.unlock();
                    job = {};  // what it held is released outside the lock
                    lock.lock();
                    continue;
                }
            } else if (closing) {
                serving.reset();
                return;
            } else if (options.idle && (idle_wanted || Clock::now() >= next_idle)) {
                job.work = options.idle;
                idle_wanted = false;
                next_idle = Clock::now() + options.idle_period;
            } else {
                continue;
            }
            busy = true;
            busy_since = Clock::now();
            if (job.slot) {
                job.slot->started = true;
                job.slot->thread = id;
                job.slot->started_at = busy_since;
            }
            lock.unlock();
            std::optional<std::string> failure;
            try {
                job.work();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown exception";
            }
            // What the work held (a stream, say) is released here too, outside the lock.
            job.work = nullptr;
            lock.lock();
            if (job.slot) {
                job.slot->failure = std::move(failure);
                job.slot->done = true;
                answered.notify_all();
            }
            if (serving == id) {
                busy = false;
                continue;
            }
            // This thread was left to that call; it serves again only when no other does.
            --left;
            if (serving || (closing && jobs.empty())) return;
            serving = id;
            busy = false;
        }
    }

    const Options options;
    const Limit limit;
    std::mutex mu;
    std::condition_variable work;      // for the serving thread
    std::condition_variable answered;  // for the callers
    std::deque<Job> jobs;
    std::uint64_t next_thread = 0;
    std::optional<std::uint64_t> serving;  // the thread that takes the work
    bool busy = false;                     // the serving thread is inside a job
    Clock::time_point busy_since;
    std::size_t left = 0;  // threads given up on and not returned yet
    bool idle_wanted = false;
    Clock::time_point next_idle = Clock::now();
    bool closing = false;
};

std::string not_answering_text(const BoundedWorker::Limit& limit) {
    return fmt::format(texts::AUDIO_SYSTEM_NOT_ANSWERING, static_cast<double>(limit->load().count()) / 1000.0);
}

std::unique_ptr<BoundedWorker> BoundedWorker::start(Options options, Limit limit) {
    auto state = std::make_shared<State>(std::move(options), std::move(limit));
    {
        std::lock_guard lock(state->mu);
        state->start_thread_locked();
    }
    return std::unique_ptr<BoundedWorker>(new BoundedWorker(std::move(state)));
}

BoundedWorker::~BoundedWorker() {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->work.notify_all();
}

std::expected<void, std::string> BoundedWorker::run(std::function<void()> work) {
    State& s = *state_;
    const auto bound = s.limit->load();
    auto slot = std::make_shared<State::Slot>();
    std::unique_lock lock(s.mu);
    s.give_up_if_overrun_locked(bound);
    if (!s.serving) return std::unexpected(not_answering_text(s.limit));
    s.jobs.push_back(State::Job{std::move(work), slot});
    s.work.notify_all();
    // The call has the bound to begin, and once begun the whole bound to run: a call that
    // waited behind a stuck one is not charged for that wait.
    const auto queued = Clock::now();
    while (!slot->done) {
        const auto deadline = (slot->started ? slot->started_at : queued) + bound;
        if (Clock::now() < deadline) {
            s.answered.wait_until(lock, deadline);
            continue;
        }
        slot->given_up = true;
        // The thread inside this call is left to it, unless another caller already left it
        // and a fresh thread serves (which is not stuck); a call that never began leaves only
        // one that has held the thread that long.
        if (slot->started) {
            if (s.serving == slot->thread) s.give_up_locked();
        } else {
            s.give_up_if_overrun_locked(bound);
        }
        return std::unexpected(not_answering_text(s.limit));
    }
    if (slot->failure) return std::unexpected(fmt::format(texts::AUDIO_SYSTEM_FAILED, *slot->failure));
    return {};
}

void BoundedWorker::post(std::function<void()> work) {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(State::Job{std::move(work), nullptr});
    state_->work.notify_all();
}

void BoundedWorker::request_idle() {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    s.give_up_if_overrun_locked(s.limit->load());
    s.idle_wanted = true;
    s.work.notify_all();
}

}  // namespace quarn_audio::output
