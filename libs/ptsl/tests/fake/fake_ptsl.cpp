/*
 * Serves one method, /ptsl.PTSL/SendGrpcRequest, on a synchronous grpc++ server that reads each
 * request as raw bytes. Each call goes through take_reply, which records the request under the
 * owner's mutex and picks its answer: a queued answer for that command first, then the one set
 * with set, then a default. The handler holds the call while the reply's delay, hang or closed
 * gate lasts, polling every 2 ms, and ends it with CANCELLED once the client cancels or shutdown
 * has begun. Otherwise it returns the scripted gRPC status, the raw bytes, or a Response built
 * from status, body and error.
 */
#include "fake_ptsl.hpp"

#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/method_handler.h>

namespace quarn_ptsl::fake {

namespace {

constexpr const char* METHOD = "/ptsl.PTSL/SendGrpcRequest";

// What the stand-in answers when a test scripted nothing for a command: a registration, a
// current scripting version, and an empty object for everything else.
Reply default_reply(std::int32_t command) {
    if (command == 70) return Reply::ok(R"({"session_id":"fake-session"})");
    if (command == 55) return Reply::ok(R"({"version":2025})");
    return Reply::ok("{}");
}

}  // namespace

// Missing keys keep the defaults of a plain successful answer: status 3, empty texts, no delay, no
// hang, no abort. A script object cannot set a gate or raw bytes.
Reply Reply::from_json(const nlohmann::json& j) {
    Reply r;
    r.status = j.value("status", 3);
    r.body = j.value("body", std::string());
    r.error = j.value("error", std::string());
    r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    r.hang = j.value("hang", false);
    r.abort_code = j.value("abort", 0);
    r.abort_message = j.value("abort_message", std::string());
    return r;
}

// A synchronous service over raw bytes, so the request is recorded exactly as it arrived.
class FakePtsl::Service : public grpc::Service {
public:
    // The handler is registered by its method path and works on ByteBuffer in and out, so no
    // generated service class is needed. The lambda only forwards to handle on this instance.
    explicit Service(FakePtsl* owner) : owner_(owner) {
        AddMethod(new grpc::internal::RpcServiceMethod(
            METHOD, grpc::internal::RpcMethod::NORMAL_RPC,
            new grpc::internal::RpcMethodHandler<Service, grpc::ByteBuffer, grpc::ByteBuffer>(
                [](Service* s, grpc::ServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
                    return s->handle(ctx, in, out);
                },
                this)));
    }

private:
    grpc::Status handle(grpc::ServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
        std::vector<grpc::Slice> slices;
        std::string raw;
        // If Dump fails, raw stays empty and the request is still recorded; an empty parse gives
        // command 0.
        if (in->Dump(&slices).ok())
            for (const auto& s : slices) raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
        Reply reply = owner_->take_reply(raw);

        // The delay counts from the moment the answer was chosen, after the request has been
        // recorded.
        const auto until = std::chrono::steady_clock::now() + reply.delay;
        auto held = [&] {
            return reply.hang || std::chrono::steady_clock::now() < until || (reply.gate && !reply.gate->is_open());
        };
        // Polls every 2 ms. A client cancel, for example from its deadline, or a shutdown in
        // progress breaks the wait early, even for a hang.
        while (held() && !ctx->IsCancelled() && !owner_->stopping())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Checked again after the wait so that a call released by a cancel or by shutdown never
        // sends its scripted answer.
        if (ctx->IsCancelled() || owner_->stopping()) return grpc::Status(grpc::StatusCode::CANCELLED, "gave up");

        // A non-zero abort code takes precedence over raw bytes and over the status, body and
        // error.
        if (reply.abort_code != 0)
            return grpc::Status(static_cast<grpc::StatusCode>(reply.abort_code), reply.abort_message);
        std::string bytes;
        if (reply.raw) {
            bytes = *reply.raw;
        } else {
            ptsl::Response response;
            // A negative status leaves the header out, so the client reads no status at all.
            if (reply.status >= 0) response.mutable_header()->set_status(reply.status);
            response.set_response_body_json(reply.body);
            response.set_response_error_json(reply.error);
            response.SerializeToString(&bytes);
        }
        grpc::Slice slice(bytes);
        *out = grpc::ByteBuffer(&slice, 1);
        return grpc::Status::OK;
    }

    FakePtsl* owner_;
};

std::unique_ptr<FakePtsl> FakePtsl::start(const std::string& address) {
    std::unique_ptr<FakePtsl> fake(new FakePtsl());
    // The service gets the owner pointer before the server is built, so no call can arrive before
    // take_reply has its owner.
    fake->service_ = std::make_unique<Service>(fake.get());
    grpc::ServerBuilder builder;
    // A fixed port already served must be refused, not shared with the other server.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &fake->port_);
    builder.RegisterService(fake->service_.get());
    fake->server_ = builder.BuildAndStart();
    // A bind that fails leaves port_ at 0. The fake is then dropped and its destructor runs
    // shutdown with no server to stop.
    if (!fake->server_ || fake->port_ == 0) return nullptr;
    return fake;
}

FakePtsl::~FakePtsl() { shutdown(); }

// Always the IPv6 loopback with the http scheme, whatever address start was given.
std::string FakePtsl::endpoint() const { return fmt::format("http://[::1]:{}", port_); }

void FakePtsl::set(std::int32_t command, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[command] = std::move(reply);
}

void FakePtsl::queue(std::int32_t command, Reply reply) {
    std::lock_guard lock(mu_);
    queued_[command].push_back(std::move(reply));
}

std::vector<Recorded> FakePtsl::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<std::int32_t> FakePtsl::commands() const {
    std::lock_guard lock(mu_);
    std::vector<std::int32_t> out;
    for (const auto& r : requests_) out.push_back(r.command);
    return out;
}

void FakePtsl::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

bool FakePtsl::stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

// A parse failure is ignored: unreadable bytes give command 0 with empty fields, but raw keeps the
// bytes. The request is recorded before its answer is chosen, so even a hung call shows in
// requests() while it waits.
Reply FakePtsl::take_reply(const std::string& raw) {
    Recorded rec;
    rec.raw = raw;
    rec.request.ParseFromString(raw);
    rec.command = rec.request.header().command();
    rec.session_id = rec.request.header().session_id();
    rec.body = rec.request.request_body_json();

    std::lock_guard lock(mu_);
    const std::int32_t command = rec.command;
    requests_.push_back(std::move(rec));
    // An empty deque left after earlier queued answers falls through to the answer set for that
    // command.
    if (auto q = queued_.find(command); q != queued_.end() && !q->second.empty()) {
        Reply r = std::move(q->second.front());
        q->second.pop_front();
        return r;
    }
    // The set answer is returned as a copy and stays in place for every later request of that
    // command.
    if (auto it = replies_.find(command); it != replies_.end()) return it->second;
    return default_reply(command);
}

// The stopping flag is raised before the server stops, so handlers held in their wait see it and
// return CANCELLED. Server Shutdown is given 200 ms before in-flight calls are cancelled, and Wait
// returns once they have ended.
void FakePtsl::shutdown() {
    {
        std::lock_guard lock(mu_);
        // A second call, such as the destructor after an explicit shutdown, returns here without
        // touching the server again.
        if (stopping_) return;
        stopping_ = true;
    }
    if (server_) {
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
        server_->Wait();
    }
}

}  // namespace quarn_ptsl::fake
