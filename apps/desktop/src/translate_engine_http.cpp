/*
 * Wraps one libcurl easy handle per Client for blocking GET and POST requests. create runs
 * libcurl's process-wide set-up once, then builds a Handle holding the easy handle and a prebuilt
 * JSON content-type header list, and sets the options that hold for every request. Copies of a
 * Client share one Handle through a shared_ptr, so they reuse the same easy handle and its
 * options, and the Handle frees both when the last copy goes. Both get and post go through
 * perform.
 */
#include "translate_engine_http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace corvane_desktop::translate_engine::http {

void global_init() {
    // call_once makes any concurrent first callers wait until curl_global_init has finished, so no
    // easy handle is made before it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Client::Handle {
    CURL* curl = nullptr;
    curl_slist* json_header = nullptr;
    ~Handle() {
        if (json_header) curl_slist_free_all(json_header);
        if (curl) curl_easy_cleanup(curl);
    }
};

namespace {
// libcurl write callback that appends each chunk to the std::string set as WRITEDATA; returning
// any count other than size * n would make libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

std::expected<Client, std::string> Client::create(std::chrono::milliseconds timeout) {
    global_init();
    auto h = std::make_shared<Handle>();
    h->curl = curl_easy_init();
    if (!h->curl) return std::unexpected(std::string("failed to create the HTTP client"));
    h->json_header = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h->curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h->curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h->curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, append_body);
    return Client(std::move(h));
}

std::expected<Response, std::string> Client::get(const std::string& url) { return perform(url, false, std::nullopt); }

std::expected<Response, std::string> Client::post(const std::string& url, const std::optional<std::string>& json) {
    return perform(url, true, json);
}

std::expected<Response, std::string> Client::perform(const std::string& url, bool post,
                                                     const std::optional<std::string>& json) {
    CURL* c = h_->curl;
    Response r;
    // libcurl keeps options on a handle between transfers, so every option a previous request may
    // have changed is set again here.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        const std::string& body = json ? *json : std::string();
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, json ? h_->json_header : nullptr);
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        // Without this reset, a GET after a JSON POST would still send the JSON content-type
        // header.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

}  // namespace corvane_desktop::translate_engine::http
