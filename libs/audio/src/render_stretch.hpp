// The block loop the two renders share to run their samples through a time stretcher.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quarn_audio/processor.hpp"
#include "quarn_audio/render.hpp"

namespace quarn_audio::render::detail {

inline constexpr std::size_t kStretchBlock = 1024;
inline constexpr std::size_t kDrainFrames = 2048;

// Called before each push with the block's first frame and its staged samples (which it may
// change); answers the speed in force for that block.
using BeforePush = std::function<float(std::size_t position, std::span<float> staged)>;

// Feeds `samples` through `stretcher` in blocks of at most 1024 frames, draining once per
// block into a buffer of 2048 frames, then finishes and drains the rest; the samples are
// replaced by the output. Answers Σ consumed ÷ speed over the blocks, or Cancelled.
RenderResult<double> run_stretcher(TimeStretcher& stretcher, std::vector<float>& samples, std::size_t channels,
                                   const CancelFlag* cancel, const ProgressHook& progress,
                                   const BeforePush& before_push);

// One step of work: the progress hook, then the cancel flag.
inline bool cancelled(const CancelFlag* cancel, const ProgressHook& progress) {
    if (progress) progress();
    return cancel && cancel->load(std::memory_order_relaxed);
}

}  // namespace quarn_audio::render::detail
