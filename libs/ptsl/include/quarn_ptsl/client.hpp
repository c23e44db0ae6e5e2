// One registered connection to the workstation's scripting service: a gRPC channel on the
// loopback address, the session id that registration gave, and the scripting version the
// probe found. Every command is one generic unary call with a per-call deadline; calls
// block the calling thread (the application runs them on its task runtime). Copies share
// the channel and its one HTTP/2 connection; a value is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ptsl/commands.hpp"

namespace grpc {
class Channel;
}

namespace quarn_ptsl {

inline constexpr std::int32_t HEADER_VERSION = 2024;
inline constexpr Duration VERSION_PROBE_TIMEOUT{1500};

// "http://[::1]:31416" → "ipv6:[::1]:31416": the gRPC target of an endpoint address, or the
// parser's error text. Only plain http is spoken (no TLS on the loopback address).
std::expected<std::string, std::string> channel_target(std::string_view endpoint);

class PtslClient {
public:
    // Connects at once (a refused connection fails at once, a silent one at the time-out),
    // registers and probes the version. No retry.
    static Result<PtslClient> connect(std::string_view endpoint, Duration timeout);

    // One command: its result text (possibly empty) or its error.
    Result<std::string> send_raw(std::int32_t command, const std::optional<Body>& body) const;
    static pb::Request build_request(std::int32_t command, const std::optional<Body>& body,
                                     std::string_view session_id);
    // One call under the client's time-out: Timeout when it runs out, Rpc for any other
    // failed status.
    Result<pb::Response> roundtrip(const pb::Request& request) const;
    // Sets the version from command 55 under 1.5 s; never fails, leaves it absent on any
    // doubt.
    void probe_pt_version();

    // Session facts: commands 43, 42, 35, 36, 38 one after the other. Only the path is
    // required; the failures of the other four are dropped.
    Result<SessionInfo> session_info() const;
    // The session's sample rate (command 35); an unrecognised name is a BadResponse.
    Result<std::uint32_t> sample_rate() const;
    // The start of the timeline selection, untrimmed (command 82).
    Result<std::string> timeline_in_time() const;
    // Every track, in the answer's order (command 3).
    Result<std::vector<TrackLite>> track_list() const;
    // Imports to the clip list (command 123): the ids of every imported clip, file by file,
    // destination by destination.
    Result<std::vector<std::string>> import_audio_to_clip_list(const std::vector<std::string>& files, bool copy) const;
    // One new audio track in sample timebase (command 72).
    Result<void> create_new_tracks(std::string_view track_name, bool stereo) const;
    // Places the clips on the track with their start at the location (command 124).
    Result<void> spot_clips_by_id(const std::vector<std::string>& clip_ids, std::string_view track_name,
                                  std::string_view location) const;
    // The older Import onto a new track at the location (command 2).
    Result<void> import_audio_spot_new_track(const std::vector<std::string>& files, std::string_view location,
                                             bool copy) const;

    const std::string& session_id() const { return session_id_; }
    std::optional<std::uint32_t> pt_version() const { return pt_version_; }
    Duration timeout() const { return timeout_; }

    // The channel, for callers that time the bare generated stub beside the client.
    const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

private:
    class Stub;
    PtslClient(std::shared_ptr<grpc::Channel> channel, Duration timeout);
    Result<void> register_connection();
    Result<void> send_unread(std::int32_t command, const Body& body) const;

    std::shared_ptr<grpc::Channel> channel_;
    std::shared_ptr<Stub> stub_;
    std::string session_id_;
    std::optional<std::uint32_t> pt_version_;
    Duration timeout_;
};

}  // namespace quarn_ptsl
