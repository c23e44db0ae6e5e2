// Errors of the scripting client: their texts, which of them break the link, and how an
// answer is read into a result or an error.
#include <gtest/gtest.h>

#include "quarn_ptsl/commands.hpp"
#include "quarn_ptsl/error.hpp"

namespace quarn_ptsl {
namespace {

using namespace std::chrono_literals;

// One error together with its expected display text, debug text and link flag.
struct Forms {
    PtslError error;
    std::string display;
    std::string debug;
    bool link;
};

TEST(PtslError, DisplayDebugAndLinkForms) {
    // Connect failures, timeouts and RPC statuses are link errors; a bad endpoint, a missing
    // session and a bad response are not. A Command error is a link error here only for PT_Unknown
    // whose message has the exact-case "RegisterConnection" together with "first", in either
    // order. "RegisterConnection failed" and the lower-case spelling are not. An empty message
    // drops the bracketed part of the display text.
    const Forms cases[] = {
        {PtslError::BadEndpoint{"invalid port number"}, "PTSL 端点地址不合法：invalid port number",
         R"(BadEndpoint("invalid port number"))", false},
        {PtslError::ConnectFailed{"connection to ipv6:[::1]:31416 failed"},
         "连不上 Pro Tools（connection to ipv6:[::1]:31416 failed）：请确认 Pro Tools 正在运行",
         R"(ConnectFailed("connection to ipv6:[::1]:31416 failed"))", true},
        {PtslError::Timeout{8s}, "PTSL 调用超时（8s）：Pro Tools 可能正忙，或弹了模态框", "Timeout(8s)", true},
        {PtslError::Timeout{1500ms}, "PTSL 调用超时（1.5s）：Pro Tools 可能正忙，或弹了模态框", "Timeout(1.5s)", true},
        {PtslError::Rpc{14, "connection reset"}, "PTSL 调用失败：UNAVAILABLE: connection reset",
         R"(Rpc(Status { code: UNAVAILABLE, message: "connection reset" }))", true},
        {PtslError::Command{"PT_InvalidParameter", "bad \"name\""}, "Pro Tools 拒绝了该操作：PT_InvalidParameter（bad \"name\"）",
         R"(Command { kind: "PT_InvalidParameter", message: "bad \"name\"" })", false},
        {PtslError::Command{"StatusFailed", ""}, "Pro Tools 拒绝了该操作：StatusFailed",
         R"(Command { kind: "StatusFailed", message: "" })", false},
        {PtslError::Command{"PT_Unknown", "call RegisterConnection first"},
         "Pro Tools 拒绝了该操作：PT_Unknown（call RegisterConnection first）",
         R"(Command { kind: "PT_Unknown", message: "call RegisterConnection first" })", true},
        {PtslError::Command{"PT_Unknown", "first of all, RegisterConnection"}, "Pro Tools 拒绝了该操作：PT_Unknown（first of all, RegisterConnection）",
         R"(Command { kind: "PT_Unknown", message: "first of all, RegisterConnection" })", true},
        {PtslError::Command{"PT_Unknown", "RegisterConnection failed"}, "Pro Tools 拒绝了该操作：PT_Unknown（RegisterConnection failed）",
         R"(Command { kind: "PT_Unknown", message: "RegisterConnection failed" })", false},
        {PtslError::Command{"PT_Unknown", "registerconnection first"}, "Pro Tools 拒绝了该操作：PT_Unknown（registerconnection first）",
         R"(Command { kind: "PT_Unknown", message: "registerconnection first" })", false},
        {PtslError::NoOpenedSession{}, "Pro Tools 没有打开工程", "NoOpenedSession", false},
        {PtslError::BadResponse{"expected value at line 1 column 1"}, "无法解析 Pro Tools 的响应：expected value at line 1 column 1",
         R"(BadResponse("expected value at line 1 column 1"))", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.is_link_error(), c.link);
    }
}

TEST(PtslError, DurationsAndQuotedTexts) {
    // Whole seconds print without decimals. Otherwise the seconds are printed with trailing zeros
    // dropped: 1500 ms gives 1.5s, 250 ms gives 0.25s and 1001 ms gives 1.001s.
    EXPECT_EQ(format_duration(8s), "8s");
    EXPECT_EQ(format_duration(1500ms), "1.5s");
    EXPECT_EQ(format_duration(250ms), "0.25s");
    EXPECT_EQ(format_duration(1001ms), "1.001s");
    EXPECT_EQ(debug_quote("Door \"Slam\"\\2"), R"("Door \"Slam\"\\2")");
    EXPECT_EQ(debug_quote("a\tb\nc\x1b"), R"("a\tb\nc\u{1b}")");
    EXPECT_EQ(debug_quote("门 1|1|000"), "\"门 1|1|000\"");
    EXPECT_EQ(debug_quote("bad\xff"), "\"bad\xEF\xBF\xBD\"");
}

TEST(CommandStatus, MapsEveryValue) {
    // 3 is Completed and 4 is Failed. 0 to 2 are InProgress, and any other value, negatives
    // included, is Unknown with its number.
    const std::pair<std::int32_t, std::string> cases[] = {{3, "Completed"},   {4, "Failed"},        {0, "InProgress"},
                                                          {1, "InProgress"},  {2, "InProgress"},    {5, "Unknown(5)"},
                                                          {9, "Unknown(9)"},  {-1, "Unknown(-1)"}};
    for (const auto& [value, debug] : cases) EXPECT_EQ(CommandStatus::from(value).debug(), debug) << value;
}

pb::Response response(std::optional<int> status, std::string body, std::string error) {
    pb::Response r;
    // With no status the header is left unset, so interpret reads the message default.
    if (status) r.mutable_header()->set_status(*status);
    r.set_response_body_json(std::move(body));
    r.set_response_error_json(std::move(error));
    return r;
}

struct Interpreted {
    const char* name;
    pb::Response response;
    std::optional<std::string> result;  // else the error's debug form
    // The expected debug text, used only when result is empty.
    std::string error;
};

TEST(Interpret, ErrorTextFirstThenStatus) {
    const std::string no_session_warning =
        R"({"errors":[{"command_error_type":"PT_NoOpenedSession","command_error_message":"w","is_warning":true},)"
        R"({"command_error_type":"PT_Other","command_error_message":"real"}]})";
    // The error text is read first. A non-warning item wins even with status 3. PT_NoOpenedSession
    // becomes NoOpenedSession unless it is only a warning, and warnings alone are ignored. Error
    // text that is blank, not JSON, has trailing text or repeats the "errors" key is not read, and
    // the status decides: 3 returns the body, and any other status, a missing header included,
    // gives a Command error named "Status" plus the status.
    const Interpreted cases[] = {
        {"status 3 with an empty result", response(3, "", ""), "", ""},
        {"status 3 with a result", response(3, R"({"a":1})", ""), R"({"a":1})", ""},
        {"an error item wins over status 3",
         response(3, "{}", R"({"errors":[{"command_error_type":"PT_Busy","command_error_message":"busy"}]})"),
         std::nullopt, R"(Command { kind: "PT_Busy", message: "busy" })"},
        {"warnings only with status 3",
         response(3, "ok", R"({"errors":[{"command_error_type":"PT_X","is_warning":true}]})"), "ok", ""},
        {"blank error text with status 4", response(4, "", " \n\t "), std::nullopt,
         R"(Command { kind: "StatusFailed", message: "" })"},
        {"error text that is not JSON with status 4", response(4, "", "oops"), std::nullopt,
         R"(Command { kind: "StatusFailed", message: "" })"},
        {"no header and no error items", response(std::nullopt, "{}", R"({"errors":[]})"), std::nullopt,
         R"(Command { kind: "StatusInProgress", message: "" })"},
        {"status 9", response(9, "", ""), std::nullopt, R"x(Command { kind: "StatusUnknown(9)", message: "" })x"},
        {"the session error type", response(3, "", R"({"errors":[{"command_error_type":"PT_NoOpenedSession"}]})"),
         std::nullopt, "NoOpenedSession"},
        {"a warning of the session type, then another error", response(3, "", no_session_warning), std::nullopt,
         R"(Command { kind: "PT_Other", message: "real" })"},
        {"an envelope without errors", response(3, "done", "{}"), "done", ""},
        {"an envelope with text after it", response(4, "", R"({"errors":[{"command_error_type":"X"}]} x)"),
         std::nullopt, R"(Command { kind: "StatusFailed", message: "" })"},
        {"an envelope whose key stands twice", response(3, "ok", R"({"errors":[],"errors":[{"command_error_type":"X"}]})"),
         "ok", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = commands::interpret(c.response);
        if (c.result) {
            ASSERT_TRUE(r.has_value()) << r.error().debug();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().debug(), c.error);
        }
    }
}

}  // namespace
}  // namespace quarn_ptsl
