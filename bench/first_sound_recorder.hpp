// The audition benchmark's recorder: the null sink's monitor, recorded by the server's own tool
// (at real-time priority where it may), and what it heard: when sound began, and its breaks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane_bench::first_sound {

using Clock = std::chrono::steady_clock;

// The sink's format, and so the recording's.
constexpr std::uint32_t kRate = 48000;
constexpr unsigned kChannels = 2;
// A recorded sample louder than this is sound (the sounds play at 0.5).
constexpr float kSoundLevel = 0.01f;
// Silence this long inside a sound is a break; this long before it, the start of a new one.
constexpr std::uint64_t kBreakFrames = kRate / 1000;
constexpr std::uint64_t kOnsetFrames = kRate / 20;

// The sink's monitor as the server's recorder gives it, read on a thread of its own: when each
// chunk arrived, where sound begins after silence, and the runs of sound between breaks.
class Monitor {
public:
    explicit Monitor(const std::vector<std::string>& recorder);
    ~Monitor();

    // Waits until the monitor has carried `quiet` of silence in a row (false after 10 s).
    bool wait_quiet(std::chrono::milliseconds quiet);

    struct Heard {
        Clock::time_point at;
        std::uint64_t frame;  // the onset's, in the recording
    };

    // The first onset of sound that arrives after `since` (none within `limit`).
    std::optional<Heard> first_sound_after(Clock::time_point since, std::chrono::milliseconds limit);

    // Whether an onset of sound arrived after `since`; does not wait.
    bool heard_since(Clock::time_point since);

    // When the first recorded chunk arrived, if one did.
    std::optional<Clock::time_point> first_chunk();

    struct Sounded {
        std::uint64_t frames = 0;  // from the onset to the end of the last sound
        int breaks = 0;
        std::uint64_t longest_break = 0;  // frames
    };

    // Waits until `window` frames after the onset `from` were recorded, and answers the sound
    // in them.
    Sounded sound_from(std::uint64_t from, std::uint64_t window);

    bool recording() const { return fd_ >= 0 && pid_ > 0; }

private:
    struct Chunk {
        Clock::time_point arrived;
        std::uint64_t start_frame, end_frame;
    };
    struct Onset {
        Clock::time_point arrived;
        std::uint64_t frame;
    };
    struct Run {
        std::uint64_t start, end;
    };

    void read_all();

    int fd_ = -1;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t frames_ = 0;
    std::uint64_t last_sound_end_ = 0;
    std::vector<Chunk> chunks_;
    std::vector<Onset> onsets_;
    std::vector<Run> runs_;
    std::optional<Clock::time_point> first_chunk_;
};

}  // namespace corvane_bench::first_sound
