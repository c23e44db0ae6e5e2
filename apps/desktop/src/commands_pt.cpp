/*
 * Hands audio to a running Pro Tools over its scripting client, which comes from a shared cache
 * that logs connects and turns failures into text. get_pt_session reads the open session's facts,
 * and polls that overlap share one future. drop_selection renders a selection into that session's
 * audio folder. pt_send makes the file to send (an edited render, the catalogued file, or a
 * selection rendered into the scratch folder) and passes it to send_file. send_file picks an
 * import path by the reported version. Each path releases the client before it deletes a copied
 * scratch file.
 */
#include "commands_pt.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "commands_edit.hpp"
#include "commands_folder_render.hpp"
#include "commands_playback.hpp"
#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/fill_text.hpp"
#include "corvane_desktop/pt_texts.hpp"
#include "quarn_audio/decode.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/white_space.hpp"

namespace corvane_desktop {

namespace {

using quarn_ptsl::PtslClient;
using quarn_ptsl::PtslError;
using Clock = std::chrono::steady_clock;

// Truncates toward zero, so 1.9 ms logs as 1.
long long whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The session facts, timed in the log; a failure is the text for the front end.
std::expected<quarn_ptsl::SessionInfo, std::string> timed_session_info(PtslCache& cache, const PtslClient& client) {
    // The timing covers only the session call.
    const auto start = Clock::now();
    auto info = client.session_info();
    const auto ms = whole_ms(Clock::now() - start);
    if (!info) {
        ptsl_log(fill_text(pt_texts::SESSION_INFO_FAILED, ms, info.error().debug()));
        // The error goes through the cache's ptsl_fail, whose answer is the text for the front
        // end.
        return std::unexpected(cache.ptsl_fail(info.error()));
    }
    ptsl_log(fill_text(pt_texts::SESSION_INFO_OK, ms));
    return std::move(*info);
}

std::expected<PtSessionDto, std::string> read_pt_session(PtslCache& cache) {
    std::optional<PtslClient> client;
    if (auto c = cache.ptsl_connect_logged(pt_texts::LABEL_SESSION_POLL)) client = std::move(*c);
    else return std::unexpected(std::move(c.error()));
    auto info = timed_session_info(cache, *client);
    // The client is let go right after the one call, before the answer is converted.
    client.reset();
    if (!info) return std::unexpected(std::move(info.error()));
    return PtSessionDto::from(*info);
}

using SessionAnswer = std::expected<PtSessionDto, std::string>;

// The session poll in flight, shared by the polls that arrive meanwhile.
Mutex<std::optional<std::shared_future<SessionAnswer>>>& poll_in_flight() {
    // A function-local static, so one slot is shared by every caller for the life of the process.
    static Mutex<std::optional<std::shared_future<SessionAnswer>>> slot;
    return slot;
}

// Every edited send of a run renders, imports and deletes the same "{pid}_edited.wav": held
// from the render to the end of the send, so no send imports another's audio or finds the
// file gone.
std::mutex& edited_send_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

namespace commands {

std::expected<PtSessionDto, std::string> get_pt_session(const CommandContext&) {
    auto cache = ptsl_cache();
    std::shared_ptr<std::promise<SessionAnswer>> mine;
    // Under the lock, the first caller finds the slot empty, creates the promise and publishes its
    // shared future. Later callers copy that future and leave mine null.
    auto shared = poll_in_flight().with([&](auto& slot) {
        if (!slot) {
            mine = std::make_shared<std::promise<SessionAnswer>>();
            slot = mine->get_future().share();
        }
        return *slot;
    });

    if (!mine) {
        // A status-bar poll while another is under way: its answer serves both, and this
        // caller waits no longer than one call's deadline.
        if (shared.wait_for(cache->options().timeout) == std::future_status::ready) return shared.get();
        // Only this waiter gives up; the poll in flight goes on and still answers its own caller.
        return std::unexpected(PtslError(PtslError::Timeout{cache->options().timeout}).display());
    }

    // The destructor runs on every return from here and empties the slot, so the next poll reads
    // the session afresh instead of reusing this answer.
    struct Release {
        ~Release() {
            poll_in_flight().with([](auto& slot) { slot.reset(); });
        }
    } release;
    SessionAnswer answer = read_pt_session(*cache);
    // The value is set before Release clears the slot, so a poll that takes the future in between
    // gets this answer at once.
    mine->set_value(answer);
    return answer;
}

std::expected<DropResultDto, std::string> drop_selection(const CommandContext& ctx, std::string volume_uuid,
                                                         std::string rel_path, double in_sec, double out_sec,
                                                         bool export_mono, std::optional<float> speed,
                                                         std::optional<float> pitch, std::optional<bool> linked,
                                                         std::optional<bool> reverse) {
    // The source is resolved before connecting, so an unknown or offline volume fails without
    // touching Pro Tools.
    auto source = resolve_asset_path(ctx, std::move(volume_uuid), std::move(rel_path));
    if (!source) return std::unexpected(source.error().display());
    auto cache = ptsl_cache();
    std::optional<PtslClient> client;
    if (auto c = cache->ptsl_connect_logged(pt_texts::LABEL_DROP)) client = std::move(*c);
    else return std::unexpected(std::move(c.error()));
    auto info = timed_session_info(*cache, *client);
    if (!info) return std::unexpected(std::move(info.error()));
    client.reset();
    ptsl_log(pt_texts::RELEASED);

    const auto options = quarn_drop::DropRenderOptions::from_args(export_mono, speed, pitch, linked, reverse);
    auto clip = quarn_drop::render_into_session(*source, *info, options, in_sec, out_sec);
    if (!clip) return std::unexpected(clip.error().display());
    return DropResultDto::from(*clip, *info);
}

std::expected<std::string, std::string> pt_send(const CommandContext& ctx, std::string volume_uuid,
                                                std::string rel_path, double in_sec, double out_sec, bool export_mono,
                                                std::optional<float> speed, std::optional<float> pitch,
                                                std::optional<bool> linked, std::optional<bool> reverse,
                                                std::optional<bool> use_original, std::optional<std::string> copy_mode,
                                                std::optional<EditSpecDto> edit) {
    using pt_send_detail::FileToSend;
    auto source = resolve_asset_path(ctx, std::move(volume_uuid), std::move(rel_path));
    if (!source) return std::unexpected(source.error().display());
    auto scratch = scratch_render_dir();
    if (!scratch) return std::unexpected(fill_text(pt_texts::SCRATCH_DIR_FAILED, scratch.error()));
    // Any copy_mode other than exactly "reference", including none at all, makes the import copy
    // the file.
    const bool copy = copy_mode != "reference";
    auto cache = ptsl_cache();

    if (edit) {
        std::lock_guard one_at_a_time(edited_send_lock());
        // The name depends only on the process id, so every edited send of a run uses the same
        // path. The file is marked scratch so that a copying send deletes it.
        const FileToSend file{*scratch / fill_text(pt_texts::EDITED_FILE, ::getpid()), true};
        // An edited send uses only the edit spec and linked; the in and out points, speed, pitch,
        // reverse and export_mono are not used.
        if (auto done = render_edited_to(*source, file.path, std::move(*edit), linked); !done)
            return std::unexpected(std::move(done.error()));
        return pt_send_detail::send_file(*cache, file, copy);
    }
    // The catalogued file goes as it is only when it is asked for and no mono export is wanted. It
    // is not scratch, so clean_up never deletes it.
    if (use_original.value_or(false) && !export_mono) return pt_send_detail::send_file(*cache, {*source, false}, copy);

    // A session description that points at the scratch folder, so render_into_session writes the
    // clip there; no session is queried on this path.
    quarn_ptsl::SessionInfo destination;
    destination.name = "PT";
    destination.path = *scratch / "pt";
    destination.audio_dir = *scratch;
    destination.audio_dir_source = quarn_ptsl::AudioDirSource::FromFile;
    const auto options = quarn_drop::DropRenderOptions::from_args(export_mono, speed, pitch, linked, reverse);
    auto clip = quarn_drop::render_into_session(*source, destination, options, in_sec, out_sec);
    if (!clip) return std::unexpected(clip.error().display());
    // The rendered clip is scratch, so a copying send deletes it afterwards.
    return pt_send_detail::send_file(*cache, {clip->path, true}, copy);
}

}  // namespace commands

namespace pt_send_detail {

namespace {

using Tracks = std::vector<quarn_ptsl::TrackLite>;

std::string trimmed(std::string_view s) { return std::string(quarn_core::white_space::trim(s)); }

// "光标 {cursor}", or the session start when the cursor is blank.
std::string location_text(const std::string& cursor) {
    const std::string t = trimmed(cursor);
    // For example, "  00:00:10:00 " is trimmed before it goes into AT_CURSOR, and a blank cursor
    // gives AT_SESSION_START.
    return t.empty() ? std::string(pt_texts::AT_SESSION_START) : fill_text(pt_texts::AT_CURSOR, t);
}

// The cursor, or the empty text when it cannot be read.
std::string read_cursor(PtslCache& cache, const PtslClient& client) {
    auto cursor = client.timeline_in_time();
    if (cursor) return std::move(*cursor);
    // An unreadable cursor does not end the send; the import goes on with an empty cursor.
    cache.ptsl_invalidate_if_link(cursor.error());
    return {};
}

// The file's stem, or the fixed name when it has none; then " 2", " 3", ... until no track
// of the session carries the name (byte for byte).
std::string new_track_name(const std::filesystem::path& file, const Tracks& tracks) {
    const auto name = file.filename();
    // A path with no file name, such as one ending in a separator, or "..", gets the fixed name.
    // Otherwise the stem is made valid UTF-8.
    std::string base = name.empty() || name == ".." ? std::string(pt_texts::DEFAULT_TRACK_NAME)
                                                    : quarn_core::utf8::sanitize(file.stem().native());
    auto taken = [&](const std::string& candidate) {
        return std::ranges::any_of(tracks, [&](const auto& t) { return t.name == candidate; });
    };
    std::string candidate = base;
    // For example, "Door Slam.wav" with tracks "Door Slam" and "Door Slam 2" gets "Door Slam 3".
    for (int counter = 2; taken(candidate); ++counter) candidate = fmt::format("{} {}", base, counter);
    return candidate;
}

// Removes a scratch file that the session copied; one it refers to in place stays.
void clean_up(const FileToSend& file, bool copy) {
    // Remove errors are caught in ec and ignored; the send's answer does not depend on them.
    if (!file.scratch || !copy) return;
    std::error_code ec;
    std::filesystem::remove(file.path, ec);
}

// Pro Tools before 2025, or of unknown version: one Import onto a new track at the cursor.
std::expected<std::string, std::string> send_old_path(PtslCache& cache, std::optional<PtslClient> client,
                                                      const FileToSend& file, bool copy) {
    // Here the version is only logged; send_file has already chosen this path.
    const auto version = client->pt_version();
    ptsl_log(fill_text(pt_texts::OLD_PATH, version ? fmt::format("Some({})", *version) : std::string("None")));
    const std::string cursor = read_cursor(cache, *client);
    auto done = client->import_audio_spot_new_track({path_text(file.path)}, cursor, copy);
    // The client is released, then the copied scratch file is removed, whether or not the import
    // worked.
    if (!done) cache.ptsl_invalidate_if_link(done.error());
    client.reset();
    clean_up(file, copy);
    if (!done) return std::unexpected(fill_text(pt_texts::SEND_FAILED, done.error().display()));
    return fill_text(pt_texts::SENT_OLD_PATH, location_text(cursor));
}

// Pro Tools 2025 and later: import to the clip list, find or make a track that suits the
// file's channels, and spot the clips there at the cursor.
std::expected<std::string, std::string> send_current_path(PtslCache& cache, std::optional<PtslClient> client,
                                                          const FileToSend& file, bool copy) {
    // The session's name goes into the sentence answered on success.
    auto info = client->session_info();
    if (!info) return std::unexpected(cache.ptsl_fail(info.error()));
    const std::string cursor = read_cursor(cache, *client);
    Tracks tracks;
    // A failed track list leaves tracks empty, so no selected track is found and the new name is
    // checked against nothing.
    if (auto list = client->track_list()) tracks = std::move(*list);
    else cache.ptsl_invalidate_if_link(list.error());

    auto selected = std::ranges::find_if(tracks, [](const auto& t) { return t.selected; });
    const std::string selected_text =
        selected == tracks.end()
            ? std::string("None")
            : fmt::format("Some(({}, {}))", quarn_ptsl::debug_quote(selected->name), selected->is_mono);
    ptsl_log(fill_text(pt_texts::SEND_STATE, quarn_ptsl::debug_quote(trimmed(cursor)), selected_text, tracks.size()));

    // A failed probe counts as 0 channels, which is mono; two or more channels count as stereo.
    const bool stereo = quarn_audio::decode::probe_channels(file.path).value_or(0) >= 2;
    const std::string file_text = path_text(file.path);
    auto clips = client->import_audio_to_clip_list({file_text}, copy);
    if (!clips) return std::unexpected(cache.ptsl_fail(clips.error()));

    std::string track;
    // The selected track is used only when its width matches: a mono track for a mono file or a
    // stereo track for a stereo file. For example, a mono file gives stereo false, and a mono
    // track has is_mono true, so true != false picks it.
    if (selected != tracks.end() && selected->is_mono != stereo) {
        track = selected->name;
    } else {
        track = new_track_name(file.path, tracks);
        ptsl_log(fill_text(pt_texts::NEW_TRACK, quarn_ptsl::debug_quote(track), stereo ? pt_texts::STEREO : pt_texts::MONO));
        if (auto made = client->create_new_tracks(track, stereo); !made)
            return std::unexpected(cache.ptsl_fail(made.error()));
    }

    // The clips are spotted at the trimmed cursor, and the same trimmed text feeds the answer
    // through location_text.
    auto spotted = client->spot_clips_by_id(*clips, track, trimmed(cursor));
    if (!spotted) cache.ptsl_invalidate_if_link(spotted.error());
    client.reset();
    clean_up(file, copy);
    if (!spotted) return std::unexpected(fill_text(pt_texts::SEND_FAILED, spotted.error().display()));
    return fill_text(pt_texts::SENT, info->name, location_text(cursor));
}

}  // namespace

std::expected<std::string, std::string> send_file(PtslCache& cache, const FileToSend& file, bool copy) {
    auto client = cache.ptsl_connect_logged(pt_texts::LABEL_SEND);
    if (!client) return std::unexpected(std::move(client.error()));
    const auto version = client->pt_version();
    // 2025 or later takes the current path; an unknown version or an earlier one takes the old
    // path. The chosen path takes ownership of the client.
    if (version && *version >= 2025) return send_current_path(cache, std::move(*client), file, copy);
    return send_old_path(cache, std::move(*client), file, copy);
}

}  // namespace pt_send_detail

}  // namespace corvane_desktop
