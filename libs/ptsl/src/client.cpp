/*
 * Connects to the scripting service over gRPC and carries its commands. channel_target turns an
 * http endpoint into a gRPC target. connect builds a dedicated channel on it, waits until the
 * channel is ready, registers to obtain the session id and then probes the version. Every later
 * command runs send_raw, build_request, roundtrip and commands::interpret in that order. roundtrip
 * reads the shared timeout_ for each call's deadline, and probe_pt_version changes that value for
 * the length of its own call.
 */
#include "quarn_ptsl/client.hpp"

#include <arpa/inet.h>

#include <chrono>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "answer_reader.hpp"
#include "ptsl.grpc.pb.h"

namespace quarn_ptsl {

// Wraps the generated stub; the header only declares this class, and copies of the client share
// one instance through stub_.
class PtslClient::Stub {
public:
    explicit Stub(const std::shared_ptr<grpc::Channel>& channel) : stub(pb::PTSL::NewStub(channel)) {}
    std::unique_ptr<pb::PTSL::Stub> stub;
};

namespace {

using answer::Doc;
using answer::Value;
namespace sj = answer::sj;

// Only ASCII letters, digits, hyphen and dot pass, so an underscore or a percent escape in a host
// name is refused.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// session_id is required: an answer without it, or with a non-text value, yields the reader's
// error text.
std::expected<std::string, std::string> register_body_session_id(std::string_view text) {
    return answer::parse(text, [](const Doc& doc, const Value& root) -> std::expected<std::string, std::string> {
        std::string id;
        auto r = sj::record(doc, root, "struct RegisterBody", {answer::required_text(doc, "session_id", id)});
        if (!r) return std::unexpected(std::move(r.error()));
        return id;
    });
}

// The "version" of the version answer when it is a whole number that fits 32 bits.
std::optional<std::uint32_t> version_of(std::string_view text) {
    // The root must be an object. A missing version key leaves the result absent, and any failed
    // read also gives absent rather than an error.
    auto doc = Doc::parse(text);
    if (!doc || !std::holds_alternative<Value::Object>(doc->root().data)) return std::nullopt;
    std::optional<std::uint32_t> version;
    auto r = sj::record(*doc, doc->root(), "struct Version",
                        {sj::Field{"version", false, [&](const Value& v) -> sj::Done {
                                       auto n = sj::u32(*doc, v);
                                       if (!n) return std::unexpected(std::move(n.error()));
                                       version = *n;
                                       return {};
                                   }}});
    if (!r) return std::nullopt;
    return version;
}

}  // namespace

std::expected<std::string, std::string> channel_target(std::string_view endpoint) {
    auto sep = endpoint.find("://");
    if (sep == std::string_view::npos) return std::unexpected("relative URL without a base");
    std::string_view scheme = endpoint.substr(0, sep);
    if (scheme != "http") return std::unexpected(fmt::format("unsupported scheme \"{}\": only http is spoken", scheme));
    std::string_view rest = endpoint.substr(sep + 3);
    auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    if (!tail.empty() && tail != "/") return std::unexpected("a channel address has no path, query or fragment");
    if (authority.find('@') != std::string_view::npos) return std::unexpected("a channel address has no user info");

    std::string_view host, port_text;
    bool ipv6 = false;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::unexpected("invalid IPv6 address");
        // A colon with nothing after it leaves the port text empty, so the default 80 applies.
        if (!after.empty()) port_text = after.substr(1);
        in6_addr addr{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) return std::unexpected("invalid IPv6 address");
        ipv6 = true;
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (host.empty()) return std::unexpected("empty host");
        for (char c : host)
            if (!is_host_char(c)) return std::unexpected("invalid domain character");
    }
    unsigned port = 80;
    if (!port_text.empty()) {
        port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::unexpected("invalid port number");
            port = port * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so the running value never grows past 65535 and cannot
            // overflow.
            if (port > 65535) return std::unexpected("invalid port number");
        }
    }
    if (ipv6) return fmt::format("ipv6:[{}]:{}", host, port);
    in_addr addr4{};
    // A host that is not a dotted IPv4 address, including names such as localhost, goes to the DNS
    // resolver.
    if (::inet_pton(AF_INET, std::string(host).c_str(), &addr4) == 1) return fmt::format("ipv4:{}:{}", host, port);
    return fmt::format("dns:///{}:{}", host, port);
}

// stub_ is built from channel_ after the move, which relies on channel_ being declared before
// stub_.
PtslClient::PtslClient(std::shared_ptr<grpc::Channel> channel, Duration timeout)
    : channel_(std::move(channel)), stub_(std::make_shared<Stub>(channel_)), timeout_(timeout) {}

Result<PtslClient> PtslClient::connect(std::string_view endpoint, Duration timeout) {
    auto target = channel_target(endpoint);
    if (!target) return std::unexpected(PtslError::BadEndpoint{std::move(target.error())});

    grpc::ChannelArguments args;
    // A channel of its own for every connect: a new attempt never inherits the back-off
    // of an earlier failed one, and gRPC retries nothing behind our back.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    auto channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);

    // Connect now, watching the channel: a refused connection shows as TRANSIENT_FAILURE at
    // once; silence runs into the time-out.
    const auto deadline = std::chrono::system_clock::now() + timeout;
    // GetState(true) also asks an idle channel to start connecting. IDLE and CONNECTING are waited
    // on, and because the deadline is fixed before the loop, all waits together stay within the
    // time-out.
    for (auto state = channel->GetState(true); state != GRPC_CHANNEL_READY; state = channel->GetState(true)) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
            return std::unexpected(PtslError::ConnectFailed{fmt::format("connection to {} failed", *target)});
        if (!channel->WaitForStateChange(state, deadline))
            return std::unexpected(PtslError::ConnectFailed{
                fmt::format("no connection to {} within {}", *target, format_duration(timeout))});
    }

    // Registration must succeed, but the version probe's failures are swallowed.
    PtslClient client(std::move(channel), timeout);
    if (auto r = client.register_connection(); !r) return std::unexpected(std::move(r.error()));
    client.probe_pt_version();
    return client;
}

Result<void> PtslClient::register_connection() {
    // Sent with an empty session id, since none exists yet. A transport error or an error in the
    // answer passes through unchanged; an unreadable answer becomes BadResponse.
    Body body{{"application_name", "Corvane"}, {"company_name", "personal"}};
    auto response = roundtrip(build_request(cmd::REGISTER_CONNECTION, body, ""));
    if (!response) return std::unexpected(std::move(response.error()));
    auto text = commands::interpret(*response);
    if (!text) return std::unexpected(std::move(text.error()));
    auto id = register_body_session_id(*text);
    if (!id) return std::unexpected(PtslError::BadResponse{std::move(id.error())});
    session_id_ = std::move(*id);
    return {};
}

void PtslClient::probe_pt_version() {
    // roundtrip takes its deadline from timeout_, so the probe swaps in 1.5 s and then restores
    // the caller's value whatever the outcome. A failed call leaves pt_version_ as it was; an
    // answer without a usable version sets it absent.
    const Duration kept = timeout_;
    timeout_ = VERSION_PROBE_TIMEOUT;
    auto text = send_raw(cmd::GET_PT_VERSION, std::nullopt);
    timeout_ = kept;
    if (text) pt_version_ = version_of(*text);
}

Result<std::string> PtslClient::send_raw(std::int32_t command, const std::optional<Body>& body) const {
    // Every command carries the session id from registration.
    auto response = roundtrip(build_request(command, body, session_id_));
    if (!response) return std::unexpected(std::move(response.error()));
    return commands::interpret(*response);
}

pb::Request PtslClient::build_request(std::int32_t command, const std::optional<Body>& body,
                                      std::string_view session_id) {
    pb::Request request;
    auto* header = request.mutable_header();
    header->set_command(command);
    header->set_version(HEADER_VERSION);
    header->set_session_id(std::string(session_id));
    // Written compactly with no indent and with non-ASCII kept as UTF-8; invalid UTF-8 is replaced
    // instead of throwing. With no body the JSON field is left unset.
    if (body) request.set_request_body_json(body->dump(-1, ' ', false, Body::error_handler_t::replace));
    return request;
}

Result<pb::Response> PtslClient::roundtrip(const pb::Request& request) const {
    // A new context for each call, since a gRPC ClientContext serves a single call.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout_);
    pb::Response response;
    grpc::Status status = stub_->stub->SendGrpcRequest(&context, request, &response);
    if (status.ok()) return response;
    // The Timeout records the time-out then in force, which is 1.5 s during the version probe.
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
        return std::unexpected(PtslError::Timeout{timeout_});
    return std::unexpected(PtslError::Rpc{static_cast<int>(status.error_code()), status.error_message()});
}

}  // namespace quarn_ptsl
