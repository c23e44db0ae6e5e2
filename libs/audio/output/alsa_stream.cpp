#include "alsa_stream.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn_audio::output {

namespace {

// A bound on each wait of the output thread for its device (stopping the stream cuts any wait
// short), and on its waits while suspended, which only the source's sound ends.
constexpr int kWaitMillis = 100;
constexpr int kSuspendedWaitMillis = 1000;
// How long a device emptied for sound waits for a source that says more is coming before it
// starts with what it holds: a source late by that much (a disk that stalls) is heard as a
// break either way.
constexpr std::chrono::milliseconds kLateSourceLimit{250};
// How long a device that has not begun to take frames since it (re)started may wait before
// that counts as a stall: a sound server's sink may first finish a long block (PulseAudio's
// null sink takes up to two seconds).
constexpr std::chrono::seconds kStartGrace{2};
// How long a device opened afresh may go on underrunning as the one before did (its sound
// server restarted again, or caught while it shuts down) before the stream fails: a server may
// settle meanwhile. Longer than its owner waits before it counts the stream as stalled (the
// engine, a second), so that such a device is reported as any device that stalls is.
constexpr std::chrono::seconds kBackOffLimit{2};

class AlsaStream final : public Stream {
public:
    AlsaStream(OpenedPcm opened, const StreamConfig& config, DataCallback data, ErrorCallback error, PcmOpener reopen,
               std::chrono::milliseconds idle_before_suspend)
        : idle_before_suspend_(idle_before_suspend),
          rate_(std::max<std::uint32_t>(config.sample_rate, 1)),
          channels_(config.channels),
          frame_bytes_(config.channels * sample_bytes(config.format)),
          data_(std::move(data)),
          error_(std::move(error)),
          reopen_(std::move(reopen)),
          doorbell_(std::make_shared<Doorbell>()) {
        adopt(opened);
    }

    ~AlsaStream() override {
        stop_thread();
        close_pcm();
    }

    std::expected<void, std::string> play() override {
        if (running_.load()) return {};
        stop_thread();  // one that stopped on an error
        if (!pcm_) {
            auto opened = reopen_();
            if (!opened) return std::unexpected(opened.error());
            adopt(*opened);
        } else if (int rc = snd_pcm_prepare(pcm_); rc < 0) {
            return std::unexpected(alsa_text(rc));
        }
        restarted();
        last_taken_ns_.store(now_ns());
        filling_ = false;
        suspended_.store(false);
        reopened_ = false;
        underruns_ = 0;
        backing_off_.store(false);
        last_sound_at_ = Clock::now();
        running_.store(true);
        thread_ = std::thread([this] { run(); });
        return {};
    }

    std::expected<void, std::string> pause() override {
        stop_thread();
        if (!pcm_) return {};
        if (int rc = snd_pcm_drop(pcm_); rc < 0) return std::unexpected(alsa_text(rc));
        return {};
    }

    std::chrono::nanoseconds stalled_for() const override {
        if (!running_.load() || suspended_.load()) return {};
        std::int64_t idle = now_ns() - last_taken_ns_.load();
        // A device that the thread backs off from is failing, not starting.
        if (!taking_.load() && !backing_off_.load()) idle -= std::chrono::nanoseconds(kStartGrace).count();
        return std::chrono::nanoseconds(std::max<std::int64_t>(idle, 0));
    }

    std::shared_ptr<Doorbell> doorbell() const override { return doorbell_; }

private:
    using Clock = std::chrono::steady_clock;

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    // Takes `opened` as the stream's device.
    void adopt(const OpenedPcm& opened) {
        pcm_ = opened.pcm;
        period_ = opened.period;
        buffer_ = opened.buffer;
        start_level_ = std::max<snd_pcm_uframes_t>(opened.buffer / 2, 1);
        fds_.resize(static_cast<std::size_t>(std::max(snd_pcm_poll_descriptors_count(pcm_), 0)) + 1);
    }

    void close_pcm() {
        if (pcm_) snd_pcm_close(std::exchange(pcm_, nullptr));
    }

    void stop_thread() {
        running_.store(false);
        doorbell_->wake();
        if (thread_.joinable()) thread_.join();
        doorbell_->clear();
    }

    // A period's room for the source's frames. Eight-byte words keep every sample type
    // aligned. Made anew only between turns of the thread's loop, so that what a turn asked
    // stays where it is although the device was opened afresh meanwhile.
    unsigned char* scratch() {
        const std::size_t words = (period_ * frame_bytes_ + 7) / 8;
        if (scratch_.size() < words) scratch_.assign(words, 0);
        return reinterpret_cast<unsigned char*>(scratch_.data());
    }

    // The device (re)starts from nothing: it has taken no frames yet. When it last took some
    // stays as it was, so that a device that keeps failing and recovering counts as stalled.
    void restarted() {
        since_start_ = 0;
        written_ = sound_end_ = 0;
        silence_from_.reset();
        taking_.store(false);
    }

    // After a failed call. An underrun or a suspend is recovered: the device starts again from
    // nothing, and is filled like an emptied one. A device that fails otherwise, or underruns
    // again before it has taken anything since the last time, is opened afresh, once until it
    // takes frames again: the sound server behind it may have been restarted, and a server
    // that is gone leaves its streams failing so. The stream stops, and says why through its
    // error callback, when the device cannot be opened again, or the fresh one fails otherwise,
    // or keeps underrunning (see back_off). A device that keeps underrunning, or takes nothing
    // for long (a sound server that hangs), is noticed by the stream's owner, through
    // `stalled_for`. Once the stream is stopped nothing is recovered: the thread ends.
    bool recover(int err) {
        if (!running_.load()) return false;
        if (snd_pcm_recover(pcm_, err, 1) >= 0) {
            if (++underruns_ >= 2) {
                if (!reopened_) return reopen(std::nullopt);
                if (!back_off(err)) return false;
            }
            emptied();
            return true;
        }
        if (reopened_) {
            fail(alsa_text(err));
            return false;
        }
        return reopen(alsa_text(err));
    }

    // The device opened afresh underruns all the same: the thread waits a period before it
    // tries again, so that it does not spin on the device, and gives up after kBackOffLimit
    // (a hundred turns at a 20 ms period), when the stream fails with `err`. Emptied again at
    // each turn, the device would count as one that starts, whose stall is told late: it
    // counts as failing. False when the stream stops.
    bool back_off(int err) {
        const auto now = Clock::now();
        if (!backing_off_.load()) {
            backing_off_since_ = now;
            backing_off_.store(true);
        } else if (now - backing_off_since_ >= kBackOffLimit) {
            fail(alsa_text(err));
            return false;
        }
        // Only a stop cuts the wait short: sound that comes is no reason to look at a device
        // that fails.
        doorbell_->disarm();
        return wait(false, false, millis_of(static_cast<double>(period_))) >= 0 && running_.load();
    }

    // Opens the device afresh; when it cannot be opened, the stream fails with `why` (none:
    // the reason the opening gives).
    bool reopen(std::optional<std::string> why) {
        reopened_ = true;
        underruns_ = 0;
        close_pcm();
        auto opened = reopen_();
        if (!opened) {
            fail(why.value_or(opened.error()));
            return false;
        }
        adopt(*opened);
        emptied();
        return true;
    }

    // The device holds nothing and is filled like one emptied for sound.
    void emptied() {
        restarted();
        filling_ = true;
        last_sound_at_ = Clock::now();
    }

    void fail(const std::string& why) {
        running_.store(false);
        error_(why);
    }

    // Frames the device can take now; none when the stream stops (asked to, or failed).
    std::optional<snd_pcm_uframes_t> room() {
        while (running_.load()) {
            const snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
            if (avail >= 0) return std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), buffer_);
            if (!recover(static_cast<int>(avail))) return std::nullopt;
        }
        return std::nullopt;
    }

    // The error a device in a failed state answers, as ALSA's own wait reports it.
    int state_error() {
        switch (snd_pcm_state(pcm_)) {
            case SND_PCM_STATE_XRUN: return -EPIPE;
            case SND_PCM_STATE_SUSPENDED: return -ESTRPIPE;
            case SND_PCM_STATE_DISCONNECTED: return -ENODEV;
            default: return -EIO;
        }
    }

    // Sleeps in one poll until the device has room for a period (`device`), the doorbell rings
    // (when `sound`, it must have been armed before the source was last asked; the stream's
    // owner also wakes it to stop the thread) or `timeout_ms` passed. Answers ALSA's error
    // when the device failed, else 0.
    int wait(bool device, bool sound, int timeout_ms) {
        int n = 0;
        if (device) {
            n = snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(fds_.size() - 1));
            if (n < 0) return n;
        }
        pollfd& bell = fds_[static_cast<std::size_t>(n)];
        bell = pollfd{doorbell_->fd(), POLLIN, 0};
        const int rc = running_.load() ? ::poll(fds_.data(), static_cast<nfds_t>(n + 1), timeout_ms) : 0;
        if (sound) doorbell_->disarm();
        if (rc < 0) return errno == EINTR ? 0 : -errno;
        if (bell.revents != 0) doorbell_->clear();
        if (!device || rc == 0) return 0;
        unsigned short revents = 0;
        if (int err = snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), static_cast<unsigned>(n), &revents); err < 0)
            return err;
        return revents & (POLLERR | POLLNVAL) ? state_error() : 0;
    }

    // Milliseconds, rounded up and at least one, that `frames` frames take to play.
    int millis_of(double frames) const {
        return static_cast<int>(std::max(std::ceil(frames * 1000.0 / rate_), 1.0));
    }

    // What the source gave: `head` frames of sound lead the buffer, and whether the sound under
    // way had more to come when it was asked.
    struct Asked {
        snd_pcm_uframes_t head;
        bool more;
    };

    // Asks the source for up to `want` frames into `bytes` (all of them written: what it did
    // not have is silence). The doorbell is armed first, so that a wait after a short answer
    // wakes as soon as sound comes or the sound's end is told, and whether more is to come is
    // read before the frames are taken (see Doorbell).
    Asked ask(unsigned char* bytes, snd_pcm_uframes_t want) {
        doorbell_->arm();
        const bool more = doorbell_->more_to_come();
        const auto head = std::min<snd_pcm_uframes_t>(data_(bytes, want * channels_), want);
        if (head == want) doorbell_->disarm();
        return {head, more};
    }

    // Hands `frames` frames at `bytes` to the device; false when the stream stops (asked to,
    // or failed). After a recovered underrun the device starts again from nothing, with the
    // frames it did not take: a device that keeps failing takes nothing, and shows as stalled.
    // Sound handed over marks when sound last came.
    bool write(const unsigned char* bytes, snd_pcm_uframes_t frames, bool sound) {
        snd_pcm_uframes_t done = 0;
        while (done < frames) {
            if (!running_.load()) return false;
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, bytes + done * frame_bytes_, frames - done);
            if (n >= 0) {
                done += static_cast<snd_pcm_uframes_t>(n);
                written_ += static_cast<std::uint64_t>(n);
                since_start_ += static_cast<snd_pcm_uframes_t>(n);
                if (sound) sound_end_ = written_;
                if (n > 0) {
                    last_taken_ns_.store(now_ns());
                    // Beyond its buffer, the device is taking frames.
                    if (since_start_ > buffer_ && !taking_.load()) {
                        taking_.store(true);
                        underruns_ = 0;
                        reopened_ = false;
                        backing_off_.store(false);
                    }
                }
                continue;
            }
            if (n == -EAGAIN) {
                const int waited = wait(true, false, kWaitMillis);
                if (waited >= 0) continue;
                n = waited;
            }
            if (!recover(static_cast<int>(n))) return false;
        }
        if (sound) {
            silence_from_.reset();
            last_sound_at_ = Clock::now();
        }
        return true;
    }

    // Hands the device `frames` frames of silence from `bytes`. A device that takes frames
    // faster than they play (ALSA's "null", or a user's own device that never blocks) would be
    // given silence without end and the thread would never sleep: once the silence runs more
    // than a buffer ahead of the clock, the thread waits for the time it takes to play.
    bool write_silence(const unsigned char* bytes, snd_pcm_uframes_t frames) {
        if (!write(bytes, frames, false)) return false;
        const auto now = Clock::now();
        if (!silence_from_) {
            silence_from_ = now;
            silence_written_ = 0;
        }
        silence_written_ += frames;
        const double played = std::chrono::duration<double>(now - *silence_from_).count() * rate_;
        const double ahead = static_cast<double>(silence_written_) - played - static_cast<double>(buffer_);
        if (ahead <= 0) return true;
        const int rc = wait(false, false, millis_of(ahead));
        return rc >= 0 || recover(rc);
    }

    // Whether frames of sound are still queued, `queued` frames being queued in all.
    bool sound_queued(snd_pcm_uframes_t queued) const { return written_ - std::min<std::uint64_t>(queued, written_) < sound_end_; }

    // Empties the device of the silence it holds, so that sound is the first thing it plays.
    bool flush() {
        restarted();
        int rc = snd_pcm_drop(pcm_);
        if (rc >= 0) rc = snd_pcm_prepare(pcm_);
        if (rc < 0 && !recover(rc)) return false;
        filling_ = true;
        return true;
    }

    // Starts a device that was filled with sound (unless filling it to its threshold started it).
    bool start() {
        filling_ = false;
        if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) return true;
        if (int rc = snd_pcm_start(pcm_); rc < 0) return recover(rc);
        return true;
    }

    // Sound came while the device held only silence: the silence goes, and the sound is the
    // first thing the device plays once it is started.
    bool begin_sound(const unsigned char* bytes, snd_pcm_uframes_t head, snd_pcm_uframes_t queued) {
        if (queued > 0 || snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) {
            if (!flush()) return false;
        } else {
            emptied();
        }
        return write(bytes, head, true);
    }

    // A device emptied for sound (or by a recovery) takes what the source has and is started
    // once it holds enough to ride out a late step of the source, or once the source says the
    // sound has no more to come (it is short, or at its end): started early, the device would
    // run short at the next late step and need silence inside the sound. A source that stays
    // late for long is not waited for without end.
    bool fill(snd_pcm_uframes_t free, snd_pcm_uframes_t queued) {
        if (queued >= start_level_ || free == 0) return start();
        unsigned char* bytes = scratch();
        const Asked asked = ask(bytes, std::min(period_, free));
        if (asked.head > 0) {
            doorbell_->disarm();
            return write(bytes, asked.head, true);
        }
        // Emptied with nothing to start on: silence fills it, and it starts when full.
        if (queued == 0) {
            doorbell_->disarm();
            filling_ = false;
            return true;
        }
        const auto waited = Clock::now() - last_sound_at_;
        if (!asked.more || waited >= kLateSourceLimit) {
            doorbell_->disarm();
            return start();
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(kLateSourceLimit - waited);
        const int rc = wait(false, true, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        return rc >= 0 || recover(rc);
    }

    // After a while without sound the device is stopped and emptied (of silence alone), so
    // that the sound server sees the stream inactive and may let its sink, and the sound card,
    // sleep. It is started again for the next sound.
    bool suspend() {
        if (int rc = snd_pcm_drop(pcm_); rc < 0 && !recover(rc)) return false;
        restarted();
        filling_ = false;
        suspended_.store(true);
        return true;
    }

    // The suspended device sleeps until the source has sound; then it is prepared (or opened
    // afresh, when its sound server was restarted meanwhile) and filled with that sound like
    // one emptied for it.
    bool wake_for_sound() {
        unsigned char* bytes = scratch();
        const Asked asked = ask(bytes, period_);
        if (asked.head == 0) {
            (void)wait(false, true, kSuspendedWaitMillis);
            return true;
        }
        doorbell_->disarm();
        last_taken_ns_.store(now_ns());
        suspended_.store(false);
        if (int rc = snd_pcm_prepare(pcm_); rc < 0 && !recover(rc)) return false;
        emptied();
        return write(bytes, asked.head, true);
    }

    // The device plays silence while the source has nothing, keeping its buffer full as a
    // running device must, and the thread sleeps until the device has room for a period or the
    // source rings that it has sound; after a while without sound the device is suspended.
    // Sound that comes after silence goes to the head of the emptied device (begin_sound,
    // fill). While sound plays, frames go to the device as the source makes them ready, a
    // period at a time; a source that is late is waited for, and silence is added only when the
    // device would otherwise hold less than a period.
    void run() {
        pthread_setname_np(pthread_self(), "corvane-output");
        while (running_.load()) {
            if (suspended_.load()) {
                if (!wake_for_sound()) return;
                continue;
            }
            const auto free = room();
            if (!free) return;
            const snd_pcm_uframes_t queued = buffer_ - *free;
            if (filling_) {
                if (!fill(*free, queued)) return;
                continue;
            }
            const bool sounding = sound_queued(queued);
            if (!sounding && Clock::now() - last_sound_at_ >= idle_before_suspend_) {
                if (!suspend()) return;
                continue;
            }
            unsigned char* bytes = scratch();
            if (*free < period_) {
                // A device that was never started takes nothing: it starts with what it holds.
                if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
                    if (!start()) return;
                    continue;
                }
                if (sounding) {
                    if (int rc = wait(true, false, kWaitMillis); rc < 0 && !recover(rc)) return;
                    continue;
                }
                // Only silence queued: sound may come before the room does.
                const Asked asked = ask(bytes, period_);
                if (asked.head > 0) {
                    doorbell_->disarm();
                    if (!begin_sound(bytes, asked.head, queued)) return;
                    continue;
                }
                if (int rc = wait(true, true, kWaitMillis); rc < 0 && !recover(rc)) return;
                continue;
            }
            const Asked asked = ask(bytes, period_);
            if (!sounding) {
                doorbell_->disarm();
                if (asked.head == 0 ? !write_silence(bytes, period_) : !begin_sound(bytes, asked.head, queued)) return;
                continue;
            }
            if (asked.head == period_) {
                if (!write(bytes, asked.head, true)) return;
                continue;
            }
            // The source is late, or done: what came goes, and silence only when the device would
            // otherwise hold less than a period; then the rest of a period, so that the device
            // (a sound server's counts lag by up to a period) does not run dry.
            if (asked.head > 0 && !write(bytes, asked.head, true)) return;
            const snd_pcm_uframes_t held = queued + asked.head;
            if (held < period_) {
                doorbell_->disarm();
                if (!write_silence(bytes + asked.head * frame_bytes_, period_ - asked.head)) return;
                continue;
            }
            if (int rc = wait(false, true, millis_of(static_cast<double>(held - period_ + 1))); rc < 0 && !recover(rc))
                return;
        }
    }

    const std::chrono::milliseconds idle_before_suspend_;
    const std::uint32_t rate_;
    const std::uint16_t channels_;
    const std::size_t frame_bytes_;
    DataCallback data_;
    ErrorCallback error_;
    const PcmOpener reopen_;
    const std::shared_ptr<Doorbell> doorbell_;
    // The device, as last opened (none once opening it afresh failed), and its geometry.
    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_uframes_t period_ = 0;
    snd_pcm_uframes_t buffer_ = 0;
    // What a device emptied for sound holds before it is started, unless the source says the
    // sound has no more to come.
    snd_pcm_uframes_t start_level_ = 1;
    // The device's poll descriptors, then the doorbell's.
    std::vector<pollfd> fds_;
    std::vector<std::uint64_t> scratch_;
    std::atomic<bool> running_{false};
    // When a write last went through (steady clock, ns), or the stream started; whether the
    // device has begun to take frames since it last (re)started; whether it is suspended;
    // whether the thread backs off from a device opened afresh that fails as the one before did.
    std::atomic<std::int64_t> last_taken_ns_{0};
    std::atomic<bool> taking_{false};
    std::atomic<bool> suspended_{false};
    std::atomic<bool> backing_off_{false};
    // Of the output thread: frames written since the device last started from nothing, the
    // count at the end of the last frame of sound among them, whether the device was emptied
    // (for sound, or by a recovery) and waits to be started, when sound last came, and since
    // when (and how much) silence was written without sound in between.
    snd_pcm_uframes_t since_start_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t sound_end_ = 0;
    bool filling_ = false;
    Clock::time_point last_sound_at_;
    std::optional<Clock::time_point> silence_from_;
    std::uint64_t silence_written_ = 0;
    // Underruns since the device last took frames, whether it was opened afresh since, and
    // since when the thread backs off from the fresh one.
    int underruns_ = 0;
    bool reopened_ = false;
    Clock::time_point backing_off_since_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Stream> make_alsa_stream(OpenedPcm opened, const StreamConfig& config, DataCallback data,
                                         ErrorCallback error, PcmOpener reopen,
                                         std::chrono::milliseconds idle_before_suspend) {
    return std::make_unique<AlsaStream>(opened, config, std::move(data), std::move(error), std::move(reopen),
                                        idle_before_suspend);
}

}  // namespace quarn_audio::output
