// The blocking HTTP client of the model server's requests, on libcurl: loopback only, so no
// proxy is ever used, and every request has one time-out for the whole exchange.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvane_desktop::translate_engine::http {

struct Response {
    long status = 0;
    std::string body;
    bool success() const { return status >= 200 && status <= 299; }
};

// Makes libcurl's process-wide set-up happen once, before any handle is made.
void global_init();

class Client {
public:
    // The error is the client's text when no handle can be made.
    static std::expected<Client, std::string> create(std::chrono::milliseconds timeout);

    // GET, or POST with `json` as the body (JSON content type); a missing body POSTs nothing.
    // The error is the transfer's text (connection, time-out, protocol).
    std::expected<Response, std::string> get(const std::string& url);
    std::expected<Response, std::string> post(const std::string& url, const std::optional<std::string>& json);

private:
    struct Handle;
    explicit Client(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
    std::expected<Response, std::string> perform(const std::string& url, bool post,
                                                 const std::optional<std::string>& json);
    std::shared_ptr<Handle> h_;
};

}  // namespace corvane_desktop::translate_engine::http
