// The two time stretchers behind TimeStretcher, the factory that picks one, and the two
// helpers the mixer feeds them with.
//
// ResamplingStretcher (linked speed and pitch) is varispeed: the signal is resampled by
// 1/speed on libsoxr's variable-rate engine and played at the unchanged rate. It converts in
// fixed passes of 1024 input frames; a speed change glides over the next pass as long as the
// ratio stays within 8× of the ratio the converter was built with, and rebuilds the
// converter beyond that. A finished stream yields exactly ⌈frames ÷ speed⌉ frames.
//
// SpectralStretcher (independent speed and pitch) runs Rubber Band's R3 engine in real-time
// mode. That processor is a FIFO (input in, whatever is ready out, with a start-up delay),
// so this class primes it with the preferred start pad and drops the start delay from the
// output. It keeps the last pushed frame back until `finish`, which hands it over as the
// final block: only then does the processor give out the end of the signal. The total is
// settled at exactly round(Σ frames ÷ speed) over the speeds in force.
//
// Neither depends on the engine's threads: a render drives them the same way the mixer does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_audio/channels.hpp"
#include "quarn_audio/decode.hpp"
#include "quarn_audio/processor.hpp"
#include "quarn_audio/resampler.hpp"

namespace RubberBand {
class RubberBandStretcher;
}

namespace quarn_audio::stretcher {

class ResamplingStretcher final : public TimeStretcher {
public:
    // Frames of input per conversion pass.
    static constexpr std::size_t kChunk = resampler::Resampler::kInputBlock;

    // The sample rate is not needed: the ratio alone decides. Channels are clamped to 1..8.
    static std::expected<std::unique_ptr<ResamplingStretcher>, std::string> create(std::uint32_t sample_rate,
                                                                                 std::uint8_t channels);

    std::size_t push(std::span<const float> samples) override;
    std::size_t drain_output(std::span<float> dest) override;
    void finish() override;
    std::uint64_t frames_to_come(std::uint64_t more_input) const override;
    void reset() override;
    void set_speed(float speed) override { set_speed_ratio(speed); }
    void set_pitch(float) override {}
    std::size_t take_tail_into(std::vector<float>& out) override;

    void set_speed_ratio(double speed);

    double speed() const { return speed_; }
    double ratio() const { return conv_.ratio(); }
    double base_ratio() const { return conv_.base_ratio(); }
    std::uint8_t channels() const { return channels_; }

private:
    ResamplingStretcher(resampler::Resampler conv, std::uint8_t channels);

    // One conversion pass over the first kChunk pending frames; true when it added output.
    bool pump();
    void pad_pending_to(std::size_t frames);
    std::size_t ready_frames_left() const;

    resampler::Resampler conv_;
    std::vector<float> pending_;
    std::vector<float> ready_;
    std::vector<float> area_;  // one pass's output, reused
    std::size_t read_pos_ = 0;  // frames of ready_ handed out
    double speed_ = 1.0;
    double conv_speed_ = 1.0;  // the speed the converter's ratio stands for
    std::uint64_t frames_pushed_ = 0;
    std::uint64_t frames_produced_ = 0;
    std::uint64_t startup_skip_ = 0;
    bool finished_ = false;
    std::uint8_t channels_ = 1;
};

class SpectralStretcher final : public TimeStretcher {
public:
    // Frames handed to the processor per call.
    static constexpr std::size_t kChunk = 1024;

    // Channels are clamped to 1..8 (0 counts as 1), a rate of 0 counts as 1.
    SpectralStretcher(std::uint32_t sample_rate, std::uint8_t channels);
    ~SpectralStretcher() override;
    SpectralStretcher(const SpectralStretcher&) = delete;
    SpectralStretcher& operator=(const SpectralStretcher&) = delete;

    std::size_t push(std::span<const float> samples) override;
    std::size_t drain_output(std::span<float> dest) override;
    void finish() override;
    std::uint64_t frames_to_come(std::uint64_t more_input) const override;
    void reset() override;
    void set_speed(float speed) override;
    void set_pitch(float pitch) override;
    std::size_t take_tail_into(std::vector<float>&) override { return 0; }

    double speed() const { return speed_; }
    float pitch() const { return pitch_; }
    std::uint8_t channels() const { return channels_; }

private:
    // Hands the next n pending frames (at most kChunk) to the processor, marked as the end
    // of the input when `last`, then collects what it has ready.
    void process_chunk(std::size_t n, bool last);
    void prime();
    void collect();
    std::size_t pending_frames() const;
    std::size_t ready_frames_left() const;

    std::unique_ptr<RubberBand::RubberBandStretcher> processor_;
    std::vector<float> pending_;
    std::size_t pending_pos_ = 0;  // frames of pending_ already processed
    std::vector<float> ready_;
    std::size_t read_pos_ = 0;  // frames of ready_ handed out
    std::vector<std::vector<float>> in_planes_;
    std::vector<std::vector<float>> out_planes_;
    std::vector<const float*> in_ptrs_;
    std::vector<float*> out_ptrs_;
    double speed_ = 1.0;
    float pitch_ = 1.0f;
    bool primed_ = false;
    std::size_t delay_left_ = 0;   // processor output still to drop at the start
    double expected_frames_ = 0.0;  // Σ frames processed ÷ the speed at that time
    std::uint64_t frames_produced_ = 0;
    bool finished_ = false;
    std::uint8_t channels_ = 1;
};

// linked: a ResamplingStretcher (its construction can fail, with a text for the user);
// otherwise a SpectralStretcher, which cannot fail.
std::expected<std::unique_ptr<TimeStretcher>, std::string> make_stretcher(bool linked, std::uint32_t sample_rate,
                                                                          std::uint8_t channels);

// Feeds the stretcher from `clip` (from `cursor` on, at most 1024 frames a push, through
// `scratch`) until `out` holds out.size() / channels frames or the clip is exhausted; with
// finish_at_end the stretcher is then finished and drained once more. Answers the frames
// written and whether the clip is exhausted and nothing was written. Allocates nothing.
std::pair<std::size_t, bool> pull_from_clip(TimeStretcher& stretcher, const decode::DecodedClip& clip,
                                            std::size_t& cursor, std::span<float> scratch, std::span<float> out,
                                            std::uint8_t channels, bool finish_at_end);

// Copies whole frames into the records' first `channels` slots (zeros behind them) and sets
// their channel count; generation and layout are the caller's. Answers the records filled.
std::size_t interleaved_to_pcm_frames(std::span<const float> samples, std::span<channels::PcmFrame> frames,
                                      std::uint8_t channels);

}  // namespace quarn_audio::stretcher
