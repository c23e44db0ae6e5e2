// The engine's two threads. The mixer obeys the engine commands, asks the decode worker for
// the current clip one block at a time, stretches when speed or pitch ask for it, shapes the
// edges with short ramps and queues output frames for the callback; the worker decodes the
// requested blocks at the device rate (forwards in chunks of 96000 frames, or backwards).
//
// Each is a class with one `pass` (what one turn of its loop does), so tests can run them
// turn by turn on one thread with a fake clock; mixer_loop and decode_worker are the loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "quarn_audio/engine.hpp"
#include "quarn_audio/processor.hpp"

namespace quarn_audio::engine {

using messages::DecodeRequest;
using messages::DecodeResponse;

// Time as the mixer and the worker see it; tests put in their own.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep_for(std::chrono::microseconds d) = 0;
};

// The steady clock and real sleeps.
Clock& system_clock();

struct MixerRings {
    ring::Consumer<EngineCommand> commands;
    ring::Producer<channels::PcmFrame> audio;
    ring::Producer<DecodeRequest> requests;
    ring::Consumer<DecodeResponse> responses;
    ring::Producer<EngineStatus> statuses;
    // Rung after frames were pushed into `audio`, and told whether the sound under way has more
    // to come, for an output that waits for them (none: it asks on its own clock).
    std::shared_ptr<output::Doorbell> sound_ready;
};

enum class StretchMode { None, Linked, Independent };

// The stretcher the mixer keeps, with what it was built for.
struct StretcherSlot {
    std::unique_ptr<TimeStretcher> stretcher;
    StretchMode mode = StretchMode::None;
    std::uint8_t channels = 0;
    std::uint32_t rate = 0;
};

// Builds a new stretcher unless the one in the slot fits; on failure the slot stays and the
// Error status is sent. Answers whether one was built.
bool rebuild_stretcher_if_needed(StretcherSlot& slot, bool linked, std::uint32_t rate, std::uint8_t channels,
                                 ring::Producer<EngineStatus>& statuses);

class Mixer {
public:
    static constexpr std::size_t kStep = 1024;            // frames per production step
    static constexpr std::size_t kScratchSamples = 8192;  // 8 channels × kStep

    Mixer(MixerRings rings, std::shared_ptr<std::atomic<bool>> running, float rate, MixerControl control,
          Clock& clock);

    // One turn of the loop, its closing sleep included.
    void pass();

    // For tests.
    bool playing() const { return playing_; }
    bool paused() const { return paused_; }
    bool waiting_for_block() const { return awaited_.has_value(); }
    bool has_clip() const { return clip_.has_value(); }

private:
    enum class Pending { None, Stop, Pause };

    // The range of the file a request reads, and its direction.
    struct Range {
        std::filesystem::path path;
        double start_secs = 0.0;
        double duration_secs = 0.0;
        bool reversed = false;
    };

    void on_command(EngineCommand& command);
    void on_play(messages::cmd::Play& play);
    void on_stop();
    void on_pause();
    void on_resume();
    void complete_pending();
    void on_response(DecodeResponse& response);
    void on_block(messages::response::Block& block);
    void keep_stretcher();
    void produce();
    void plain_step();
    void stretched_step();
    void end_of_block();
    void restart_loop();
    bool request_block(bool reset);
    void start_fade(Pending what);
    void new_generation();
    void release_clip();
    void send(EngineStatus status);
    void push_frames(std::size_t n);
    // Wakes an output that waits for sound, once `n` frames went into the ring.
    void sound_pushed(std::size_t n);
    // Tells the output whether the sound under way has more frames to come.
    void tell_more_to_come();
    void warn_if_slow(Clock::TimePoint started);
    float ramp_in(std::uint64_t p) const;
    float ramp_out(double q) const;
    // Source seconds heard, given the frames sent but not played.
    double heard_secs(std::uint64_t dropped) const;
    void resume_in_block();

    MixerRings rings_;
    std::shared_ptr<std::atomic<bool>> running_;
    MixerControl control_;
    Clock& clock_;

    // Constants from the device rate.
    std::uint64_t ramp_len_;
    Clock::duration warn_after_;
    std::uint32_t out_rate_;

    // Controls read at the start of the pass.
    std::uint32_t generation_ = 0;
    float speed_ = 1.0f;
    float pitch_ = 1.0f;
    bool linked_ = true;
    bool stretching_ = false;
    bool promotion_asked_ = false;
    bool told_more_ = false;

    // Transport.
    bool playing_ = false;
    bool paused_ = false;
    Pending pending_ = Pending::None;
    std::optional<Clock::TimePoint> deadline_;
    bool loop_ = false;
    bool ended_ = false;

    // The clip.
    struct Clip {
        decode::DecodedClip data;
        std::size_t cursor = 0;
        bool last = false;
    };
    std::optional<Clip> clip_;
    std::optional<std::uint64_t> awaited_;
    std::uint64_t next_id_ = 0;
    std::uint64_t id_ = 0;  // of the clip being played
    std::uint32_t request_generation_ = 0;
    std::optional<Range> play_;  // as the last Play gave it
    Range range_;                // what the current requests read
    // A request made by Resume: its first block continues the clip without a new start.
    bool resuming_ = false;

    std::uint64_t ramp_pos_ = 0;
    std::uint64_t frames_sent_ = 0;
    // Source seconds behind the frames sent, from the start of the clip (or of this pass
    // through a loop), in the direction of play; and how far a completed pause had got.
    double sent_secs_ = 0.0;
    double paused_at_secs_ = 0.0;
    // Frames read as they are from the current block (no stretching) since it arrived or
    // since the last stretched step: the newest of them are the frames at the cursor's back.
    std::uint64_t plain_run_ = 0;
    // Frames queued but not heard when the last pause completed.
    std::uint64_t unheard_at_pause_ = 0;

    StretcherSlot stretcher_;
    float applied_speed_ = 1.0f;
    float applied_pitch_ = 1.0f;
    bool was_stretching_ = false;

    std::vector<float> in_scratch_;
    std::vector<float> out_scratch_;
    std::vector<channels::PcmFrame> staging_;
};

// The mixer thread's body: passes until running is false.
void mixer_loop(MixerRings rings, std::shared_ptr<std::atomic<bool>> running, float rate, MixerControl control);

class DecodeWorker {
public:
    static constexpr std::size_t kChunkFrames = 96000;

    DecodeWorker(ring::Consumer<DecodeRequest> requests, ring::Producer<DecodeResponse> responses,
                 std::shared_ptr<std::atomic<bool>> running, Clock& clock);
    ~DecodeWorker();

    // One turn of the loop: the newest waiting request is answered (or, without one, a
    // short sleep).
    void pass();

private:
    void forward(DecodeRequest& request);
    void reverse(DecodeRequest& request);
    // Hands a block on; a full ring is retried while running and no newer request waits.
    void deliver(DecodeResponse response, bool retry);

    ring::Consumer<DecodeRequest> requests_;
    ring::Producer<DecodeResponse> responses_;
    std::shared_ptr<std::atomic<bool>> running_;
    Clock& clock_;
    struct Open;
    std::unique_ptr<Open> open_;
};

// The decode worker thread's body.
void decode_worker(ring::Consumer<DecodeRequest> requests, ring::Producer<DecodeResponse> responses,
                   std::shared_ptr<std::atomic<bool>> running);

}  // namespace quarn_audio::engine
