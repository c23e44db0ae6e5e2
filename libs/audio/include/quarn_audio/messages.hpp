// The messages that pass between the engine's threads: commands to the mixer, statuses for
// the front end, and the decode requests and responses between the mixer and the worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_audio/decode.hpp"

namespace quarn_audio::messages {

namespace cmd {
struct Play {
    std::filesystem::path path;
    double start_secs = 0.0;     // where the clip starts in the file
    double duration_secs = 0.0;  // the clip's length from there
    bool reversed = false;
};
struct Stop {};
struct Pause {};
struct Resume {};
struct SetLoop {
    bool loop = false;
};
}  // namespace cmd

using EngineCommand = std::variant<cmd::Play, cmd::Stop, cmd::Pause, cmd::Resume, cmd::SetLoop>;

namespace status {
struct Playing {
    double start_secs = 0.0;
    bool operator==(const Playing&) const = default;
};
struct Paused {
    bool operator==(const Paused&) const = default;
};
struct Stopped {
    bool operator==(const Stopped&) const = default;
};
struct SampleRateConverted {
    std::uint32_t device = 0;  // the output device's rate
    std::uint32_t source = 0;  // the file's own rate
    bool operator==(const SampleRateConverted&) const = default;
};
// A fixed text, so that the output callback can report one without allocating.
struct Warning {
    std::string_view text;
    bool operator==(const Warning&) const = default;
};
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};
}  // namespace status

// An event for the front end. The engine never serialises it.
using EngineStatus = std::variant<status::Playing, status::Paused, status::Stopped, status::SampleRateConverted,
                                  status::Warning, status::Error>;

struct DecodeRequest {
    std::filesystem::path path;
    double start_secs = 0.0;
    double duration_secs = 0.0;
    std::uint64_t id = 0;          // the clip's request id, new with every Play
    std::uint32_t rate = 0;        // the output rate to decode to
    std::uint32_t generation = 0;  // block number within the clip: 0 for the first (and a loop restart)
    bool reverse = false;
};

namespace response {
struct Block {
    std::filesystem::path path;
    std::vector<float> samples;  // interleaved, at the requested rate
    std::uint32_t rate = 0;      // the file's own rate
    std::uint8_t layout = 4;     // ChannelLayout code; 4 means unknown
    std::uint8_t channels = 1;
    std::uint64_t id = 0;
    std::uint32_t generation = 0;
    bool last = false;  // no block follows
};
struct Failed {
    decode::DecodeError error = decode::DecodeError::no_audio_track();
    std::filesystem::path path;
    std::uint64_t id = 0;
};
}  // namespace response

using DecodeResponse = std::variant<response::Block, response::Failed>;

}  // namespace quarn_audio::messages
