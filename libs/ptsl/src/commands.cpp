/*
 * Turns commands to the session service into typed results. Most client methods send a command
 * through send_raw, get the body text back and read it with the answer reader into a small record.
 * A read failure becomes BadResponse, while transport and command errors pass through unchanged.
 * interpret comes before any body is read: it checks the response's error JSON and header status,
 * and hands back the body text only for status 3. session_info chains several readers and requires
 * only the session path. start_location is shared by spotting and legacy import, so both place
 * clips at a bars-and-beats start.
 */
#include "quarn_ptsl/commands.hpp"

#include <fmt/format.h>

#include "answer_reader.hpp"
#include "quarn_core/white_space.hpp"
#include "quarn_ptsl/client.hpp"
#include "quarn_ptsl/ptsl_texts.hpp"

namespace quarn_ptsl {

namespace {

using answer::Doc;
using answer::Value;
namespace sj = answer::sj;

// Holds either the read value or the reader's error text; callers in this file wrap that text in
// BadResponse.
template <typename T>
using Read = std::expected<T, std::string>;

// A record with text keys only, named `name` in type faults.
template <typename T>
Read<T> text_record(std::string_view text, std::string_view name, std::string_view key, std::string T::*member) {
    // The member pointer lets one template serve every body whose only read field is a text. For
    // example, read_session_name passes &GetSessionNameBody::session_name, so the value under
    // "session_name" lands in out.session_name, and `name` shows up in any type fault.
    return answer::parse(text, [&](const Doc& doc, const Value& root) -> Read<T> {
        T out;
        auto r = sj::record(doc, root, name, {answer::text(doc, key, out.*member)});
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    });
}

Read<FileLocationInfoJson> read_location_info(const Doc& doc, const Value& v) {
    FileLocationInfoJson out;
    // The info record reads one boolean, is_online; the struct name given here appears in read
    // errors.
    auto r = sj::record(doc, v, "struct FileLocationInfoJson", {answer::boolean(doc, "is_online", out.is_online)});
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

Read<FileLocationJson> read_location(const Doc& doc, const Value& v) {
    FileLocationJson out;
    auto r = sj::record(doc, v, "struct FileLocationJson",
                        {answer::text(doc, "path", out.path),
                         answer::optional_record(doc, "info", out.info, read_location_info)});
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// Returns an owned copy, so the Body keeps the text after the viewed buffer is gone.
std::string trimmed(std::string_view text) { return std::string(quarn_core::white_space::trim(text)); }

// The place where clips start: the location text in bars and beats.
Body start_location(std::string_view location) {
    // The outer "location" key holds an object with its own "location" string plus the time type.
    // Surrounding white space is trimmed from the location text before it is sent.
    return Body{{"location", Body{{"location", trimmed(location)}, {"time_type", "TLType_BarsBeats"}}},
                {"location_type", "SLType_Start"}};
}

PtslError bad_response(std::string text) { return PtslError::BadResponse{std::move(text)}; }

// Command 36: 16, 24 or 32 bits (32 is float).
Result<std::uint8_t> bit_depth(const PtslClient& client) {
    auto text = client.send_raw(cmd::GET_SESSION_BIT_DEPTH, std::nullopt);
    if (!text) return std::unexpected(std::move(text.error()));
    auto body = commands::read_bit_depth(*text);
    if (!body) return std::unexpected(bad_response(std::move(body.error())));
    const std::string& s = body->current_setting;
    if (s == "Bit16") return 16;
    if (s == "Bit24") return 24;
    if (s == "Bit32Float") return 32;
    return std::unexpected(bad_response(fmt::format(fmt::runtime(texts::UNKNOWN_BIT_DEPTH), debug_quote(s))));
}

}  // namespace

// Accepts "SR_" followed by decimal digits, with an optional '+' before them. "SR_48000" gives
// 48000 and "SR_+44100" gives 44100. "SR_", "SR_0", "SR_48k" and "48000" all give nothing.
std::optional<std::uint32_t> SessionFormat::parse_sample_rate(std::string_view name) {
    if (!name.starts_with("SR_")) return std::nullopt;
    std::string_view digits = name.substr(3);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so value stays at most 0xFFFFFFFF before the next multiply
        // and value*10+9 cannot overflow 64 bits. "SR_4294967296" fails on its last digit.
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

namespace commands {

// The error JSON is checked first, so a non-warning error item wins even when the status says
// completed. A response without a header counts as status 0. Any status other than 3 becomes a
// Command error with an empty message: status 4 gives the kind "StatusFailed" and status 0 gives
// "StatusInProgress".
Result<std::string> interpret(const pb::Response& response) {
    if (auto err = error::to_error(response.response_error_json())) return std::unexpected(std::move(*err));
    const std::int32_t status = response.has_header() ? response.header().status() : 0;
    if (status == 3) return response.response_body_json();
    return std::unexpected(PtslError::Command{fmt::format("Status{}", CommandStatus::from(status).debug()), ""});
}

// session_path is optional here, so a body without it still reads; session_info then reports
// NoOpenedSession.
std::expected<GetSessionPathBody, std::string> read_session_path(std::string_view text) {
    return answer::parse(text, [](const Doc& doc, const Value& root) -> Read<GetSessionPathBody> {
        GetSessionPathBody out;
        auto r = sj::record(doc, root, "struct GetSessionPathBody",
                            {answer::optional_record(doc, "session_path", out.session_path, read_location)});
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    });
}

std::expected<GetSessionNameBody, std::string> read_session_name(std::string_view text) {
    return text_record(text, "struct GetSessionNameBody", "session_name", &GetSessionNameBody::session_name);
}

std::expected<GetSessionSampleRateBody, std::string> read_sample_rate(std::string_view text) {
    return text_record(text, "struct GetSessionSampleRateBody", "sample_rate", &GetSessionSampleRateBody::sample_rate);
}

std::expected<GetSessionBitDepthBody, std::string> read_bit_depth(std::string_view text) {
    return text_record(text, "struct GetSessionBitDepthBody", "current_setting",
                       &GetSessionBitDepthBody::current_setting);
}

std::expected<GetSessionTimeCodeRateBody, std::string> read_time_code_rate(std::string_view text) {
    return text_record(text, "struct GetSessionTimeCodeRateBody", "current_setting",
                       &GetSessionTimeCodeRateBody::current_setting);
}

// The legacy import uses unprefixed operation names ("CopyAudio"/"AddAudio"). It puts each file on
// a new track, spotted at the start location.
Body legacy_import_body(const std::vector<std::string>& files, std::string_view location, bool copy) {
    return Body{{"audio_data", Body{{"audio_destination", "MDestination_NewTrack"},
                                    {"audio_location", "MLocation_Spot"},
                                    {"audio_operations", copy ? "CopyAudio" : "AddAudio"},
                                    {"file_list", files},
                                    {"location_data", start_location(location)}}},
                {"import_type", "IType_Audio"}};
}

}  // namespace commands

// The path is the only required fact. A failed send is returned as is, an unreadable body is
// BadResponse, and a missing or empty path is NoOpenedSession.
Result<SessionInfo> PtslClient::session_info() const {
    auto path_text = send_raw(cmd::GET_SESSION_PATH, std::nullopt);
    if (!path_text) return std::unexpected(std::move(path_text.error()));
    auto path_body = commands::read_session_path(*path_text);
    if (!path_body) return std::unexpected(bad_response(std::move(path_body.error())));
    if (!path_body->session_path || path_body->session_path->path.empty())
        return std::unexpected(PtslError::NoOpenedSession{});

    SessionInfo info;
    info.path = path_body->session_path->path;
    // The remaining facts are each optional: a failing step neither stops the next nor
    // reaches the caller.
    if (auto text = send_raw(cmd::GET_SESSION_NAME, std::nullopt))
        if (auto body = commands::read_session_name(*text)) info.name = std::move(body->session_name);
    // Errors from sample_rate and bit_depth are held but never returned; they only keep format
    // unset.
    auto rate = sample_rate();
    auto depth = bit_depth(*this);
    std::string timecode;
    if (auto text = send_raw(cmd::GET_SESSION_TIME_CODE_RATE, std::nullopt))
        if (auto body = commands::read_time_code_rate(*text)) timecode = std::move(body->current_setting);
    // For example, rate 48000 read but bit depth failing leaves info.format empty. A failed time
    // code read still allows a format, with an empty timecode string.
    if (rate && depth) info.format = SessionFormat{std::move(timecode), *rate, *depth};

    // The audio folder is "Audio Files" beside the session file. For example, "/a/b/c" gives
    // "/a/b/Audio Files" with the Convention source, and a root path gives an empty path with
    // Unknown.
    std::tie(info.audio_dir, info.audio_dir_source) = session::resolve_audio_dir_from_session(info.path);
    return info;
}

// An unknown rate name is returned quoted inside BadResponse, so the caller sees the exact text
// the service sent.
Result<std::uint32_t> PtslClient::sample_rate() const {
    auto text = send_raw(cmd::GET_SESSION_SAMPLE_RATE, std::nullopt);
    if (!text) return std::unexpected(std::move(text.error()));
    auto body = commands::read_sample_rate(*text);
    if (!body) return std::unexpected(bad_response(std::move(body.error())));
    if (auto rate = SessionFormat::parse_sample_rate(body->sample_rate)) return *rate;
    return std::unexpected(
        bad_response(fmt::format(fmt::runtime(texts::UNKNOWN_SAMPLE_RATE), debug_quote(body->sample_rate))));
}

// Only the "in_time" text of the selection is read, and it is returned untrimmed.
Result<std::string> PtslClient::timeline_in_time() const {
    auto text = send_raw(cmd::GET_TIMELINE_SELECTION, std::nullopt);
    if (!text) return std::unexpected(std::move(text.error()));
    auto in_time = answer::parse(*text, [](const Doc& doc, const Value& root) -> Read<std::string> {
        std::string out;
        auto r = sj::record(doc, root, "struct Body", {answer::text(doc, "in_time", out)});
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    });
    if (!in_time) return std::unexpected(bad_response(std::move(in_time.error())));
    return std::move(*in_time);
}

// Each row needs name, id and format. Track attributes are optional and only their is_selected
// text is kept.
Result<std::vector<TrackLite>> PtslClient::track_list() const {
    auto text = send_raw(cmd::GET_TRACK_LIST, std::nullopt);
    if (!text) return std::unexpected(std::move(text.error()));

    struct Attrs {
        std::string is_selected;
    };
    auto read_attrs = [](const Doc& doc, const Value& v) -> Read<Attrs> {
        Attrs out;
        auto r = sj::record(doc, v, "struct Attrs", {answer::text(doc, "is_selected", out.is_selected)});
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    };
    // Captures read_attrs by reference; both lambdas live until the function returns, so the
    // capture stays valid while parsing.
    auto read_row = [&](const Doc& doc, const Value& v) -> Read<TrackLite> {
        std::string format;
        std::optional<Attrs> attrs;
        TrackLite row;
        auto r = sj::record(doc, v, "struct Row",
                            {answer::text(doc, "name", row.name), answer::text(doc, "id", row.id),
                             answer::text(doc, "format", format),
                             answer::optional_record(doc, "track_attributes", attrs, read_attrs)});
        if (!r) return std::unexpected(std::move(r.error()));
        // This is a substring test: "TF_Mono" counts as mono, and any format without "Mono" counts
        // as not mono.
        row.is_mono = format.find("Mono") != std::string::npos;
        // A missing attribute record, an empty is_selected, or the text "None" all mean not
        // selected.
        row.selected = attrs && !attrs->is_selected.empty() && attrs->is_selected != "None";
        return row;
    };
    auto rows = answer::parse(*text, [&](const Doc& doc, const Value& root) -> Read<std::vector<TrackLite>> {
        std::vector<TrackLite> out;
        auto r = sj::record(doc, root, "struct Body", {answer::array(doc, "track_list", out, read_row)});
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    });
    if (!rows) return std::unexpected(bad_response(std::move(rows.error())));
    return std::move(*rows);
}

// The answer nests clip ids by file and then by destination. They are flattened in that order: two
// files with one destination of two ids each give four ids, file by file.
Result<std::vector<std::string>> PtslClient::import_audio_to_clip_list(const std::vector<std::string>& files,
                                                                       bool copy) const {
    Body body{{"audio_operations", copy ? "AOperations_CopyAudio" : "AOperations_AddAudio"}, {"file_list", files}};
    auto text = send_raw(cmd::IMPORT_AUDIO_TO_CLIP_LIST, body);
    if (!text) return std::unexpected(std::move(text.error()));

    using Ids = std::vector<std::string>;
    auto read_dest = [](const Doc& doc, const Value& v) -> Read<Ids> {
        Ids ids;
        auto r = sj::record(doc, v, "struct Dest", {answer::array(doc, "clip_id_list", ids, answer::text_elem)});
        if (!r) return std::unexpected(std::move(r.error()));
        return ids;
    };
    auto read_file = [&](const Doc& doc, const Value& v) -> Read<std::vector<Ids>> {
        std::vector<Ids> dests;
        auto r = sj::record(doc, v, "struct FileOut", {answer::array(doc, "destination_file_list", dests, read_dest)});
        if (!r) return std::unexpected(std::move(r.error()));
        return dests;
    };
    auto files_out = answer::parse(*text, [&](const Doc& doc, const Value& root) -> Read<std::vector<std::vector<Ids>>> {
        std::vector<std::vector<Ids>> out;
        auto r = sj::record(doc, root, "struct Body", {answer::array(doc, "file_list", out, read_file)});
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    });
    if (!files_out) return std::unexpected(bad_response(std::move(files_out.error())));
    Ids clips;
    for (auto& file : *files_out)
        for (auto& dest : file)
            for (auto& id : dest) clips.push_back(std::move(id));
    return clips;
}

// Always asks for one audio track on a samples timebase; the response body is not read.
Result<void> PtslClient::create_new_tracks(std::string_view track_name, bool stereo) const {
    return send_unread(cmd::CREATE_NEW_TRACKS, Body{{"number_of_tracks", 1},
                                                    {"track_format", stereo ? "TF_Stereo" : "TF_Mono"},
                                                    {"track_name", track_name},
                                                    {"track_timebase", "TTB_Samples"},
                                                    {"track_type", "TT_Audio"}});
}

Result<void> PtslClient::spot_clips_by_id(const std::vector<std::string>& clip_ids, std::string_view track_name,
                                          std::string_view location) const {
    // Places the given clips on the named track at the bars-and-beats start built by
    // start_location.
    return send_unread(cmd::SPOT_CLIPS_BY_ID, Body{{"dst_location_data", start_location(location)},
                                                   {"dst_track_name", track_name},
                                                   {"src_clips", clip_ids}});
}

Result<void> PtslClient::import_audio_spot_new_track(const std::vector<std::string>& files, std::string_view location,
                                                     bool copy) const {
    return send_unread(cmd::IMPORT, commands::legacy_import_body(files, location, copy));
}

// Used by commands whose answer carries nothing needed; only the error, if any, reaches the
// caller.
Result<void> PtslClient::send_unread(std::int32_t command, const Body& body) const {
    auto text = send_raw(command, body);
    if (!text) return std::unexpected(std::move(text.error()));
    return {};
}

}  // namespace quarn_ptsl
