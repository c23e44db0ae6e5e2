// The scripting commands against the stand-in service: the session facts, the cursor, the
// track list, imports, new tracks and spots, with the records read from their answers.
#include <gtest/gtest.h>

#include <grpcpp/support/status_code_enum.h>

#include "ptsl_test_support.hpp"
#include "quarn_ptsl/session.hpp"

namespace quarn_ptsl::test {
namespace {

// The command numbers session_info is expected to send, in this order: the path (43), name (42),
// sample rate (35), bit depth (36) and time code rate (38), as script_session answers each of
// them.
const std::vector<std::int32_t> ALL_FACTS = {43, 42, 35, 36, 38};

// The cases pin down the accepted form as the exact prefix "SR_", at most one plus sign, then
// decimal digits for a value from 1 to 4294967295. 4294967296 overflows 32 bits and gives no rate.
// So do zero, a minus sign, a unit suffix, lower case, an inner space, a doubled sign, a bare sign
// and a missing prefix.
TEST(SessionFormat, ParsesSampleRateNames) {
    const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
        {"SR_48000", 48000u},      {"SR_+44100", 44100u}, {"SR_96000", 96000u},       {"SR_4294967295", 4294967295u},
        {"SR_4294967296", {}},     {"SR_", {}},           {"SR_0", {}},               {"SR_-1", {}},
        {"SR_48k", {}},            {"sr_48000", {}},      {"SR_ 48000", {}},          {"SR_++1", {}},
        {"SR_+", {}},              {"48000", {}},
    };
    // The name is streamed after each check so that a failure shows which case it came from.
    for (const auto& [name, rate] : cases) EXPECT_EQ(SessionFormat::parse_sample_rate(name), rate) << name;
}

TEST(SessionAudioDir, FollowsTheConvention) {
    using session::resolve_audio_dir_from_session;
    // "Audio Files" goes in the folder that holds the session file. With a trailing slash, the
    // path itself is taken as that folder, so the result sits beside it: "/Users/a/Proj/" gives
    // "/Users/a/Audio Files". A bare file name or the root alone gives an empty directory and
    // Unknown.
    const std::tuple<std::string, std::string, AudioDirSource> cases[] = {
        {"/Users/a/Proj/Proj.ptx", "/Users/a/Proj/Audio Files", AudioDirSource::Convention},
        {"/Proj.ptx", "/Audio Files", AudioDirSource::Convention},
        {"Proj/Proj.ptx", "Proj/Audio Files", AudioDirSource::Convention},
        {"/Users/a/Proj/", "/Users/a/Audio Files", AudioDirSource::Convention},
        {"Proj.ptx", "", AudioDirSource::Unknown},
        {"/", "", AudioDirSource::Unknown},
    };
    for (const auto& [path, dir, source] : cases) {
        auto [got_dir, got_source] = resolve_audio_dir_from_session(path);
        EXPECT_EQ(got_dir, std::filesystem::path(dir)) << path;
        EXPECT_EQ(got_source, source) << path;
    }
    // Each source has a message key. FromFile is checked here although no path above resolves to
    // it.
    EXPECT_EQ(label(AudioDirSource::FromFile), "ptsl.audio_dir.from_file");
    EXPECT_EQ(label(AudioDirSource::Convention), "ptsl.audio_dir.convention");
    EXPECT_EQ(label(AudioDirSource::Unknown), "ptsl.audio_dir.unknown");
}

// The answer readers skip unknown fields and default missing ones. A duplicate key, null where a
// string is expected, empty text, text after the value or a non-object root is an error, and its
// text names the expected type or the position.
TEST(AnswerRecords, StrictReading) {
    using namespace commands;
    EXPECT_EQ(read_session_name(R"({"session_name":"Foley","other":[1,{"x":null}]})")->session_name, "Foley");
    // A missing session_name reads as an empty string, not as an error.
    EXPECT_EQ(read_session_name("{}")->session_name, "");
    EXPECT_NE(read_session_name(R"({"session_name":"a","session_name":"b"})").error().find("duplicate field `session_name`"),
              std::string::npos);
    EXPECT_NE(read_session_name(R"({"session_name":null})").error().find("invalid type: null, expected a string"),
              std::string::npos);
    EXPECT_NE(read_session_name("").error().find("unexpected end of input"), std::string::npos);
    EXPECT_NE(read_session_name("{} x").error().find("line 1 column"), std::string::npos);
    EXPECT_NE(read_session_name("5").error().find("expected struct GetSessionNameBody"), std::string::npos);

    // session_path is an optional object whose info is itself optional. Either layer can be null
    // and reads as absent.
    auto path = read_session_path(R"({"session_path":{"path":"/p/P.ptx","info":{"is_online":true}}})");
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(path->session_path->path, "/p/P.ptx");
    EXPECT_TRUE(path->session_path->info->is_online);
    EXPECT_FALSE(read_session_path(R"({"session_path":null})")->session_path.has_value());
    EXPECT_FALSE(read_session_path(R"({"session_path":{"path":"/p","info":null}})")->session_path->info.has_value());
    EXPECT_NE(read_session_path(R"({"session_path":"x"})").error().find("expected struct FileLocationJson"),
              std::string::npos);
    // A type error inside a nested object still fails the whole read and names the innermost
    // expected type.
    EXPECT_NE(read_session_path(R"({"session_path":{"info":{"is_online":"yes"}}})").error().find("expected a boolean"),
              std::string::npos);
    EXPECT_NE(read_session_path(R"({"session_path":{"info":7}})").error().find("expected struct FileLocationInfoJson"),
              std::string::npos);
    // A number and a string at the root fail each of the three format readers, and each error
    // names that reader's own body struct.
    for (auto* text : {R"(1)", R"("x")"}) {
        EXPECT_NE(read_sample_rate(text).error().find("struct GetSessionSampleRateBody"), std::string::npos);
        EXPECT_NE(read_bit_depth(text).error().find("struct GetSessionBitDepthBody"), std::string::npos);
        EXPECT_NE(read_time_code_rate(text).error().find("struct GetSessionTimeCodeRateBody"), std::string::npos);
    }
}

using SessionInfoTest = WithFake;

// Scripts all five facts for a session at /Users/a/Proj. The rate and depth are pasted into the
// JSON unescaped, so callers pass plain tokens. Each call replaces the earlier answers.
void script_session(FakePtsl& fake, std::string rate, std::string depth) {
    fake.set(43, Reply::ok(R"({"session_path":{"path":"/Users/a/Proj/Proj.ptx","info":{"is_online":true}}})"));
    fake.set(42, Reply::ok(R"({"session_name":"Proj"})"));
    fake.set(35, Reply::ok(R"({"sample_rate":")" + rate + R"("})"));
    fake.set(36, Reply::ok(R"({"current_setting":")" + depth + R"("})"));
    fake.set(38, Reply::ok(R"({"current_setting":"STCR_Fps25"})"));
}

TEST_F(SessionInfoTest, ReadsEveryFact) {
    auto client = connect();
    script_session(*fake_, "SR_96000", "Bit24");
    auto info = client.session_info();
    ASSERT_TRUE(info.has_value()) << info.error().debug();
    EXPECT_EQ(info->name, "Proj");
    EXPECT_EQ(info->path, "/Users/a/Proj/Proj.ptx");
    EXPECT_EQ(info->audio_dir, "/Users/a/Proj/Audio Files");
    EXPECT_EQ(info->audio_dir_source, AudioDirSource::Convention);
    // "Bit24" becomes 24 and "SR_96000" becomes 96000. The time code text is kept as sent.
    EXPECT_EQ(info->format, (SessionFormat{"STCR_Fps25", 96000, 24}));
    // One request per fact, in this order, with none repeated.
    EXPECT_EQ(fake_->commands(), ALL_FACTS);
    // None of the fact commands carries a request body.
    for (const auto& r : fake_->requests()) EXPECT_TRUE(r.body.empty());
}

TEST_F(SessionInfoTest, FormatNeedsBothRateAndDepth) {
    auto client = connect();
    // The format is present only when both the rate and the depth read. Bit16 gives 16 and
    // Bit32Float gives 32. Plain Bit32 or an empty depth drops the format, and an unreadable rate
    // drops it even with Bit24.
    const std::tuple<std::string, std::string, std::optional<std::uint8_t>> cases[] = {
        {"SR_48000", "Bit16", 16}, {"SR_48000", "Bit32Float", 32}, {"SR_48000", "Bit32", std::nullopt},
        {"SR_48000", "", std::nullopt}, {"SR_48k", "Bit24", std::nullopt},
    };
    for (const auto& [rate, depth, bits] : cases) {
        SCOPED_TRACE(rate + " " + depth);
        script_session(*fake_, rate, depth);
        auto info = client.session_info();
        ASSERT_TRUE(info.has_value());
        if (bits) {
            ASSERT_TRUE(info->format.has_value());
            EXPECT_EQ(info->format->bit_depth, *bits);
            EXPECT_EQ(info->format->sample_rate, 48000u);
        } else {
            EXPECT_FALSE(info->format.has_value());
        }
    }
    // The reasons behind a missing format are errors of their own, dropped by session_info.
    fake_->set(35, Reply::ok(R"({"sample_rate":"SR_4\"8k"})"));
    // Asked for alone, the rate reports why it failed. The escaped quote in the rate is shown
    // escaped again inside the message.
    EXPECT_EQ(client.sample_rate().error().display(), R"(无法解析 Pro Tools 的响应：无法识别的采样率 "SR_4\"8k")");
}

// The path step runs first. When it finds no session or cannot be read, session_info stops there
// and sends no other command.
TEST_F(SessionInfoTest, NoSessionEndsAfterThePathStep) {
    auto client = connect();
    struct Case {
        const char* body;
        std::string error;
    };
    // An empty object, a null path, an empty path and a path object without path all mean no
    // session. Empty text and a null path are read errors.
    const Case cases[] = {
        {"{}", "NoOpenedSession"},
        {R"({"session_path":null})", "NoOpenedSession"},
        {R"({"session_path":{"path":""}})", "NoOpenedSession"},
        {R"({"session_path":{}})", "NoOpenedSession"},
        {"", "BadResponse(\"syntax error"},
        {R"({"session_path":{"path":null}})", "BadResponse(\"invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake_->set(43, Reply::ok(c.body));
        // Cleared each round so that commands() shows only this round's requests.
        fake_->clear_requests();
        auto info = client.session_info();
        ASSERT_FALSE(info.has_value());
        // A prefix check, because the read error's detail continues past the quoted start.
        EXPECT_TRUE(info.error().debug().starts_with(c.error)) << info.error().debug();
        EXPECT_EQ(fake_->commands(), std::vector<std::int32_t>{43});
    }
    // A failed answer whose error type is PT_NoOpenedSession ends in the same error as an empty
    // path.
    fake_->set(43, Reply::failed(R"({"errors":[{"command_error_type":"PT_NoOpenedSession"}]})"));
    EXPECT_EQ(client.session_info().error().display(), "Pro Tools 没有打开工程");
}

TEST_F(SessionInfoTest, LaterStepsFailWithoutEndingIt) {
    // The hung step runs into this deadline; the others, the connection included, answer
    // within it even on a sanitizer build on busy cores.
    auto client = connect(1s);
    // A path without info still gives a session.
    fake_->set(43, Reply::ok(R"({"session_path":{"path":"/Users/a/Proj/Proj.ptx"}})"));
    // Each later step fails in its own way: a hang until the 1 s deadline, an RPC abort, a command
    // failure and an unreadable result.
    fake_->set(42, Reply::hung());
    fake_->set(35, Reply::aborted(grpc::StatusCode::UNAVAILABLE, "gone"));
    fake_->set(36, Reply::failed(R"({"errors":[{"command_error_type":"PT_Busy"}]})"));
    fake_->set(38, Reply::ok("not json"));
    auto info = client.session_info();
    ASSERT_TRUE(info.has_value()) << info.error().debug();
    // The failed steps are dropped. The name falls back to empty and the format to none, while the
    // audio directory still comes from the path.
    EXPECT_EQ(info->name, "");
    EXPECT_FALSE(info->format.has_value());
    EXPECT_EQ(info->audio_dir, "/Users/a/Proj/Audio Files");
    // The hung name step does not stop the rest: all five commands are still sent.
    EXPECT_EQ(fake_->commands(), ALL_FACTS);
}

using TrackCommandsTest = WithFake;

TEST_F(TrackCommandsTest, TrackListRowsInOrder) {
    auto client = connect();
    // Rows carry a name, an id, a format and selection attributes; "extra" and a null
    // track_attributes are tolerated.
    fake_->set(3, Reply::ok(R"({"track_list":[
        {"name":"Z","id":"t9","format":"TF_Mono","track_attributes":{"is_selected":"SetExplicitly"}},
        {"name":"A","id":"t1","format":"TF_Stereo","track_attributes":{"is_selected":"None"}},
        {"name":"B","id":"t2","format":"","track_attributes":{"is_selected":""}},
        {"name":"C","id":"t3","track_attributes":{"is_selected":"none"}},
        {"name":"D","id":"t4","format":"TF_5_1Mono"},
        {"name":"E","id":"t5","format":"TF_Stereo","track_attributes":null,"extra":1}
    ]})"));
    auto tracks = client.track_list();
    ASSERT_TRUE(tracks.has_value()) << tracks.error().debug();
    // The rows keep the answer's order, Z first. The third field is set for TF_Mono and TF_5_1Mono
    // and clear for TF_Stereo or an empty or missing format. The fourth is set for any is_selected
    // other than exactly "None" or empty, so lower-case "none" counts as selected.
    const std::vector<TrackLite> expected = {
        {"Z", "t9", true, true}, {"A", "t1", false, false}, {"B", "t2", false, false},
        {"C", "t3", false, true}, {"D", "t4", true, false}, {"E", "t5", false, false},
    };
    EXPECT_EQ(*tracks, expected);

    // A missing track_list reads as an empty list.
    fake_->set(3, Reply::ok("{}"));
    EXPECT_TRUE(client.track_list()->empty());
    fake_->set(3, Reply::ok(R"({"track_list":[3]})"));
    // Each wrong element shape fails, and its error names the row or attribute struct it expected.
    EXPECT_NE(client.track_list().error().display().find("expected struct Row"), std::string::npos);
    fake_->set(3, Reply::ok(R"({"track_list":[{"track_attributes":{"is_selected":1}}]})"));
    EXPECT_NE(client.track_list().error().display().find("expected a string"), std::string::npos);
    fake_->set(3, Reply::ok(R"({"track_list":[{"track_attributes":[]}]})"));
    EXPECT_NE(client.track_list().error().display().find("struct Attrs"), std::string::npos);
}

TEST_F(TrackCommandsTest, CursorIsReturnedUntrimmed) {
    auto client = connect();
    fake_->set(82, Reply::ok(R"({"in_time":"  1|1|000 "})"));
    // The in_time text comes back exactly as sent, with its spaces.
    EXPECT_EQ(client.timeline_in_time().value(), "  1|1|000 ");
    fake_->set(82, Reply::ok("5"));
    EXPECT_NE(client.timeline_in_time().error().display().find("struct Body"), std::string::npos);
}

TEST_F(TrackCommandsTest, ImportListsClipIdsFileByFileDestinationByDestination) {
    auto client = connect();
    fake_->set(123, Reply::ok(R"({"file_list":[
        {"destination_file_list":[{"clip_id_list":["a1","a2"]},{"clip_id_list":["b1"]}]},
        {"destination_file_list":[{"clip_id_list":["c1"]},{"clip_id_list":["d1","a1"]}]}]})"));
    auto ids = client.import_audio_to_clip_list({"/s/one.wav"}, true);
    ASSERT_TRUE(ids.has_value()) << ids.error().debug();
    // The ids are flattened file by file, then destination by destination. The repeated "a1" is
    // kept.
    EXPECT_EQ(*ids, (std::vector<std::string>{"a1", "a2", "b1", "c1", "d1", "a1"}));
    // true asks for AOperations_CopyAudio, and false asks for AOperations_AddAudio.
    EXPECT_EQ(fake_->requests().back().body, R"({"audio_operations":"AOperations_CopyAudio","file_list":["/s/one.wav"]})");

    fake_->set(123, Reply::ok("{}"));
    ids = client.import_audio_to_clip_list({"/s/门.wav"}, false);
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(ids->empty());
    EXPECT_EQ(fake_->requests().back().body, R"({"audio_operations":"AOperations_AddAudio","file_list":["/s/门.wav"]})");

    fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[{"clip_id_list":[1]}]}]})"));
    // A clip id that is not a string makes the whole import a read error.
    EXPECT_TRUE(client.import_audio_to_clip_list({"/x.wav"}, true).error().is<PtslError::BadResponse>());
    fake_->set(123, Reply::ok(R"({"file_list":[{"destination_file_list":[5]}]})"));
    EXPECT_NE(client.import_audio_to_clip_list({"/x.wav"}, true).error().display().find("struct Dest"),
              std::string::npos);
    fake_->set(123, Reply::ok(R"({"file_list":[true]})"));
    EXPECT_NE(client.import_audio_to_clip_list({"/x.wav"}, true).error().display().find("struct FileOut"),
              std::string::npos);
}

TEST_F(TrackCommandsTest, WritingCommandsSendTheirArgumentsAndIgnoreTheAnswer) {
    auto client = connect();
    // The answers are not JSON, which shows that these writing commands never read their result.
    for (int command : {72, 124, 2}) fake_->set(command, Reply::ok("not json at all"));

    ASSERT_TRUE(client.create_new_tracks("Door \"Slam\" 3", true).has_value());
    ASSERT_TRUE(client.create_new_tracks("Mono", false).has_value());
    // The location is trimmed of spaces, a tab and the ideographic space U+3000, leaving
    // "1|1|000".
    ASSERT_TRUE(client.spot_clips_by_id({"c2", "c1"}, "Door Slam", " \t1|1|000\u3000 ").has_value());
    ASSERT_TRUE(client.import_audio_spot_new_track({"/s/a.wav"}, "  00:00:01:00 ", false).has_value());
    ASSERT_TRUE(client.import_audio_spot_new_track({"/s/a.wav"}, "", true).has_value());

    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].command, 72);
    // Keys come in sorted order and quotes in the name are escaped. One audio track on the samples
    // timebase is fixed; only the name and the stereo flag vary.
    EXPECT_EQ(requests[0].body,
              R"({"number_of_tracks":1,"track_format":"TF_Stereo","track_name":"Door \"Slam\" 3",)"
              R"("track_timebase":"TTB_Samples","track_type":"TT_Audio"})");
    EXPECT_NE(requests[1].body.find(R"("track_format":"TF_Mono")"), std::string::npos);
    EXPECT_EQ(requests[2].command, 124);
    // The spot always marks its location as TLType_BarsBeats at SLType_Start, whatever the text
    // looks like.
    EXPECT_EQ(requests[2].body,
              R"({"dst_location_data":{"location":{"location":"1|1|000","time_type":"TLType_BarsBeats"},)"
              R"("location_type":"SLType_Start"},"dst_track_name":"Door Slam","src_clips":["c2","c1"]})");
    EXPECT_EQ(requests[3].command, 2);
    // The import-and-spot body uses "AddAudio" without the AOperations_ prefix that the clip-list
    // import uses. The timecode text is still tagged TLType_BarsBeats.
    EXPECT_EQ(requests[3].body,
              R"({"audio_data":{"audio_destination":"MDestination_NewTrack","audio_location":"MLocation_Spot",)"
              R"("audio_operations":"AddAudio","file_list":["/s/a.wav"],"location_data":{"location":)"
              R"({"location":"00:00:01:00","time_type":"TLType_BarsBeats"},"location_type":"SLType_Start"}},)"
              R"("import_type":"IType_Audio"})");
    EXPECT_NE(requests[4].body.find(R"("audio_operations":"CopyAudio")"), std::string::npos);
    // true gives CopyAudio. An empty location is sent as an empty string, not left out.
    EXPECT_NE(requests[4].body.find(R"({"location":"","time_type":"TLType_BarsBeats"})"), std::string::npos);

    fake_->set(124, Reply::failed(R"({"errors":[{"command_error_type":"PT_NoTrack","command_error_message":"x"}]})"));
    // A failed spot becomes a Command error carrying the answer's error type and message.
    EXPECT_EQ(client.spot_clips_by_id({"c"}, "T", "").error().debug(), R"(Command { kind: "PT_NoTrack", message: "x" })");
}

}  // namespace
}  // namespace quarn_ptsl::test
