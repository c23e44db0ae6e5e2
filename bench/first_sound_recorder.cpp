#include "first_sound_recorder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "first_sound_processes.hpp"

namespace corvane_bench::first_sound {

using namespace std::chrono_literals;

Monitor::Monitor(const std::vector<std::string>& recorder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The recording holds what the sink played only as far as the recorder keeps up with
    // it: where it may, it runs at real-time priority above the program's threads, whose
    // stretched steps would otherwise hold it off a shared processor and cost frames of
    // the recording (heard as sounds that end early), not of the sound.
    std::vector<std::string> args = recorder;
    if (run({"chrt", "-f", "90", "true"})) args.insert(args.begin(), {"chrt", "-f", "90"});
    pid_ = spawn(args, fds[1]);
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_all(); });
}

Monitor::~Monitor() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) wait_exit(pid_);
}

bool Monitor::wait_quiet(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    const auto want = static_cast<std::uint64_t>(quiet.count()) * kRate / 1000;
    return cv_.wait_for(lock, 10s, [&] { return frames_ - last_sound_end_ >= want && frames_ > want; });
}

std::optional<Monitor::Heard> Monitor::first_sound_after(Clock::time_point since, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::size_t> found;
    auto arrived = [&] {
        for (std::size_t i = 0; i < onsets_.size(); ++i) {
            if (onsets_[i].arrived < since) continue;
            found = i;
            // The chunks of the next 100 ms tell when it sounded.
            return chunks_.back().arrived - onsets_[i].arrived >= 100ms;
        }
        return false;
    };
    if (!cv_.wait_for(lock, limit + 200ms, arrived) || !found) return std::nullopt;
    const Onset& onset = onsets_[*found];
    // A null sink hands its monitor each block as it begins to play it, so a chunk's first
    // frame sounded by the chunk's arrival at the latest; the earliest such time over those
    // chunks, carried to the onset's frame, removes late reads.
    std::optional<Clock::duration> best;
    for (const Chunk& c : chunks_) {
        if (c.end_frame <= onset.frame || c.arrived - onset.arrived > 100ms) continue;
        const auto shift = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            (static_cast<double>(onset.frame) - static_cast<double>(c.start_frame)) / kRate));
        const Clock::duration at = (c.arrived + shift).time_since_epoch();
        if (!best || at < *best) best = at;
    }
    if (!best) return std::nullopt;
    return Heard{Clock::time_point(*best), onset.frame};
}

bool Monitor::heard_since(Clock::time_point since) {
    std::lock_guard lock(mu_);
    return std::any_of(onsets_.begin(), onsets_.end(), [&](const Onset& o) { return o.arrived >= since; });
}

std::optional<Clock::time_point> Monitor::first_chunk() {
    std::lock_guard lock(mu_);
    return first_chunk_;
}

Monitor::Sounded Monitor::sound_from(std::uint64_t from, std::uint64_t window) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return frames_ >= from + window; });
    Sounded out;
    std::optional<std::uint64_t> end;
    for (const Run& r : runs_) {
        if (r.start < from || r.start >= from + window) continue;
        if (end) {
            ++out.breaks;
            out.longest_break = std::max(out.longest_break, r.start - *end);
        }
        end = r.end;
    }
    if (end) out.frames = *end - from;
    return out;
}

void Monitor::read_all() {
    std::vector<char> buf(1 << 14);
    std::vector<char> partial;
    constexpr std::size_t kFrameBytes = kChannels * sizeof(float);
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        const auto now = Clock::now();
        partial.insert(partial.end(), buf.begin(), buf.begin() + n);
        const std::size_t frames = partial.size() / kFrameBytes;
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < frames; ++i) {
            float frame[kChannels];
            std::memcpy(frame, partial.data() + i * kFrameBytes, kFrameBytes);
            const bool sound = std::abs(frame[0]) > kSoundLevel || std::abs(frame[1]) > kSoundLevel;
            const std::uint64_t index = frames_ + i;
            if (!sound) continue;
            const std::uint64_t silence = index - last_sound_end_;
            if (silence >= kOnsetFrames || index == 0) onsets_.push_back({now, index});
            if (runs_.empty() || silence >= kBreakFrames) runs_.push_back({index, index + 1});
            else runs_.back().end = index + 1;
            last_sound_end_ = index + 1;
        }
        const std::uint64_t start = frames_;
        frames_ += frames;
        partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(frames * kFrameBytes));
        chunks_.push_back({now, start, frames_});
        if (!first_chunk_) first_chunk_ = now;
        // Two minutes of chunks are more than any play needs.
        while (!chunks_.empty() && now - chunks_.front().arrived > 120s) chunks_.erase(chunks_.begin());
        cv_.notify_all();
    }
}

}  // namespace corvane_bench::first_sound
