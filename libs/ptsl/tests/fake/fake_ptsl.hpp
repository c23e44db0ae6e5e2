// A scripted stand-in for the workstation's scripting service, for tests and benchmarks:
// a grpc++ synchronous service on the loopback address that answers each command as the
// test scripted it (status, result text, error text, delay, a hang, a gate the test opens,
// an aborting status or raw bytes) and records every request, with its raw bytes as they
// arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ptsl.pb.h"

namespace grpc {
class Server;
}

namespace quarn_ptsl::fake {

// Opened by a test to let the replies held on it go.
class Gate {
public:
    void open() { open_.store(true); }
    bool is_open() const { return open_.load(); }

private:
    std::atomic<bool> open_{false};
};

struct Reply {
    int status = 3;  // the header's status; no header at all when negative
    std::string body;
    std::string error;
    std::chrono::milliseconds delay{0};  // answers after this long (or when the caller gives up)
    bool hang = false;                   // never answers; ends when the caller gives up
    std::shared_ptr<const Gate> gate;    // when set: answers once it is open (or when the caller gives up)
    int abort_code = 0;                  // not 0: ends the call with this gRPC status code
    std::string abort_message;
    std::optional<std::string> raw;  // sent as the answer's bytes instead of a Response

    static Reply ok(std::string body) {
        Reply r;
        r.body = std::move(body);
        return r;
    }
    static Reply failed(std::string error, int status = 4) {
        Reply r;
        r.status = status;
        r.error = std::move(error);
        return r;
    }
    static Reply hung() {
        Reply r;
        r.hang = true;
        return r;
    }
    static Reply aborted(int code, std::string message) {
        Reply r;
        r.abort_code = code;
        r.abort_message = std::move(message);
        return r;
    }
    // From a script object: {"status", "body", "error", "delay_ms", "hang", "abort", "abort_message"}.
    static Reply from_json(const nlohmann::json& j);
};

struct Recorded {
    std::int32_t command = 0;
    std::string session_id;
    std::string body;  // request_body_json
    ptsl::Request request;
    std::string raw;  // the request's bytes as received
};

class FakePtsl {
public:
    // Serves on `address` ("[::1]:0" takes a free port). Nothing when it cannot listen.
    static std::unique_ptr<FakePtsl> start(const std::string& address = "[::1]:0");
    ~FakePtsl();
    FakePtsl(const FakePtsl&) = delete;
    FakePtsl& operator=(const FakePtsl&) = delete;

    int port() const { return port_; }
    // "http://[::1]:{port}".
    std::string endpoint() const;

    // The answer to every later request of `command`.
    void set(std::int32_t command, Reply reply);
    // The answer to the next request of `command` only; queued answers go first, in order.
    void queue(std::int32_t command, Reply reply);

    std::vector<Recorded> requests() const;
    std::vector<std::int32_t> commands() const;
    void clear_requests();

    // Ends every call in flight and stops serving.
    void shutdown();

    // The answer for one request; public for the service behind it.
    Reply take_reply(const std::string& raw);
    bool stopping() const;

private:
    FakePtsl() = default;

    mutable std::mutex mu_;
    std::map<std::int32_t, Reply> replies_;
    std::map<std::int32_t, std::deque<Reply>> queued_;
    std::vector<Recorded> requests_;
    bool stopping_ = false;

    class Service;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    int port_ = 0;
};

}  // namespace quarn_ptsl::fake
