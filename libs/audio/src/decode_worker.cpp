/*
 * Runs the decoding thread that feeds the mixer. Each pass drains the request ring, keeps only the
 * newest request, and answers it on the response ring with one block of samples or a failure.
 * Forward requests keep one stream decoder open across blocks while the request id matches and the
 * generation is nonzero. Reverse requests keep a reverse reader open the same way. The decoder and
 * reader live in Open, owned by the worker. A shared running flag ends the thread's loop and also
 * cuts short a wait to deliver.
 */
#include <algorithm>
#include <optional>

#include "quarn_audio/mixer.hpp"

namespace quarn_audio::engine {

namespace {

using namespace std::chrono_literals;
using messages::response::Block;
using messages::response::Failed;

// With no request queued, the thread sleeps this long instead of spinning.
constexpr auto kNoRequestSleep = 2ms;
// Pause between push attempts while the response ring is full.
constexpr auto kRetrySleep = 2ms;

}  // namespace

// The decoder or reader kept between the blocks of one clip.
struct DecodeWorker::Open {
    // Forward decoder kept open between blocks; stream_id is the request id it was opened for,
    // compared on each forward request to decide whether to reuse it.
    std::optional<decode::StreamDecoder> stream;
    std::uint64_t stream_id = 0;
    std::optional<decode::ReverseReader> reverse;
    std::uint64_t reverse_id = 0;
};

// Takes the ring ends and shares the running flag; clock is held by reference and must outlive the
// worker. Open is allocated here, so open_ is set for every pass.
DecodeWorker::DecodeWorker(ring::Consumer<DecodeRequest> requests, ring::Producer<DecodeResponse> responses,
                           std::shared_ptr<std::atomic<bool>> running, Clock& clock)
    : requests_(std::move(requests)),
      responses_(std::move(responses)),
      running_(std::move(running)),
      clock_(clock),
      open_(std::make_unique<Open>()) {}

// Defined here, where Open is a complete type, so the unique_ptr to it can be destroyed.
DecodeWorker::~DecodeWorker() = default;

void DecodeWorker::pass() {
    // Only the newest request matters; older ones are released unanswered.
    std::optional<DecodeRequest> newest;
    while (auto r = requests_.pop()) newest = std::move(r);
    // The caller loops on pass while running, so an empty ring costs one short sleep.
    if (!newest) {
        clock_.sleep_for(kNoRequestSleep);
        return;
    }
    if (newest->reverse) reverse(*newest);
    else forward(*newest);
}

// With retry false, a full ring drops the response at once; failures and reverse blocks take that
// path.
void DecodeWorker::deliver(DecodeResponse response, bool retry) {
    while (!responses_.push(response)) {
        // A forward block is waited for; giving it up would stall the mixer. It is let go
        // only when the engine ends or the mixer has asked for something newer.
        if (!retry || !running_->load() || requests_.read_available() > 0) return;
        clock_.sleep_for(kRetrySleep);
    }
}

void DecodeWorker::forward(DecodeRequest& req) {
    Open& o = *open_;
    // Generation 0 restarts the clip, as does a new id or a decoder closed after an error or the
    // end; otherwise the next chunk continues where the last block stopped.
    if (req.generation == 0 || !o.stream || o.stream_id != req.id) {
        o.stream.reset();
        auto opened = decode::StreamDecoder::open(req.path, req.rate, false, req.start_secs, req.duration_secs);
        if (!opened) {
            // The stream stays empty, so the next request with this id tries to open again.
            deliver(Failed{opened.error(), req.path, req.id}, false);
            return;
        }
        o.stream.emplace(std::move(*opened));
        o.stream_id = req.id;
    }
    decode::StreamDecoder& dec = *o.stream;
    std::vector<float> samples;
    // Room for one chunk of interleaved frames; zero channels count as one, so the reservation is
    // never empty.
    samples.reserve(std::max<std::size_t>(dec.channels(), 1) * kChunkFrames);
    bool end = false;
    for (;;) {
        // got->first is the amount read and got->second says the source is finished.
        auto got = dec.next_chunk(samples, kChunkFrames);
        if (!got) {
            o.stream.reset();
            deliver(Failed{got.error(), req.path, req.id}, false);
            return;
        }
        end = got->second;
        if (got->first > 0 || end) break;
        // An empty chunk before the end: read on rather than leave the mixer waiting.
        if (!running_->load() || requests_.read_available() > 0) return;
    }
    // The rate is the source's when the decoder reports one, else the output rate; the channel
    // count is at least 1.
    Block block{req.path,
                std::move(samples),
                dec.source_rate() ? dec.source_rate() : dec.output_rate(),
                channels::code(dec.layout()),
                std::max<std::uint8_t>(dec.channels(), 1),
                req.id,
                req.generation,
                end};
    // Closed at the end, so a later request with the same id opens the clip from its start.
    if (end) o.stream.reset();
    deliver(std::move(block), true);
}

void DecodeWorker::reverse(DecodeRequest& req) {
    Open& o = *open_;
    // Rebuilt on generation 0 or a new id; otherwise the same reader answers successive
    // generations.
    if (req.generation == 0 || !o.reverse || o.reverse_id != req.id) {
        o.reverse = decode::ReverseReader::over(req.path, req.start_secs, req.duration_secs, req.rate);
        o.reverse_id = req.id;
    }
    // Both branches below assign got, so this initial error is never what gets delivered.
    decode::DecodeResult<std::pair<decode::DecodedClip, bool>> got = std::unexpected(decode::DecodeError::no_audio_track());
    if (decode::seek_is_sample_exact(req.path)) {
        // The reader is asked for the block that matches this request's generation.
        got = o.reverse->block(req.generation);
    } else {
        // Seeking is not exact in this format: the whole clip in one block, reversed.
        auto clip = decode::decode_file_to_clip_inner(req.path, req.rate, false, req.start_secs, req.duration_secs);
        if (clip) {
            decode::reverse_frames_in_place(clip->samples, clip->channels);
            // Marked last, so the mixer receives the whole reversed clip as a single final block.
            got = std::pair{std::move(*clip), true};
        } else {
            got = std::unexpected(clip.error());
        }
    }
    if (!got) {
        deliver(Failed{got.error(), req.path, req.id}, false);
        return;
    }
    auto& [clip, last] = *got;
    // Sent without retry: if the response ring is full, this block is dropped.
    deliver(Block{req.path, std::move(clip.samples), clip.source_rate, channels::code(clip.layout),
                  std::max<std::uint8_t>(clip.channels, 1), req.id, req.generation, last},
            false);
}

// Thread entry point: builds a worker on the system clock and calls pass until running is cleared.
void decode_worker(ring::Consumer<DecodeRequest> requests, ring::Producer<DecodeResponse> responses,
                   std::shared_ptr<std::atomic<bool>> running) {
    DecodeWorker worker(std::move(requests), std::move(responses), running, system_clock());
    while (running->load()) worker.pass();
}

}  // namespace quarn_audio::engine
