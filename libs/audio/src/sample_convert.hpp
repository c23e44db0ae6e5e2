// Decoded frames of any sample format as interleaved 32-bit floats. Shared by the decoder
// and the peak computer; FFmpeg types stay out of the public headers.
#pragma once

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace quarn_audio::sample_convert {

// Writes `count` frames from `offset` to `d` as interleaved floats with out_ch channels. A
// frame with more channels loses the extra ones; one with fewer gets silent channels, so a
// stream keeps the shape its first packet gave it. False for a sample format it cannot read.
bool to_float(const AVFrame* f, int offset, int count, unsigned out_ch, float* d);
// The same, appended to `dst`; nothing is appended on failure.
bool append_frames(const AVFrame* f, int offset, int count, unsigned out_ch, std::vector<float>& dst);

}  // namespace quarn_audio::sample_convert
