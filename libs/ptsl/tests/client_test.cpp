// The transport against the stand-in service: connecting, registering, the version probe,
// the requests as they go over the wire, time-outs and failed calls.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grpcpp/support/status_code_enum.h>

#include "ptsl_test_support.hpp"

namespace quarn_ptsl::test {
namespace {

TEST(ChannelTarget, ParsesEndpointAddresses) {
    const std::pair<std::string_view, std::string_view> ok[] = {
        {"http://[::1]:31416", "ipv6:[::1]:31416"},
        {"http://[::1]:31416/", "ipv6:[::1]:31416"},
        {"http://127.0.0.1:8080", "ipv4:127.0.0.1:8080"},
        {"http://localhost", "dns:///localhost:80"},
    };
    for (const auto& [endpoint, target] : ok) {
        auto t = channel_target(endpoint);
        ASSERT_TRUE(t.has_value()) << endpoint << ": " << t.error();
        EXPECT_EQ(*t, target);
    }
    // Rejects a missing scheme, https, an unclosed bracket, a bad IPv6 literal, a port above
    // 65535, a non-digit port, an empty host, a space in the host, a non-root path and user info.
    for (std::string_view bad : {"[::1]:31416", "https://[::1]:31416", "http://[::1:31416", "http://[zz]:1",
                                 "http://[::1]:99999", "http://[::1]:31a", "http://:31416", "http://a b:1",
                                 "http://[::1]:31416/ptsl", "http://u@[::1]:1"}) {
        EXPECT_FALSE(channel_target(bad).has_value()) << bad;
    }
}

// The port fails to parse before any connection is attempted, and the parser's message appears
// quoted in the debug form.
TEST(Connect, BadEndpointNeverConnects) {
    auto client = PtslClient::connect("http://[::1]:not-a-port", 1s);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().debug(), R"(BadEndpoint("invalid port number"))");
}

TEST(Connect, RefusedConnectionFailsAtOnceNamingTheTarget) {
    const int port = closed_port();
    const auto start = std::chrono::steady_clock::now();
    // closed_port supplies a port with no listener, so the connect attempt is refused.
    auto client = PtslClient::connect(fmt::format("http://[::1]:{}", port), 8s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client.has_value());
    ASSERT_TRUE(client.error().is<PtslError::ConnectFailed>()) << client.error().debug();
    // The display text names the resolved gRPC target, not the http endpoint.
    EXPECT_NE(client.error().display().find(fmt::format("ipv6:[::1]:{}", port)), std::string::npos);
    EXPECT_TRUE(client.error().is_link_error());
    // Refused at once, not at the 8-second time-out.
    EXPECT_LT(took, 4s);
}

using ConnectTest = WithFake;

// Connecting sends exactly two requests: registration (command 70) and then the version probe
// (command 55). fake_ answers the probe with 2025 unless told otherwise, and the client keeps the
// timeout it was given.
TEST_F(ConnectTest, RegistersThenProbesWithTheRightRequests) {
    fake_->set(cmd::REGISTER_CONNECTION, Reply::ok(R"({"session_id":"abc-123"})"));
    auto client = PtslClient::connect(fake_->endpoint(), 8s);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_EQ(client->session_id(), "abc-123");
    EXPECT_EQ(client->pt_version(), 2025u);
    EXPECT_EQ(client->timeout(), 8s);

    auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& reg = requests[0];
    EXPECT_EQ(reg.command, 70);
    // Registration body keys are written in sorted order and without spaces.
    EXPECT_EQ(reg.body, R"({"application_name":"Corvane","company_name":"personal"})");
    // Header: command 70 and version 2024 only; the empty session id (4) is not written.
    auto reg_fields = wire_fields(reg.raw);
    // wire_fields splits the raw request into its protobuf fields: 1 is the header and 2 is the
    // JSON body.
    ASSERT_EQ(tags(reg_fields), (std::vector<int>{1, 2}));
    auto header = wire_fields(reg_fields[0].second);
    EXPECT_EQ(header, (std::vector<std::pair<int, std::string>>{{2, "70"}, {3, "2024"}}));

    // The probe has no argument: no field 2; the session id is in the header.
    const auto& probe = requests[1];
    EXPECT_EQ(probe.command, 55);
    auto probe_fields = wire_fields(probe.raw);
    ASSERT_EQ(tags(probe_fields), (std::vector<int>{1}));
    EXPECT_EQ(wire_fields(probe_fields[0].second),
              (std::vector<std::pair<int, std::string>>{{2, "55"}, {3, "2024"}, {4, "abc-123"}}));
}

TEST_F(ConnectTest, RegistrationOutcomes) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> session;  // else the error's debug form starts with `error`
        std::string error;
    };
    // A present but empty session id is still accepted. The other cases cover a missing field, a
    // non-object, a refused command, status 4 with no items, and an aborted call.
    const Case cases[] = {
        {"empty session id", Reply::ok(R"({"session_id":""})"), "", ""},
        {"no session id", Reply::ok(R"({"other":1})"), std::nullopt, "BadResponse(\"missing field `session_id`"},
        {"not an object", Reply::ok("[]"), std::nullopt, "BadResponse(\"invalid length 0, expected struct RegisterBody"},
        {"refused", Reply::failed(R"({"errors":[{"command_error_type":"PT_Denied","command_error_message":"no"}]})"),
         std::nullopt, R"(Command { kind: "PT_Denied", message: "no" })"},
        {"status 4 without error items", Reply::failed(""), std::nullopt, R"(Command { kind: "StatusFailed")"},
        {"aborted call", Reply::aborted(grpc::StatusCode::INTERNAL, "boom"), std::nullopt,
         R"(Rpc(Status { code: INTERNAL, message: "boom" }))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->set(cmd::REGISTER_CONNECTION, c.reply);
        fake_->clear_requests();
        auto client = PtslClient::connect(fake_->endpoint(), 5s);
        if (c.session) {
            ASSERT_TRUE(client.has_value()) << client.error().debug();
            EXPECT_EQ(client->session_id(), *c.session);
        } else {
            // On any failure, connect stops after registration and the version probe is never
            // sent.
            ASSERT_FALSE(client.has_value());
            EXPECT_TRUE(client.error().debug().starts_with(c.error)) << client.error().debug();
            // A failed registration goes no further.
            EXPECT_EQ(fake_->commands(), std::vector<std::int32_t>{70});
        }
    }
}

// A failed or odd version probe never fails connect; it only leaves pt_version empty. A version is
// kept only when it is a JSON integer in the uint32 range.
TEST_F(ConnectTest, VersionProbeKeepsOnlyWholeNumbersThatFit) {
    struct Case {
        Reply reply;
        std::optional<std::uint32_t> version;
    };
    const Case cases[] = {
        {Reply::ok(R"({"version":2025})"), 2025u},
        {Reply::ok(R"({"version":2024,"build":"x"})"), 2024u},
        {Reply::ok(R"({"version":"2025"})"), std::nullopt},
        {Reply::ok(R"({"version":2025.5})"), std::nullopt},
        {Reply::ok(R"({"version":-1})"), std::nullopt},
        {Reply::ok(R"({"version":4294967296})"), std::nullopt},
        {Reply::ok(R"({"version":null})"), std::nullopt},
        {Reply::ok(R"({})"), std::nullopt},
        {Reply::ok(R"([2025])"), std::nullopt},
        {Reply::ok("not json"), std::nullopt},
        {Reply::failed(R"({"errors":[{"command_error_type":"PT_UnknownCommand"}]})"), std::nullopt},
        {Reply::aborted(grpc::StatusCode::UNIMPLEMENTED, "no"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        fake_->set(cmd::GET_PT_VERSION, c.reply);
        auto client = PtslClient::connect(fake_->endpoint(), 8s);
        ASSERT_TRUE(client.has_value()) << client.error().debug();
        EXPECT_EQ(client->pt_version(), c.version);
        EXPECT_EQ(client->timeout(), 8s);
    }
}

// The probe runs under its own shorter deadline. Connecting took between 1.4 s and 6 s, well under
// the 8-second timeout, and that 8-second timeout stays in place for later calls.
TEST_F(ConnectTest, HungVersionProbeGivesUpAfterItsOwnTimeout) {
    fake_->set(cmd::GET_PT_VERSION, Reply::hung());
    const auto start = std::chrono::steady_clock::now();
    auto client = PtslClient::connect(fake_->endpoint(), 8s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    EXPECT_FALSE(client->pt_version().has_value());
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(client->timeout(), 8s);
}

using CallTest = WithFake;

// The body is sent compact, with keys sorted at every level, and non-ASCII text is written as raw
// UTF-8. The session id appears as header field 4.
TEST_F(CallTest, SendRawCarriesSessionIdAndCompactSortedBody) {
    auto client = connect();
    fake_->set(123, Reply::ok(R"({"x":1})"));
    auto text = client.send_raw(123, Body{{"zeta", 1}, {"alpha", Body{{"b", "门"}, {"a", true}}}});
    ASSERT_TRUE(text.has_value()) << text.error().debug();
    EXPECT_EQ(*text, R"({"x":1})");
    auto req = fake_->requests().at(0);
    EXPECT_EQ(req.session_id, "fake-session");
    EXPECT_EQ(req.body, R"({"alpha":{"a":true,"b":"门"},"zeta":1})");
    auto header = wire_fields(wire_fields(req.raw).at(0).second);
    EXPECT_EQ(header, (std::vector<std::pair<int, std::string>>{{2, "123"}, {3, "2024"}, {4, "fake-session"}}));
}

TEST_F(CallTest, HungCallTimesOutWithItsDuration) {
    // The connection and registration run under the same deadline, so it leaves room for a
    // sanitizer build on busy cores.
    auto client = connect(1s);
    fake_->set(cmd::GET_SESSION_NAME, Reply::hung());
    auto text = client.send_raw(cmd::GET_SESSION_NAME, std::nullopt);
    ASSERT_FALSE(text.has_value());
    // debug prints the bare duration, while display puts it into the TIMEOUT template.
    EXPECT_EQ(text.error().debug(), "Timeout(1s)");
    EXPECT_EQ(text.error().display(), "PTSL 调用超时（1s）：Pro Tools 可能正忙，或弹了模态框");
}

TEST_F(CallTest, FailedCallsAreRpcErrors) {
    auto client = connect(2s);
    fake_->set(cmd::GET_SESSION_NAME, Reply::aborted(grpc::StatusCode::RESOURCE_EXHAUSTED, "full"));
    auto aborted = client.send_raw(cmd::GET_SESSION_NAME, std::nullopt);
    ASSERT_FALSE(aborted.has_value());
    // The display form joins the gRPC code name and message inside the RPC template.
    EXPECT_EQ(aborted.error().display(), "PTSL 调用失败：RESOURCE_EXHAUSTED: full");

    // An answer whose text field is not UTF-8 does not decode.
    Reply broken;
    broken.raw = std::string("\x12\x02\xff\xfe", 4);
    fake_->set(cmd::GET_SESSION_NAME, broken);
    auto undecodable = client.send_raw(cmd::GET_SESSION_NAME, std::nullopt);
    ASSERT_FALSE(undecodable.has_value());
    // An answer that fails to decode is reported as an Rpc error, not as BadResponse.
    EXPECT_TRUE(undecodable.error().is<PtslError::Rpc>()) << undecodable.error().debug();

    // The service gone: the call fails as a broken link.
    fake_->shutdown();
    auto gone = client.send_raw(cmd::GET_SESSION_NAME, std::nullopt);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is<PtslError::Rpc>()) << gone.error().debug();
    // After shutdown the failure is an Rpc error, and is_link_error reports it as a broken link.
    EXPECT_TRUE(gone.error().is_link_error());
}

}  // namespace
}  // namespace quarn_ptsl::test
